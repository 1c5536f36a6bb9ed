/*
 * Gives SQLite's C API error values and automatic cleanup. A Connection prepares SQL, or lends a
 * handle from its cache, and the resulting Statement binds, steps and reads columns. A failed bind
 * is remembered and surfaces at the next step, so binds can be chained unchecked. When a Statement
 * is destroyed its handle goes back to the cache or is finalised, so a Connection must outlive its
 * Statements.
 */
#include "engine/state/db.h"

#include <sqlite3.h>

#include <algorithm>
#include <thread>

namespace fernhold::engine {
namespace {

class SqliteCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "sqlite"; }
  std::string message(int code) const override { return sqlite3_errstr(code); }
};

}  // namespace

const std::error_category& sqlite_category() {
  // Error categories compare by address, so sqlite_code recognises an error only if it was built
  // with this one instance.
  static const SqliteCategory category;
  return category;
}

DbError db_error(int code, std::string message) {
  return DbError(std::move(message), std::error_code(code, sqlite_category()));
}

int sqlite_code(const util::Error& e) {
  // Without the category check, a system error 5 would pass for SQLITE_BUSY, which is also 5.
  return e.code().category() == sqlite_category() ? e.code().value() : 0;
}

}  // namespace fernhold::engine

namespace fernhold::engine::sql {

namespace {

DbError error_of(sqlite3* db, int rc) {
  // The connection's message belongs to its last failing call; a code from
  // elsewhere (a bind) gets the library's text for that code.
  if (db && sqlite3_extended_errcode(db) == rc) return db_error(rc, sqlite3_errmsg(db));
  return db_error(rc, sqlite3_errstr(rc));
}

}  // namespace

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_), stmt_(other.stmt_), cached_(other.cached_), bind_rc_(other.bind_rc_) {
  // Leaves the moved-from statement with nothing to release; otherwise both destructors would
  // release the same handle.
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (!stmt_) return;
  if (cached_) {
    conn_->give_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

void Statement::note_bind(int rc) {
  // Keeps the first failure: a later successful bind must not hide it. Binding ?3 in a statement
  // with two parameters records SQLITE_RANGE, whatever follows.
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
}

void Statement::bind_null(int index) {
  note_bind(sqlite3_bind_null(stmt_, index));
}

void Statement::bind_int64(int index, int64_t value) {
  note_bind(sqlite3_bind_int64(stmt_, index, value));
}

void Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's string may die
  // before the statement is stepped. The length is passed, so no terminating zero is needed.
  note_bind(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Statement::bind_blob(int index, util::ByteView value) {
  // A zero-length blob must still be a blob, not NULL.
  static const uint8_t empty = 0;
  note_bind(sqlite3_bind_blob64(stmt_, index, value.empty() ? &empty : value.data(), value.size(),
                                SQLITE_TRANSIENT));
}

DbResult<bool> Statement::step() {
  // The statement is not run with a parameter missing. The saved code is not reset, so every later
  // step of this Statement fails the same way.
  if (bind_rc_ != SQLITE_OK) return std::unexpected(db_error(bind_rc_, sqlite3_errstr(bind_rc_)));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(conn_->error(rc));
}

DbResult<void> Statement::run() {
  for (;;) {
    auto row = step();
    // Rows that do come back are stepped over and dropped.
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

bool Statement::is_null(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

int64_t Statement::int64(int col) const {
  return sqlite3_column_int64(stmt_, col);
}

std::optional<int64_t> Statement::optional_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}

std::string Statement::text(int col) const {
  return std::string(text_view(col));
}

std::string_view Statement::text_view(int col) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // Must follow sqlite3_column_text, which may convert the value to UTF-8 and so change its
  // length.
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
}

std::optional<std::string> Statement::optional_text(int col) const {
  // The type is tested before the value is read, because SQLite leaves the column type undefined
  // after a conversion. NULL and an empty string both read as empty through text, and only this
  // check tells them apart.
  if (is_null(col)) return std::nullopt;
  return text(col);
}

util::Bytes Statement::blob(int col) const {
  auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? util::Bytes(p, p + n) : util::Bytes();
}

DbResult<std::unique_ptr<Connection>> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    DbError e = error_of(db, rc);
    // SQLite usually returns a handle even when opening fails, and it must still be closed. The
    // error is built first because its message belongs to that handle.
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  // With this on, a unique violation returns 2067 instead of 19, matching what error_of compares
  // against; sqlite_primary gets 19 back as 2067 & 0xff.
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
  // Finalised before the close, since sqlite3_close_v2 keeps a connection alive while it still has
  // statements.
  for (auto& e : cache_)
    sqlite3_finalize(e.stmt);
  sqlite3_close_v2(db_);
}

DbError Connection::error(int rc) const {
  return error_of(db_, rc);
}

DbResult<void> Connection::exec(const std::string& batch) {
  char* message = nullptr;
  // Stops at the first failing statement; those before it stay in effect unless the batch runs in
  // a transaction. The message is SQLite's allocation, so it is copied into the error and then
  // freed.
  int rc = sqlite3_exec(db_, batch.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  DbError e = db_error(rc, message ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return std::unexpected(std::move(e));
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error(rc));
  }
  return Statement(this, stmt, false);
}

DbResult<Statement> Connection::cached(std::string_view sql) {
  // Counts calls rather than time; it serves to order entries by last use.
  ++clock_;
  auto same = [&](const Entry& e) { return e.sql == sql; };
  auto hit = std::find_if(cache_.begin(), cache_.end(), same);
  if (hit != cache_.end()) {
    // A statement already lent out (a nested use) gets a private copy.
    if (hit->in_use) return prepare(sql);
    hit->in_use = true;
    hit->used = clock_;
    return Statement(this, hit->stmt, true);
  }
  // Prepared before any eviction, so SQL that fails to compile costs no cached entry.
  auto fresh = prepare(sql);
  if (!fresh) return fresh;
  if (cache_.size() >= kCacheCapacity) {
    // Evict the least recently used statement that nobody holds.
    auto victim = cache_.end();
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      // With last uses 5, 2 and 9 where the entry at 2 is lent out, the one at 5 is chosen.
      if (!it->in_use && (victim == cache_.end() || it->used < victim->used)) victim = it;
    }
    // Every entry is lent out, so the new statement stays private and the cache does not grow past
    // its capacity.
    if (victim == cache_.end()) return fresh;
    sqlite3_finalize(victim->stmt);
    cache_.erase(victim);
  }
  sqlite3_stmt* stmt = fresh->stmt_;
  // The cache entry owns the handle from here; left in place, it would be finalised when fresh is
  // destroyed.
  fresh->stmt_ = nullptr;
  cache_.push_back(Entry{std::string(sql), stmt, true, clock_});
  return Statement(this, stmt, true);
}

void Connection::give_back(sqlite3_stmt* stmt) {
  // Resetting ends the statement's hold on the database, and clearing the bindings keeps old
  // values from reaching the next user. The reset's result only repeats a failure that step has
  // already returned.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  for (auto& e : cache_) {
    if (e.stmt == stmt) e.in_use = false;
  }
}

bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

DbResult<void> Connection::rollback_open() {
  // ROLLBACK outside a transaction is an error, and SQLite may already have rolled back by itself
  // after a failure such as a full disk.
  if (!in_transaction()) return {};
  return exec("ROLLBACK");
}

int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

void Connection::busy_timeout(int ms) {
  // SQLite's own handler sleeps up to 100 ms between tries, so a writer that
  // takes the lock in short slices with brief gaps between them (the engine's
  // passes) would keep it from the others for as long as its slices go on.
  // Trying every millisecond meets such a gap.
  busy_ms_ = ms;
  if (ms <= 0) {
    // Without a handler, a locked database fails at once with SQLITE_BUSY.
    sqlite3_busy_handler(db_, nullptr, nullptr);
  } else {
    sqlite3_busy_handler(db_, &Connection::on_busy, this);
  }
}

int Connection::on_busy(void* self, int count) {
  auto* c = static_cast<Connection*>(self);
  const auto now = std::chrono::steady_clock::now();
  // SQLite passes 0 on the first call for a given lock, so each wait gets its full time.
  if (count == 0) c->busy_since_ = now;
  // Returning 0 makes SQLite give up, and the waiting call fails with SQLITE_BUSY.
  if (now - c->busy_since_ >= std::chrono::milliseconds(c->busy_ms_)) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

}  // namespace fernhold::engine::sql
