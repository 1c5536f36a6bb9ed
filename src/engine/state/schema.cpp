/*
 * Builds the SQL batches that take a state database from an earlier schema version to the current
 * one. State::init runs step 1 on every open, reads user_version, then runs each later step in an
 * immediate transaction after checking the version again under the write lock. Such a step's table
 * changes and its version number therefore commit or roll back together. Later steps alter what
 * earlier ones made, so their order is fixed.
 */
#include <fmt/format.h>

#include "engine/state/sql.h"
#include "platform/paths.h"

namespace fernhold::engine::state_sql {

namespace {

// Path and repository columns identify files, so they compare the way the
// platform's file systems do.
constexpr std::string_view kPathCollation = platform::paths_ignore_case ? " COLLATE NOCASE" : "";

std::string step_body(int step) {
  // Written into the column definition, the collation also governs the column's keys, indexes and
  // comparisons, so queries need not name it.
  const auto c = kPathCollation;
  switch (step) {
    case 1:
      return fmt::format(
          "CREATE TABLE IF NOT EXISTS files (path TEXT PRIMARY KEY{}, size INTEGER NOT NULL, "
          "modified_ns INTEGER NOT NULL, hash BLOB NOT NULL, captured_ms INTEGER NOT NULL, "
          "deleted INTEGER NOT NULL DEFAULT 0);\n"
          "CREATE TABLE IF NOT EXISTS status (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
          "CREATE TABLE IF NOT EXISTS log (id INTEGER PRIMARY KEY, at_ms INTEGER NOT NULL, "
          "kind TEXT NOT NULL, path TEXT NOT NULL, detail TEXT NOT NULL);\n",
          c);
    // SQLite has no IF NOT EXISTS for ADD COLUMN, so this step would fail on a second run. The NOT
    // NULL column needs its default: existing rows become uploaded = 0.
    case 2:
      return "ALTER TABLE files ADD COLUMN uploaded INTEGER NOT NULL DEFAULT 0;\n"
             "CREATE TABLE chunks (id BLOB PRIMARY KEY) WITHOUT ROWID;\n"
             "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n";
    case 3:
      // The doubled braces are fmt's escape and reach SQLite as '{}', an empty JSON object; the
      // single pair takes the collation.
      return fmt::format(
          "ALTER TABLE files ADD COLUMN vv TEXT NOT NULL DEFAULT '{{}}';\n"
          "ALTER TABLE files ADD COLUMN author TEXT NOT NULL DEFAULT '';\n"
          "ALTER TABLE files ADD COLUMN at_ms INTEGER NOT NULL DEFAULT 0;\n"
          "CREATE INDEX files_hash ON files (hash);\n"
          "ALTER TABLE chunks ADD COLUMN pack TEXT;\n"
          "ALTER TABLE chunks ADD COLUMN off INTEGER;\n"
          "ALTER TABLE chunks ADD COLUMN len INTEGER;\n"
          "CREATE TABLE packs (id TEXT PRIMARY KEY, len INTEGER NOT NULL, ord INTEGER NOT NULL);\n"
          "CREATE TABLE cursors (kind TEXT NOT NULL, device TEXT NOT NULL, seq INTEGER NOT NULL, "
          "PRIMARY KEY (kind, device));\n"
          "CREATE TABLE inbox (id INTEGER PRIMARY KEY, device TEXT NOT NULL, "
          "path TEXT NOT NULL{}, version TEXT NOT NULL, "
          "not_before_ms INTEGER NOT NULL DEFAULT 0, attempts INTEGER NOT NULL DEFAULT 0);\n"
          "CREATE INDEX inbox_path ON inbox (path);\n",
          c);
    case 4:
      return "DROP TABLE IF EXISTS chunks;\n"
             "DROP TABLE IF EXISTS packs;\n"
             "DELETE FROM cursors WHERE kind = 'index';\n"
             "CREATE TABLE gc_seen (pack TEXT PRIMARY KEY, first_ms INTEGER NOT NULL);\n";
    case 5:
      return fmt::format(
          "ALTER TABLE files ADD COLUMN git TEXT;\n"
          "ALTER TABLE inbox ADD COLUMN held TEXT;\n"
          "CREATE TABLE repos_here (repo TEXT PRIMARY KEY{0}, branch TEXT, head TEXT NOT NULL);\n"
          "CREATE TABLE repos_there (device TEXT NOT NULL, repo TEXT NOT NULL{0}, branch TEXT, "
          "head TEXT NOT NULL, at_ms INTEGER NOT NULL, PRIMARY KEY (device, repo));\n",
          c);
    // The INSERT OR IGNORE in version_seen relies on the (path, vv) key to store a version once.
    case 6:
      return fmt::format(
          "CREATE TABLE versions (path TEXT NOT NULL{}, vv TEXT NOT NULL, hash TEXT NOT NULL, "
          "chunks BLOB NOT NULL, size INTEGER NOT NULL, modified_ns INTEGER NOT NULL, "
          "at_ms INTEGER NOT NULL, author TEXT NOT NULL, deleted INTEGER NOT NULL, git TEXT, "
          "replaced_ms INTEGER, replaced_by TEXT, PRIMARY KEY (path, vv));\n"
          "CREATE INDEX versions_replaced ON versions (replaced_ms);\n",
          c);
    case 7:
      // Two of these are partial: the queries that use them repeat their
      // conditions word for word.
      return "CREATE INDEX files_live_size ON files (deleted, size);\n"
             "CREATE INDEX files_not_uploaded ON files (deleted, size) WHERE uploaded = 0;\n"
             "CREATE INDEX files_conflict_copies ON files (path) "
             "WHERE path LIKE '% (conflict %';\n";
  }
  // An unknown step gives an empty batch, yet migration_step would still stamp its number, so
  // kSchemaVersion must not pass the last case.
  return {};
}

}  // namespace

// Step 1 carries no version number: it runs on every open, and a stamp of 1 would send a database
// at version 7 back through steps 2 to 7.
std::string migration_step(int step) {
  if (step <= 1) return step_body(1);
  return fmt::format("{}PRAGMA user_version = {};\n", step_body(step), step);
}

}  // namespace fernhold::engine::state_sql
