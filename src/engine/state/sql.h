#pragma once

// SQL of the state database that more than one place needs: the schema steps
// and the statements whose plans must reach a particular index.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "engine/state/db.h"
#include "store/model.h"
#include "util/blake3.h"
#include "util/bytes.h"

namespace fernhold::engine::state_sql {

// The schema version that this program writes.
inline constexpr int kSchemaVersion = 7;

// The batch of one schema step: step 1 creates the first tables if missing;
// steps 2 to 7 end by setting user_version to their number, and the caller
// runs each in a transaction of its own.
std::string migration_step(int step);

// Folder subtree: the folder itself and everything below "folder/". "/" and
// "0" are adjacent, so the range holds exactly the paths below it.
#define FERNHOLD_UNDER_FOLDER "(path = ?1 OR (path >= ?1 || '/' AND path < ?1 || '0'))"

// "+deleted" keeps the planner off the (deleted, size) index, which would
// walk every live row for each path the watcher reports gone.
inline constexpr std::string_view kLiveUnder =
    "SELECT path, size, modified_ns FROM files WHERE +deleted = 0 AND " FERNHOLD_UNDER_FOLDER;
// Most rows are live: reading the table straight through is several times
// faster than an index walk that looks every row up again.
inline constexpr std::string_view kLiveAll =
    "SELECT path, size, modified_ns FROM files WHERE +deleted = 0";
// Without statistics the planner would pick the (deleted, size) index for the
// "deleted = 0" term and walk every live row.
inline constexpr std::string_view kWithHash =
    "SELECT path, size, modified_ns FROM files INDEXED BY files_hash "
    "WHERE hash = ?1 AND deleted = 0";
// The unary plus keeps the planner off the (deleted, size) indexes so that it
// reads the partial index, whose condition is the same LIKE.
inline constexpr std::string_view kConflictCopies =
    "SELECT path FROM files WHERE +deleted = 0 AND path LIKE '% (conflict %'";
inline constexpr std::string_view kTotals =
    "SELECT COUNT(*), COALESCE(SUM(size), 0) FROM files WHERE deleted = 0";
inline constexpr std::string_view kBacklog =
    "SELECT COUNT(*), COALESCE(SUM(size), 0) FROM files INDEXED BY files_not_uploaded "
    "WHERE deleted = 0 AND uploaded = 0";
inline constexpr std::string_view kInboxForPath = "SELECT id, version FROM inbox WHERE path = ?1";
inline constexpr std::string_view kPruneReplaced = "DELETE FROM versions WHERE replaced_ms < ?1";

}  // namespace fernhold::engine::state_sql

namespace fernhold::engine {

inline std::unexpected<DbError> failed(DbError e) {
  return std::unexpected(std::move(e));
}

// Row limits are bound as signed numbers; a larger one means no limit.
inline int64_t as_limit(uint64_t n) {
  return static_cast<int64_t>(std::min<uint64_t>(n, std::numeric_limits<int64_t>::max()));
}

// f(row) of a query's first row (nothing when it has none), or of every row.
template <class F>
auto first_of(DbResult<sql::Statement> st, F&& f)
    -> DbResult<std::optional<std::invoke_result_t<F&, const sql::Statement&>>> {
  if (!st) return failed(st.error());
  return st->first(f);
}
template <class F>
auto all_of(DbResult<sql::Statement> st, F&& f)
    -> DbResult<std::vector<std::invoke_result_t<F&, const sql::Statement&>>> {
  if (!st) return failed(st.error());
  return st->collect(f);
}

// Reading stored values never fails: an unreadable git tag is no tag, a hash
// blob of another length is cut or padded with zeros, a chunk list loses an
// incomplete tail.
std::optional<store::GitTag> read_git(const std::optional<std::string>& text);
util::blake3::Digest read_hash(const util::Bytes& blob);
std::vector<store::ChunkId> read_chunks(const util::Bytes& blob);

}  // namespace fernhold::engine
