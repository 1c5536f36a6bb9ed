#pragma once

// A thin layer over the SQLite C library: one connection, its prepared
// statements and a cache that keeps them prepared.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/bytes.h"
#include "util/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace fernhold::engine {

// A failure reported by SQLite: its message, with SQLite's extended result
// code as the error's code (in `sqlite_category`).
using DbError = util::Error;
template <class T>
using DbResult = util::Result<T>;

const std::error_category& sqlite_category();
// A failure with SQLite's extended result code `code`.
DbError db_error(int code, std::string message);
// SQLite's extended result code of a failure; 0 for one that is not SQLite's.
int sqlite_code(const util::Error& e);
// The primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...).
inline int sqlite_primary(const util::Error& e) {
  return sqlite_code(e) & 0xff;
}

namespace sql {

class Connection;

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// A prepared statement. A statement of its own is finalised when dropped; one
// lent by the connection's cache is reset and handed back.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Binds ?index: integers (and booleans) as 64-bit integers, text, byte
  // spans as blobs, std::nullopt or an empty optional as NULL. A failed bind
  // is reported by the next step.
  template <class T>
  Statement& bind(int index, const T& value) {
    if constexpr (std::is_same_v<T, std::nullopt_t>) {
      bind_null(index);
    } else if constexpr (is_optional_v<T>) {
      if (value) {
        bind(index, *value);
      } else {
        bind_null(index);
      }
    } else if constexpr (std::is_integral_v<T>) {
      bind_int64(index, static_cast<int64_t>(value));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      bind_text(index, std::string_view(value));
    } else {
      bind_blob(index, util::ByteView(value));
    }
    return *this;
  }

  // Binds the arguments to ?1, ?2, ... in order.
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // One step: true when a row is ready, false when the statement is done.
  [[nodiscard]] DbResult<bool> step();
  // Steps to the end, for statements that return no rows.
  [[nodiscard]] DbResult<void> run();
  // f(statement) of the first row; nothing when there is none.
  template <class F>
  auto first(F&& f) -> DbResult<std::optional<std::invoke_result_t<F&, const Statement&>>> {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    return f(static_cast<const Statement&>(*this));
  }
  // f(statement) of every row.
  template <class F>
  auto collect(F&& f) -> DbResult<std::vector<std::invoke_result_t<F&, const Statement&>>> {
    std::vector<std::invoke_result_t<F&, const Statement&>> out;
    auto r = each([&](const Statement& row) { out.push_back(f(row)); });
    if (!r) return std::unexpected(r.error());
    return out;
  }
  // Calls f(statement) for every row.
  template <class F>
  [[nodiscard]] DbResult<void> each(F&& f) {
    for (;;) {
      auto row = step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return {};
      f(static_cast<const Statement&>(*this));
    }
  }

  int column_count() const;
  bool is_null(int col) const;
  int64_t int64(int col) const;
  std::optional<int64_t> optional_int64(int col) const;
  std::string text(int col) const;
  // The same without a copy; valid until the statement steps again.
  std::string_view text_view(int col) const;
  std::optional<std::string> optional_text(int col) const;
  util::Bytes blob(int col) const;

 private:
  friend class Connection;
  Statement(Connection* conn, sqlite3_stmt* stmt, bool cached)
      : conn_(conn), stmt_(stmt), cached_(cached) {}

  void bind_null(int index);
  void bind_int64(int index, int64_t value);
  void bind_text(int index, std::string_view value);
  void bind_blob(int index, util::ByteView value);
  void note_bind(int rc);

  Connection* conn_;
  sqlite3_stmt* stmt_;
  bool cached_;
  int bind_rc_ = 0;
};

// One SQLite connection. Not movable: statements lent by its cache point back
// to it. Closing it rolls back whatever transaction is still open.
class Connection {
 public:
  // Statements kept prepared per connection.
  static constexpr size_t kCacheCapacity = 64;

  // Opens with sqlite3_open_v2 and the given flags; extended result codes on.
  [[nodiscard]] static DbResult<std::unique_ptr<Connection>> open(const std::string& path,
                                                                  int flags);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a batch of statements separated by semicolons.
  [[nodiscard]] DbResult<void> exec(const std::string& batch);
  // A statement of its own, finalised when dropped.
  [[nodiscard]] DbResult<Statement> prepare(std::string_view sql);
  // A statement from the cache, prepared on first use.
  [[nodiscard]] DbResult<Statement> cached(std::string_view sql);

  // A statement from the cache with ?1, ?2, ... bound.
  template <class... Args>
  [[nodiscard]] DbResult<Statement> query(std::string_view sql, const Args&... args) {
    auto st = cached(sql);
    if (st) st->bind_all(args...);
    return st;
  }
  // Prepares, binds and runs one statement that returns no rows.
  template <class... Args>
  [[nodiscard]] DbResult<void> run(std::string_view sql, const Args&... args) {
    auto st = query(sql, args...);
    if (!st) return std::unexpected(st.error());
    return st->run();
  }

  // Whether a transaction is open on this connection.
  bool in_transaction() const;
  // Rolls back the open transaction, if any.
  [[nodiscard]] DbResult<void> rollback_open();
  int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;
  // Waits up to `ms` for a lock another connection holds, trying again every
  // millisecond.
  void busy_timeout(int ms);

  // The error for a result code, with the connection's current message.
  DbError error(int rc) const;

 private:
  friend class Statement;
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
    bool in_use;
    uint64_t used;
  };

  explicit Connection(sqlite3* db) : db_(db) {}
  void give_back(sqlite3_stmt* stmt);
  // SQLite's busy handler: whether to try again.
  static int on_busy(void* self, int count);

  sqlite3* db_;
  std::vector<Entry> cache_;
  uint64_t clock_ = 0;
  int busy_ms_ = 0;
  std::chrono::steady_clock::time_point busy_since_;
};

}  // namespace sql
}  // namespace fernhold::engine
