/*
 * Keeps the version history of paths in the versions table and works out which version replaced
 * which. version_seen stores a version once, compares its vector with the path's other rows and
 * records replacements through mark_replaced. recently_changed and prune_versions select by these
 * marks, while common_base compares the vectors afresh. Nothing here opens a transaction, so a
 * caller that needs several statements to land together brackets them with begin and commit.
 */
#include <algorithm>

#include "engine/state/sql.h"
#include "engine/state/state.h"

namespace fernhold::engine {

namespace {

// version_row reads these by position, 0 to 11: a column added or moved here must change there
// too.
constexpr std::string_view kVersionColumns =
    "path, vv, hash, chunks, size, modified_ns, at_ms, author, deleted, git, replaced_ms, "
    "replaced_by";

VersionRow version_row(const sql::Statement& row) {
  return VersionRow{
      .path = row.text(0),
      .vv = parse_vv(row.text(1)),
      .hash = row.text(2),
      .chunks = read_chunks(row.blob(3)),
      .size = static_cast<uint64_t>(row.int64(4)),
      .modified_ns = row.int64(5),
      .at_ms = row.int64(6),
      .author = row.text(7),
      .deleted = row.int64(8) != 0,
      .git = read_git(row.optional_text(9)),
      .replaced_ms = row.optional_int64(10),
      .replaced_by = row.optional_text(11),
  };
}

util::Bytes chunk_blob(const std::vector<ChunkId>& chunks) {
  util::Bytes out;
  out.reserve(chunks.size() * sizeof(ChunkId::bytes));
  for (const ChunkId& id : chunks)
    out.insert(out.end(), id.bytes.begin(), id.bytes.end());
  return out;
}

// True when other includes everything in v: {x:1} against {x:2,y:1} is behind and passes, {x:2}
// against {y:1} is concurrent and fails.
bool seen_by(const VersionVector& v, const VersionVector& other) {
  store::vv::Order c = store::vv::compare(v, other);
  return c == store::vv::Order::equal || c == store::vv::Order::behind;
}

}  // namespace

DbResult<void> State::mark_replaced(std::string_view path, const std::string& vv, int64_t ms,
                                    std::string_view by) {
  // The earliest replacement wins; a later mark never moves it forward.
  return db_->run(
      "UPDATE versions SET replaced_ms = ?3, replaced_by = ?4 "
      "WHERE path = ?1 AND vv = ?2 AND (replaced_ms IS NULL OR replaced_ms > ?3)",
      path, vv, ms, by);
}

DbResult<void> State::version_seen(const FileVersion& version,
                                   const std::optional<Superseded>& superseded) {
  const std::string vv = vv_json(version.vv);
  auto r = db_->run(
      "INSERT OR IGNORE INTO versions (path, vv, hash, chunks, size, modified_ns, at_ms, author, "
      "deleted, git) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      version.path, vv, version.hash, chunk_blob(version.chunks),
      static_cast<int64_t>(version.size), version.modified_ns, version.at_ms, version.author,
      version.deleted, git_json(version.git));
  if (!r) return r;
  // Read before mark_replaced runs, because its UPDATE would overwrite the count left by the
  // insert.
  const bool inserted = db_->changes() > 0;
  // Comes before the early return so that a replacement learned later still reaches a row stored
  // earlier.
  if (superseded) {
    if (auto m = mark_replaced(version.path, vv, superseded->ms, superseded->by); !m) return m;
  }
  // A version recorded before was compared then; re-reading a journal costs
  // one ignored insert per version.
  if (!inserted) return {};

  struct Other {
    std::string vv;
    int64_t at_ms;
    std::string author;
  };
  auto others =
      all_of(db_->query("SELECT vv, at_ms, author FROM versions WHERE path = ?1 AND vv != ?2",
                        version.path, vv),
             [](const sql::Statement& row) {
               return Other{row.text(0), row.int64(1), row.text(2)};
             });
  if (!others) return failed(others.error());
  for (const Other& other : *others) {
    // Device clocks can disagree: a version stamped 900 that is ahead of one stamped 1000 replaces
    // it at 1000, not before the older one's own time.
    const int64_t at = std::max(version.at_ms, other.at_ms);
    DbResult<void> m;
    switch (store::vv::compare(version.vv, parse_vv(other.vv))) {
      // An old version can arrive late. Stamped 100, with newer ones at 300 and 200, it ends with
      // 200 in whichever order they are compared.
      case store::vv::Order::behind:
        m = mark_replaced(version.path, vv, at, other.author);
        break;
      case store::vv::Order::ahead:
        m = mark_replaced(version.path, other.vv, at, version.author);
        break;
      default:
        // Equal or concurrent: both stay current.
        break;
    }
    if (!m) return m;
  }
  return {};
}

DbResult<std::vector<VersionRow>> State::versions_of(std::string_view path) {
  static const std::string sql = std::string("SELECT ") + std::string(kVersionColumns) +
                                 " FROM versions WHERE path = ?1 ORDER BY at_ms DESC";
  return all_of(db_->query(sql, path), version_row);
}

DbResult<std::vector<std::pair<VersionRow, uint64_t>>> State::recently_changed(int64_t since,
                                                                               uint64_t limit) {
  // The inner query picks the paths, the outer one counts all their rows: three rows with one live
  // version replaced at 500 give 3 for since = 400. A NULL replaced_ms fails the >= test, so a
  // path with no replaced version stays out.
  auto paths =
      all_of(db_->query("SELECT path, COUNT(*) FROM versions WHERE path IN "
                        "(SELECT path FROM versions WHERE deleted = 0 AND replaced_ms >= ?1) "
                        "GROUP BY path ORDER BY MAX(at_ms) DESC LIMIT ?2",
                        since, as_limit(limit)),
             [](const sql::Statement& row) {
               return std::pair(row.text(0), static_cast<uint64_t>(row.int64(1)));
             });
  if (!paths) return failed(paths.error());
  std::vector<std::pair<VersionRow, uint64_t>> out;
  for (auto& [path, count] : *paths) {
    auto rows = versions_of(path);
    if (!rows) return failed(rows.error());
    // Another connection may have pruned the path since the first query, and front() needs a row.
    if (rows->empty()) continue;
    out.emplace_back(std::move(rows->front()), count);
  }
  return out;
}

DbResult<uint64_t> State::prune_versions(int64_t cutoff) {
  auto r = db_->run(state_sql::kPruneReplaced, cutoff);
  if (!r) return failed(r.error());
  // Saved before the next DELETE resets the count. A live version that was not replaced matches
  // neither DELETE, however old it is.
  const int64_t replaced = db_->changes();
  r = db_->run("DELETE FROM versions WHERE deleted = 1 AND at_ms < ?1", cutoff);
  if (!r) return failed(r.error());
  return static_cast<uint64_t>(replaced + db_->changes());
}

// Keeps the live versions both sides have seen, then drops each one that another is ahead of. For
// a = {x:2,y:1} and b = {x:1,y:2}, stored {x:1} and {x:1,y:1} both qualify and {x:1,y:1} is the
// base; {x:1} and {y:1} alone give none.
DbResult<std::optional<VersionRow>> State::common_base(std::string_view path,
                                                       const VersionVector& a,
                                                       const VersionVector& b) {
  auto rows = versions_of(path);
  if (!rows) return failed(rows.error());
  std::vector<VersionRow> seen;
  for (VersionRow& row : *rows) {
    if (!row.deleted && seen_by(row.vv, a) && seen_by(row.vv, b)) seen.push_back(std::move(row));
  }
  std::vector<const VersionRow*> greatest;
  for (const VersionRow& row : seen) {
    bool dominated = std::any_of(seen.begin(), seen.end(), [&](const VersionRow& other) {
      return store::vv::compare(other.vv, row.vv) == store::vv::Order::ahead;
    });
    if (!dominated) greatest.push_back(&row);
  }
  // Two incomparable candidates give no single base, and then no merge.
  if (greatest.size() != 1) return std::nullopt;
  return *greatest.front();
}

}  // namespace fernhold::engine
