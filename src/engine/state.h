#pragma once

// The per-folder state database: what the folder holds, what was exchanged
// with its vault, the version history, settings, status and activity log.
// Every thread opens its own State on the same file; nothing is kept in
// memory between operations, so each sees what the others committed.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/db.h"

namespace fernhold::engine {

// One row of the activity log.
struct LogLine {
  int64_t at_ms = 0;
  std::string kind;
  std::string path;
  std::string detail;
  friend bool operator==(const LogLine&, const LogLine&) = default;
};

class State {
 public:
  // Opens (creating when missing, with its parent folders) and brings the
  // database to the current schema.
  static DbResult<State> open(const std::filesystem::path& path);

  // Brackets a batch of operations in one immediate transaction. A commit
  // that fails rolls the batch back, so no write lock outlives the error.
  DbResult<void> begin();
  DbResult<void> commit();

  // Drops everything tied to the vault (cursors, inbox, gc_seen, files);
  // history, settings, status, log and git heads stay.
  DbResult<void> forget_vault();

  // Key-value settings and markers.
  DbResult<std::optional<std::string>> meta(std::string_view key);
  DbResult<void> set_meta(std::string_view key, std::string_view value);
  DbResult<void> delete_meta(std::string_view key);

  // Values shown by the user interface.
  DbResult<std::map<std::string, std::string>> status();
  DbResult<void> set_status(std::string_view key, std::string_view value);

  // Appends to the activity log, which trims itself to its newest 2000 to
  // 2099 rows.
  DbResult<void> log(std::string_view kind, std::string_view path, std::string_view detail);
  // The newest rows first, at most `limit`.
  DbResult<std::vector<LogLine>> recent(uint64_t limit);

  // When this device first saw each condemned pack.
  DbResult<std::map<std::string, int64_t>> gc_seen();
  // Replaces the whole table in one transaction of its own; on failure the
  // table keeps its previous rows. Not to be called inside begin/commit.
  DbResult<void> set_gc_seen(const std::map<std::string, int64_t>& seen);

 private:
  explicit State(std::unique_ptr<sql::Connection> db) : db_(std::move(db)) {}
  static DbResult<State> init(std::unique_ptr<sql::Connection> db);

  std::unique_ptr<sql::Connection> db_;
};

}  // namespace fernhold::engine
