#include "engine/state/state.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>

#include "engine/state/sql.h"
#include "store/error.h"

namespace fernhold::engine {

namespace {

constexpr int kBusyTimeoutMs = 5000;
// The log keeps this many rows after each trim; a trim runs at every
// hundredth row id.
constexpr int64_t kLogKeep = 2000;
constexpr int64_t kLogTrimEvery = 100;

}  // namespace

DbResult<State> State::open(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    // A failure shows up when SQLite opens the file.
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
  }
  return open_with(path, SQLITE_OPEN_CREATE);
}

DbResult<State> State::open_existing(const std::filesystem::path& path) {
  return open_with(path, 0);
}

DbResult<State> State::open_with(const std::filesystem::path& path, int flags) {
  const std::string& name = path.native();
  if (name.find('\0') != std::string::npos) {
    return failed(db_error(SQLITE_CANTOPEN, "the database path holds a NUL byte"));
  }
  // Switching a new file to WAL answers "busy" at once, without waiting, when
  // another connection opening the same file reads it at that moment: such
  // an opening starts again, from a new connection, until the busy timeout
  // has passed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    auto state = open_once(name, flags);
    if (state || sqlite_primary(state.error()) != SQLITE_BUSY ||
        std::chrono::steady_clock::now() >= until) {
      return state;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

DbResult<State> State::open_once(const std::string& name, int flags) {
  auto db = sql::Connection::open(
      name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | flags);
  if (!db) return failed(db.error());
  // Before the first statement: another connection may hold a lock briefly
  // even while the journal mode is set.
  (*db)->busy_timeout(kBusyTimeoutMs);
  if (auto r = (*db)->exec("PRAGMA journal_mode = WAL"); !r) return failed(r.error());
  if (auto r = (*db)->exec("PRAGMA synchronous = NORMAL"); !r) return failed(r.error());
  return init(std::move(*db));
}

DbResult<State> State::init(std::unique_ptr<sql::Connection> db) {
  if (auto r = db->exec(state_sql::migration_step(1)); !r) return failed(r.error());
  auto version = [&]() -> DbResult<int64_t> {
    auto st = db->query("PRAGMA user_version");
    if (!st) return failed(st.error());
    auto row = st->step();
    if (!row) return failed(row.error());
    return *row ? st->int64(0) : 0;
  };
  auto seen = version();
  if (!seen) return failed(seen.error());
  // A later program may have written a higher version: leave it alone.
  for (int64_t step = std::max<int64_t>(*seen + 1, 2); step <= state_sql::kSchemaVersion; ++step) {
    // Another connection may be bringing the same file up to date at this
    // moment (an engine and a status reader opening a new database): each
    // step takes the write lock and looks at the version again under it.
    auto r = db->exec("BEGIN IMMEDIATE");
    if (!r) return failed(r.error());
    auto now = version();
    if (now && *now < step) r = db->exec(state_sql::migration_step(static_cast<int>(step)));
    if (!now) r = std::unexpected(now.error());
    if (r) r = db->exec("COMMIT");
    if (!r) {
      // The step's own transaction goes; the database stays at the previous
      // version and the next open tries again.
      (void)db->rollback_open();
      return failed(r.error());
    }
  }
  return State(std::move(db));
}

DbResult<void> State::begin() {
  return db_->exec("BEGIN IMMEDIATE");
}

DbResult<void> State::commit() {
  auto r = db_->exec("COMMIT");
  if (!r) (void)db_->rollback_open();
  return r;
}

DbResult<void> State::rollback() {
  return db_->rollback_open();
}

DbResult<void> State::forget_vault() {
  for (const char* sql :
       {"DELETE FROM cursors", "DELETE FROM inbox", "DELETE FROM gc_seen", "DELETE FROM files"}) {
    if (auto r = db_->run(sql); !r) return r;
  }
  return {};
}

DbResult<std::optional<std::string>> State::meta(std::string_view key) {
  auto st = db_->query("SELECT value FROM meta WHERE key = ?1", key);
  if (!st) return failed(st.error());
  auto row = st->step();
  if (!row) return failed(row.error());
  if (!*row) return std::nullopt;
  return st->text(0);
}

DbResult<void> State::set_meta(std::string_view key, std::string_view value) {
  return db_->run(
      "INSERT INTO meta (key, value) VALUES (?1, ?2) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
      key, value);
}

DbResult<void> State::delete_meta(std::string_view key) {
  return db_->run("DELETE FROM meta WHERE key = ?1", key);
}

DbResult<std::map<std::string, std::string>> State::status() {
  auto st = db_->query("SELECT key, value FROM status");
  if (!st) return failed(st.error());
  std::map<std::string, std::string> out;
  auto r = st->each([&](const sql::Statement& row) { out[row.text(0)] = row.text(1); });
  if (!r) return failed(r.error());
  return out;
}

DbResult<void> State::set_status(std::string_view key, std::string_view value) {
  return db_->run(
      "INSERT INTO status (key, value) VALUES (?1, ?2) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
      key, value);
}

DbResult<void> State::log(std::string_view kind, std::string_view path, std::string_view detail) {
  auto r = db_->run("INSERT INTO log (at_ms, kind, path, detail) VALUES (?1, ?2, ?3, ?4)",
                    store::now_ms(), kind, path, detail);
  if (!r) return r;
  const int64_t id = db_->last_insert_rowid();
  if (id % kLogTrimEvery != 0) return {};
  return db_->run("DELETE FROM log WHERE id <= ?1", id - kLogKeep);
}

DbResult<std::vector<LogLine>> State::recent(uint64_t limit) {
  auto st = db_->query("SELECT at_ms, kind, path, detail FROM log ORDER BY id DESC LIMIT ?1",
                       as_limit(limit));
  if (!st) return failed(st.error());
  std::vector<LogLine> out;
  auto r = st->each([&](const sql::Statement& row) {
    out.push_back({row.int64(0), row.text(1), row.text(2), row.text(3)});
  });
  if (!r) return failed(r.error());
  return out;
}

DbResult<std::map<std::string, int64_t>> State::gc_seen() {
  auto st = db_->query("SELECT pack, first_ms FROM gc_seen");
  if (!st) return failed(st.error());
  std::map<std::string, int64_t> out;
  auto r = st->each([&](const sql::Statement& row) { out[row.text(0)] = row.int64(1); });
  if (!r) return failed(r.error());
  return out;
}

DbResult<void> State::set_gc_seen(const std::map<std::string, int64_t>& seen) {
  // Inside a caller's transaction our BEGIN fails; that transaction is the
  // caller's to end, so only roll back one that this call opened.
  const bool ours = !db_->in_transaction();
  if (auto r = db_->exec("BEGIN IMMEDIATE; DELETE FROM gc_seen;"); !r) {
    if (ours) (void)db_->rollback_open();
    return r;
  }
  DbResult<void> inserted;
  for (const auto& [pack, first_ms] : seen) {
    auto st = db_->query("INSERT INTO gc_seen (pack, first_ms) VALUES (?1, ?2)", pack, first_ms);
    inserted = st ? st->run() : failed(st.error());
    if (!inserted) break;
  }
  if (inserted) return commit();
  if (auto r = db_->exec("ROLLBACK"); !r) return r;
  return inserted;
}

}  // namespace fernhold::engine
