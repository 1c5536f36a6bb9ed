/*
 * Checks that opening a state database brings files of earlier schema versions to version 7 with
 * their rows kept, and that files it cannot or must not migrate stay as they are. The old files
 * are made by replaying the early steps up to a chosen version. After State::open has run, the
 * schema is dumped to text lines and compared with a dump of a database built from the reference
 * schema. Further tests cover a step that fails halfway, a lock held by another connection, and
 * several threads opening one new file. RawDb looks at the same file through a connection of its
 * own.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/state/state.h"
#include "engine/state/testing.h"
#include "platform/paths.h"
#include "testing/temp_dir.h"

namespace fernhold::engine {
namespace {

using fernhold::testing::TempDir;
using testing::RawDb;

// Goes after path and repo columns. An index on such a column inherits the collation, so a
// migration that forgets it shows up in the index part of the schema dump.
const std::string kCollate = platform::paths_ignore_case ? " COLLATE NOCASE" : "";

// The current schema written out in one piece, as a reference for what the
// migrations must arrive at.
std::string current_schema() {
  // Columns of files stand in the order the steps add them, because ALTER TABLE appends and the
  // dump includes column positions. The wording of the CREATE INDEX statements counts too, as
  // their stored SQL is compared; that of the tables does not. Doubled braces are fmt escapes:
  // '{{}}' reaches SQLite as '{}'.
  return fmt::format(
      "CREATE TABLE files (path TEXT PRIMARY KEY{0}, size INTEGER NOT NULL, "
      "modified_ns INTEGER NOT NULL, hash BLOB NOT NULL, captured_ms INTEGER NOT NULL, "
      "deleted INTEGER NOT NULL DEFAULT 0, uploaded INTEGER NOT NULL DEFAULT 0, "
      "vv TEXT NOT NULL DEFAULT '{{}}', author TEXT NOT NULL DEFAULT '', "
      "at_ms INTEGER NOT NULL DEFAULT 0, git TEXT);"
      "CREATE INDEX files_hash ON files (hash);"
      "CREATE INDEX files_live_size ON files (deleted, size);"
      "CREATE INDEX files_not_uploaded ON files (deleted, size) WHERE uploaded = 0;"
      "CREATE INDEX files_conflict_copies ON files (path) WHERE path LIKE '% (conflict %';"
      "CREATE TABLE status (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "CREATE TABLE log (id INTEGER PRIMARY KEY, at_ms INTEGER NOT NULL, kind TEXT NOT NULL, "
      "path TEXT NOT NULL, detail TEXT NOT NULL);"
      "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "CREATE TABLE cursors (kind TEXT NOT NULL, device TEXT NOT NULL, seq INTEGER NOT NULL, "
      "PRIMARY KEY (kind, device));"
      "CREATE TABLE inbox (id INTEGER PRIMARY KEY, device TEXT NOT NULL, path TEXT NOT NULL{0}, "
      "version TEXT NOT NULL, not_before_ms INTEGER NOT NULL DEFAULT 0, "
      "attempts INTEGER NOT NULL DEFAULT 0, held TEXT);"
      "CREATE INDEX inbox_path ON inbox (path);"
      "CREATE TABLE gc_seen (pack TEXT PRIMARY KEY, first_ms INTEGER NOT NULL);"
      "CREATE TABLE repos_here (repo TEXT PRIMARY KEY{0}, branch TEXT, head TEXT NOT NULL);"
      "CREATE TABLE repos_there (device TEXT NOT NULL, repo TEXT NOT NULL{0}, branch TEXT, "
      "head TEXT NOT NULL, at_ms INTEGER NOT NULL, PRIMARY KEY (device, repo));"
      "CREATE TABLE versions (path TEXT NOT NULL{0}, vv TEXT NOT NULL, hash TEXT NOT NULL, "
      "chunks BLOB NOT NULL, size INTEGER NOT NULL, modified_ns INTEGER NOT NULL, "
      "at_ms INTEGER NOT NULL, author TEXT NOT NULL, deleted INTEGER NOT NULL, git TEXT, "
      "replaced_ms INTEGER, replaced_by TEXT, PRIMARY KEY (path, vv));"
      "CREATE INDEX versions_replaced ON versions (replaced_ms);",
      kCollate);
}

// What earlier programs created at each schema version, step by step.
std::string old_step(int step) {
  // Each case turns a database of the step before into one of this step and adds rows. The
  // migration test looks for exactly these rows, so a value changed here has to change there too.
  switch (step) {
    // One live and one deleted file. The inserts name no columns, so they fit only the six columns
    // that files has at this step.
    case 1:
      return fmt::format(
          "CREATE TABLE files (path TEXT PRIMARY KEY{}, size INTEGER NOT NULL, "
          "modified_ns INTEGER NOT NULL, hash BLOB NOT NULL, captured_ms INTEGER NOT NULL, "
          "deleted INTEGER NOT NULL DEFAULT 0);"
          "CREATE TABLE status (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
          "CREATE TABLE log (id INTEGER PRIMARY KEY, at_ms INTEGER NOT NULL, kind TEXT NOT NULL, "
          "path TEXT NOT NULL, detail TEXT NOT NULL);"
          "INSERT INTO files VALUES ('src/a.txt', 12, 34, zeroblob(32), 56, 0);"
          "INSERT INTO files VALUES ('gone.txt', 7, 8, zeroblob(32), 9, 1);"
          "INSERT INTO status VALUES ('root', '/home/me/code');"
          "INSERT INTO log VALUES (1, 5, 'uploaded', 'src/a.txt', '');",
          kCollate);
    // Only src/a.txt becomes uploaded; gone.txt keeps the column's default of 0, which tells a
    // kept value from a default one after migrating.
    case 2:
      return "ALTER TABLE files ADD COLUMN uploaded INTEGER NOT NULL DEFAULT 0;"
             "CREATE TABLE chunks (id BLOB PRIMARY KEY) WITHOUT ROWID;"
             "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
             "UPDATE files SET uploaded = 1 WHERE path = 'src/a.txt';"
             "INSERT INTO chunks VALUES (x'01');"
             "INSERT INTO meta VALUES ('device_id', '00112233445566aa');";
    // The two plain {} placeholders each take the next argument, hence kCollate twice. The escaped
    // '{{\"d\":3}}' is stored as {"d":3}. Of the two cursors, the 'index' one goes again in step
    // 4.
    case 3:
      return fmt::format(
          "ALTER TABLE files ADD COLUMN vv TEXT NOT NULL DEFAULT '{{}}';"
          "ALTER TABLE files ADD COLUMN author TEXT NOT NULL DEFAULT '';"
          "ALTER TABLE files ADD COLUMN at_ms INTEGER NOT NULL DEFAULT 0;"
          "CREATE INDEX files_hash ON files (hash);"
          "ALTER TABLE chunks ADD COLUMN pack TEXT;"
          "ALTER TABLE chunks ADD COLUMN off INTEGER;"
          "ALTER TABLE chunks ADD COLUMN len INTEGER;"
          "CREATE TABLE packs (id TEXT PRIMARY KEY, len INTEGER NOT NULL, ord INTEGER NOT NULL);"
          "CREATE TABLE cursors (kind TEXT NOT NULL, device TEXT NOT NULL, "
          "seq INTEGER NOT NULL, PRIMARY KEY (kind, device));"
          "CREATE TABLE inbox (id INTEGER PRIMARY KEY, device TEXT NOT NULL, "
          "path TEXT NOT NULL{}, version TEXT NOT NULL, "
          "not_before_ms INTEGER NOT NULL DEFAULT 0, attempts INTEGER NOT NULL DEFAULT 0);"
          "CREATE INDEX inbox_path ON inbox (path);"
          "UPDATE files SET vv = '{{\"d\":3}}', author = 'd', at_ms = 77 "
          "WHERE path = 'src/a.txt';"
          "INSERT INTO chunks VALUES (x'02', 'p1', 0, 10);"
          "INSERT INTO packs VALUES ('p1', 10, 0);"
          "INSERT INTO cursors VALUES ('journal', 'd', 4), ('index', 'd', 9);"
          "INSERT INTO inbox (device, path, version, attempts) VALUES ('d', 'b.txt', '{{}}', 2);",
          kCollate, kCollate);
    // Removes what step 3 stored for chunks and packs, so a file built at version 3 still has
    // these tables and the 'index' cursor, and State::open has to drop them.
    case 4:
      return "DROP TABLE chunks; DROP TABLE packs;"
             "DELETE FROM cursors WHERE kind = 'index';"
             "CREATE TABLE gc_seen (pack TEXT PRIMARY KEY, first_ms INTEGER NOT NULL);"
             "INSERT INTO gc_seen VALUES ('p9', 123);";
    // Neither new column has a default, so existing files and inbox rows get NULL in git and held.
    case 5:
      return fmt::format(
          "ALTER TABLE files ADD COLUMN git TEXT;"
          "ALTER TABLE inbox ADD COLUMN held TEXT;"
          "CREATE TABLE repos_here (repo TEXT PRIMARY KEY{0}, branch TEXT, "
          "head TEXT NOT NULL);"
          "CREATE TABLE repos_there (device TEXT NOT NULL, repo TEXT NOT NULL{0}, "
          "branch TEXT, head TEXT NOT NULL, at_ms INTEGER NOT NULL, "
          "PRIMARY KEY (device, repo));"
          "INSERT INTO repos_here VALUES ('', 'main', 'abc');",
          kCollate);
    // The last old step. No step here creates files_live_size, files_not_uploaded or
    // files_conflict_copies, so even a version 6 file reaches the reference only if opening it
    // adds these indexes.
    case 6:
      return fmt::format(
          "CREATE TABLE versions (path TEXT NOT NULL{}, vv TEXT NOT NULL, "
          "hash TEXT NOT NULL, chunks BLOB NOT NULL, size INTEGER NOT NULL, "
          "modified_ns INTEGER NOT NULL, at_ms INTEGER NOT NULL, author TEXT NOT NULL, "
          "deleted INTEGER NOT NULL, git TEXT, replaced_ms INTEGER, replaced_by TEXT, "
          "PRIMARY KEY (path, vv));"
          "CREATE INDEX versions_replaced ON versions (replaced_ms);"
          "INSERT INTO versions VALUES ('src/a.txt', '{{\"d\":3}}', '', x'', 12, 34, 77, 'd', 0, "
          "NULL, NULL, NULL);",
          kCollate);
  }
  // Steps outside 1 to 6 give an empty batch.
  return {};
}

// A database as a program at `version` left it, with rows.
void build_old(const std::filesystem::path& file, int version) {
  RawDb raw(file);
  // Version 0 still runs step 1: std::max(0, 1) is 1. That gives a file which has tables and rows
  // but says 0 in user_version. Version 3 runs steps 1, 2 and 3.
  for (int step = 1; step <= std::max(version, 1); ++step)
    raw.exec(old_step(step));
  raw.exec(fmt::format("PRAGMA user_version = {}", version));
}

// Tables with their columns, indexes with their key columns, collations and
// conditions: everything of the schema that the program relies on.
std::vector<std::string> schema_of(const std::filesystem::path& file) {
  RawDb raw(file);
  std::vector<std::string> out;
  // Sorting by type and name makes the dump independent of the order in which objects were
  // created, which differs between a migrated file and a fresh one.
  for (const auto& object :
       raw.rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name")) {
    const std::string& type = object[0];
    const std::string& name = object[1];
    out.push_back(fmt::format("{} {} on {}", type, name, object[2]));
    if (type == "table") {
      for (const auto& col : raw.rows(fmt::format("PRAGMA table_xinfo('{}')", name))) {
        out.push_back(fmt::format("  {}", fmt::join(col, " | ")));
      }
    } else if (type == "index") {
      for (const auto& col : raw.rows(fmt::format("PRAGMA index_xinfo('{}')", name))) {
        out.push_back(fmt::format("  {}", fmt::join(col, " | ")));
      }
      // The WHERE of a partial index appears only in its SQL.
      out.push_back("  " + object[3]);  // NULL for the automatic ones
    }
  }
  return out;
}

// Call it once per folder: a second call would find the tables in reference.db and throw. The
// temporary RawDb is closed before the dump opens the file again.
std::vector<std::string> reference_schema(const TempDir& dir) {
  auto file = dir / "reference.db";
  RawDb(file).exec(current_schema());
  return schema_of(file);
}

TEST(StateSchema, NewFileInMissingFoldersGetsCurrentSchema) {
  TempDir dir;
  auto file = dir / "a" / "b" / "state.db";
  auto state = State::open(file);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(schema_of(file), reference_schema(dir));
  RawDb raw(file);
  EXPECT_EQ(raw.number("PRAGMA user_version"), 7);
  // WAL mode is stored in the file, so this separate connection sees what State::open chose.
  EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");
}

TEST(StateSchema, OldVersionsMigrateKeepingTheirRows) {
  TempDir dir;
  // Taken once before the loop, since the reference file can be built only once in this folder.
  const auto reference = reference_schema(dir);
  for (int version : {0, 1, 2, 3, 4, 5, 6}) {
    SCOPED_TRACE(version);
    auto file = dir / fmt::format("v{}.db", version);
    build_old(file, version);
    ASSERT_TRUE(State::open(file));
    EXPECT_EQ(schema_of(file), reference);

    RawDb raw(file);
    EXPECT_EQ(raw.number("PRAGMA user_version"), 7);
    // The steps that changed src/a.txt. From version 0 or 1 it ends with uploaded 0, vv {} and
    // at_ms 0, all defaults; from 2 with uploaded 1; from 3 on also with {"d":3}, author d and 77.
    const bool v2 = version >= 2, v3 = version >= 3;
    const std::vector<std::vector<std::string>> files = {
        {"gone.txt", "7", "8", "9", "1", "0", "{}", "", "0", "NULL"},
        {"src/a.txt", "12", "34", "56", "0", v2 ? "1" : "0", v3 ? "{\"d\":3}" : "{}", v3 ? "d" : "",
         v3 ? "77" : "0", "NULL"},
    };
    EXPECT_EQ(raw.rows("SELECT path, size, modified_ns, captured_ms, deleted, uploaded, vv, "
                       "author, at_ms, git FROM files ORDER BY path"),
              files);
    EXPECT_EQ(raw.number("SELECT length(hash) FROM files WHERE path = 'src/a.txt'"), 32);
    EXPECT_EQ(raw.value("SELECT value FROM status"), "/home/me/code");
    EXPECT_EQ(raw.number("SELECT COUNT(*) FROM log"), 1);
    EXPECT_EQ(raw.number("SELECT COUNT(*) FROM meta"), v2 ? 1 : 0);
    // Cursors of the retired kind go; the journal's stay.
    using Rows = std::vector<std::vector<std::string>>;
    // At version 3 the migration itself has to delete the 'index' cursor; from 4 on the old file
    // no longer has it.
    const Rows cursors = v3 ? Rows{{"journal", "d", "4"}} : Rows{};
    const Rows inbox = v3 ? Rows{{"b.txt", "2", "NULL"}} : Rows{};
    EXPECT_EQ(raw.rows("SELECT kind, device, seq FROM cursors"), cursors);
    EXPECT_EQ(raw.rows("SELECT path, attempts, held FROM inbox"), inbox);
    // Tables that the old file lacked are created empty. In particular, versions is not filled
    // from the rows in files.
    EXPECT_EQ(raw.number("SELECT COUNT(*) FROM gc_seen"), version >= 4 ? 1 : 0);
    EXPECT_EQ(raw.number("SELECT COUNT(*) FROM repos_here"), version >= 5 ? 1 : 0);
    EXPECT_EQ(raw.number("SELECT COUNT(*) FROM versions"), version >= 6 ? 1 : 0);
  }
}

// A version above 7 opens without error, and neither schema nor version number changes.
TEST(StateSchema, LaterVersionIsLeftAlone) {
  TempDir dir;
  auto file = dir / "state.db";
  ASSERT_TRUE(State::open(file));
  {
    RawDb raw(file);
    // Changes that a later program might have made, and that any migration
    // step run by mistake would undo or trip over.
    raw.exec(
        "PRAGMA user_version = 9; DROP INDEX files_hash; DROP TABLE gc_seen;"
        "CREATE TABLE future (x TEXT)");
  }
  // Taken with the changes in place: the dump has no files_hash or gc_seen but has future, so
  // recreating anything would make the dumps differ.
  auto before = schema_of(file);
  auto state = State::open(file);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(schema_of(file), before);
  EXPECT_EQ(RawDb(file).number("PRAGMA user_version"), 9);
}

TEST(StateSchema, FailedStepKeepsEarlierVersionAndNextOpenFinishes) {
  TempDir dir;
  auto file = dir / "state.db";
  build_old(file, 4);
  // Damage: a table that step 5 creates already exists.
  RawDb(file).exec("CREATE TABLE repos_here (repo TEXT)");

  // Step 5 starts from version 4 and fails at its CREATE TABLE repos_here.
  auto failed = State::open(file);
  ASSERT_FALSE(failed);
  // SQLite reports an existing table under its general error code, so the message has to tell this
  // failure from others.
  EXPECT_EQ(sqlite_primary(failed.error()), SQLITE_ERROR);
  EXPECT_NE(failed.error().message().find("already exists"), std::string::npos);
  {
    RawDb raw(file);
    EXPECT_EQ(raw.number("PRAGMA user_version"), 4);
    // The step's earlier statements were rolled back with it.
    EXPECT_EQ(raw.number("SELECT COUNT(*) FROM pragma_table_info('files') WHERE name = 'git'"), 0);
    // With the obstacle gone, the next open resumes at step 5 from the recorded version 4.
    raw.exec("DROP TABLE repos_here");
  }

  ASSERT_TRUE(State::open(file));
  EXPECT_EQ(schema_of(file), reference_schema(dir));
  EXPECT_EQ(RawDb(file).number("SELECT COUNT(*) FROM files"), 2);
}

TEST(StateSchema, FileThatIsNoDatabaseStaysUntouched) {
  TempDir dir;
  auto file = dir / "state.db";
  const std::string garbage = fernhold::testing::pseudo_random(4096, 7);
  fernhold::testing::write_file(file, garbage);
  auto state = State::open(file);
  ASSERT_FALSE(state);
  EXPECT_EQ(sqlite_primary(state.error()), SQLITE_NOTADB);
  // Comparing every byte shows that the failed open neither recreated the file nor wrote a header
  // to it.
  EXPECT_EQ(fernhold::testing::read_file(file), garbage);
}

// Opening waits for a lock another connection holds briefly, from its very
// first statement on.
TEST(StateSchema, OpeningWaitsForAnotherConnectionsLock) {
  TempDir dir;
  auto file = dir / "state.db";
  ASSERT_TRUE(State::open(file));
  RawDb other(file);
  // In WAL mode BEGIN EXCLUSIVE alone still lets others read. Exclusive locking mode shuts out
  // readers too, so the opening connection is blocked at its first read.
  other.exec("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Going back to NORMAL releases the lock only at the next access to the database, which is
    // what the SELECT is for.
    other.exec("COMMIT; PRAGMA locking_mode = NORMAL; SELECT 1 FROM meta;");
  });
  auto state = State::open(file);
  // Joined before the check, as the thread uses the local connection by reference.
  release.join();
  EXPECT_TRUE(state) << state.error().message();
}

TEST(StateSchema, ConnectionsOpeningANewFileAtOnceEachApplyEveryStepOnce) {
  TempDir dir;
  const auto reference = reference_schema(dir);
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    auto file = dir / fmt::format("state{}.db", round);
    std::atomic<bool> go{false};
    // One slot for each thread, so they need no lock; an empty string means success. The vector is
    // not resized while the threads hold references into it.
    std::vector<std::string> failures(4);
    std::vector<std::thread> openers;
    for (std::string& failure : failures) {
      openers.emplace_back([&] {
        // Holds the threads back until all are started, so that their opens overlap as much as
        // possible.
        while (!go)
          std::this_thread::yield();
        if (auto s = State::open(file); !s) failure = s.error().to_string();
      });
    }
    go = true;
    for (std::thread& t : openers)
      t.join();
    EXPECT_EQ(failures, std::vector<std::string>(4));
    EXPECT_EQ(schema_of(file), reference);
  }
}

TEST(StateSchema, PathWithNulByteIsRefused) {
  TempDir dir;
  // The explicit length 6 keeps the NUL and what follows; a plain literal would end after "a".
  // Were the path passed on as a C string, a file named "a" would be opened instead.
  EXPECT_FALSE(State::open(dir.path() / std::string("a\0b.db", 6)));
}

}  // namespace
}  // namespace fernhold::engine
