/*
 * Keeps the files table, which records for a path its size, modification time, content hash,
 * origin and whether that state has been uploaded. Captures enter through put and remove, received
 * versions through applied and applied_delete, and all of these replace the row's version vector.
 * Rows with uploaded = 0 form the list that not_uploaded returns, until mark_uploaded confirms the
 * exact state that was sent. A deletion keeps its row with deleted = 1, so its vector and author
 * are still there to compare with later versions.
 */
#include <algorithm>
#include <limits>

#include "engine/state/sql.h"
#include "engine/state/state.h"

namespace fernhold::engine {

namespace {

// Expects the count in column 0 and the sum in column 1. A sum over no rows is NULL in SQL, which
// reads as 0 here.
DbResult<Totals> count_and_sum(DbResult<sql::Statement> st) {
  auto t = first_of(std::move(st), [](const sql::Statement& row) {
    return Totals{static_cast<uint64_t>(row.int64(0)), static_cast<uint64_t>(row.int64(1))};
  });
  if (!t) return failed(t.error());
  return t->value_or(Totals{});
}

// Size and modification time must stand next to each other in the query, in that order, starting
// at col.
FileStamp read_stamp(const sql::Statement& row, int col) {
  return {static_cast<uint64_t>(row.int64(col)), row.int64(col + 1)};
}

}  // namespace

// Over a live, uploaded row with hash A, a capture of hash A with a new modification time keeps
// uploaded = 1, and a capture of hash B sets it to 0. Over a deleted row even hash A gives 0,
// since the vault then has the deletion as the latest state. With applied set the flag is 1 in
// every case. Placeholders are numbered, so ?10 can stand out of order in the SQL, but the
// argument list must follow the numbers.
DbResult<void> State::upsert_file(std::string_view path, int64_t size, int64_t modified_ns,
                                  const Hash& hash, const Origin& origin, bool applied) {
  // A received version is in the vault already. A local capture keeps the
  // flag only over a live row with the same content; the CASE reads the row
  // as it was before the update.
  return db_->run(
      "INSERT INTO files (path, size, modified_ns, hash, captured_ms, deleted, uploaded, vv, "
      "author, at_ms, git) VALUES (?1, ?2, ?3, ?4, ?5, 0, ?10, ?6, ?7, ?8, ?9) "
      "ON CONFLICT (path) DO UPDATE SET "
      "uploaded = CASE WHEN ?10 = 1 THEN 1 "
      "WHEN files.hash = excluded.hash AND files.deleted = 0 THEN files.uploaded ELSE 0 END, "
      "path = excluded.path, size = excluded.size, modified_ns = excluded.modified_ns, "
      "hash = excluded.hash, captured_ms = excluded.captured_ms, deleted = 0, vv = excluded.vv, "
      "author = excluded.author, at_ms = excluded.at_ms, git = excluded.git",
      path, size, modified_ns, util::ByteView(hash), now_ms(), vv_json(origin.vv), origin.author,
      origin.at_ms, git_json(origin.git), applied ? 1 : 0);
}

DbResult<void> State::put(std::string_view path, int64_t size, int64_t modified_ns,
                          const Hash& hash, const Origin& origin) {
  return upsert_file(path, size, modified_ns, hash, origin, false);
}

DbResult<void> State::applied(std::string_view path, int64_t size, int64_t modified_ns,
                              const Hash& hash, const Origin& origin) {
  return upsert_file(path, size, modified_ns, hash, origin, true);
}

// For a path with no row, size, time and hash are filled with zeros as placeholders. Over an
// existing row those three keep the values of the last live version, and only the deletion, its
// origin and the flags change. The row counts as uploaded because the deletion was received.
DbResult<void> State::applied_delete(std::string_view path, const Origin& origin) {
  return db_->run(
      "INSERT INTO files (path, size, modified_ns, hash, captured_ms, deleted, uploaded, vv, "
      "author, at_ms, git) VALUES (?1, 0, 0, zeroblob(32), ?2, 1, 1, ?3, ?4, ?5, NULL) "
      "ON CONFLICT (path) DO UPDATE SET captured_ms = excluded.captured_ms, deleted = 1, "
      "uploaded = 1, vv = excluded.vv, author = excluded.author, at_ms = excluded.at_ms, "
      "git = NULL",
      path, now_ms(), vv_json(origin.vv), origin.author, origin.at_ms);
}

// Creates a live, not uploaded row that carries the origin before the content is known. An
// existing row, live or deleted, is left as it is, and the call still succeeds.
DbResult<void> State::awaiting_capture(std::string_view path, const Origin& origin) {
  // No file on disk has the smallest modification time.
  return db_->run(
      "INSERT INTO files (path, size, modified_ns, hash, captured_ms, deleted, uploaded, vv, "
      "author, at_ms, git) VALUES (?1, 0, ?2, zeroblob(32), ?3, 0, 0, ?4, ?5, ?6, NULL) "
      "ON CONFLICT (path) DO NOTHING",
      path, std::numeric_limits<int64_t>::min(), now_ms(), vv_json(origin.vv), origin.author,
      origin.at_ms);
}

// Returns false when the path is unknown or already deleted. In that case the earlier deletion
// keeps its vector, time and uploaded flag, so repeating a removal does not queue it again.
DbResult<bool> State::remove(std::string_view path, const Origin& origin) {
  auto r = db_->run(
      "UPDATE files SET deleted = 1, uploaded = 0, captured_ms = ?2, vv = ?3, author = ?4, "
      "at_ms = ?5, git = NULL WHERE path = ?1 AND deleted = 0",
      path, now_ms(), vv_json(origin.vv), origin.author, origin.at_ms);
  if (!r) return failed(r.error());
  // Must be read before another write on this connection replaces the count.
  return db_->changes() > 0;
}

DbResult<void> State::mark_uploaded(std::string_view path, const std::optional<Hash>& hash,
                                    const VersionVector& vv) {
  // Only the exact state that was uploaded; a row changed since stays
  // not uploaded.
  if (hash) {
    // If {a:3} was uploaded while a new capture moved the row to {a:4}, no row matches and the
    // call still succeeds, leaving the newer state to be uploaded. Vectors are compared as text,
    // so this relies on vv_json writing equal vectors identically.
    return db_->run(
        "UPDATE files SET uploaded = 1 WHERE path = ?1 AND hash = ?2 AND deleted = 0 AND vv = ?3",
        path, util::ByteView(*hash), vv_json(vv));
  }
  // Without a hash the confirmed upload was a deletion, so the row must still be deleted.
  return db_->run("UPDATE files SET uploaded = 1 WHERE path = ?1 AND deleted = 1 AND vv = ?2", path,
                  vv_json(vv));
}

DbResult<void> State::clear_uploaded(std::string_view path) {
  return db_->run("UPDATE files SET uploaded = 0 WHERE path = ?1", path);
}

// Folds another version's history into the row without touching its content. For instance {a:2,
// b:1} merged with {a:1, b:3} becomes {a:2, b:3}. An unknown path is left alone.
DbResult<void> State::merge_vv(std::string_view path, const VersionVector& vv) {
  auto row = get(path);
  if (!row) return failed(row.error());
  if (!*row) return {};
  VersionVector merged = store::vv::merge((*row)->origin.vv, vv);
  // Writing an unchanged vector would needlessly clear the uploaded flag and send the row again.
  if (merged == (*row)->origin.vv) return {};
  return db_->run("UPDATE files SET vv = ?2, uploaded = 0 WHERE path = ?1", path, vv_json(merged));
}

DbResult<std::optional<Record>> State::get(std::string_view path) {
  return first_of(
      db_->query("SELECT size, modified_ns, hash, deleted, uploaded, vv, author, at_ms, git "
                 "FROM files WHERE path = ?1",
                 path),
      [](const sql::Statement& row) {
        // Columns are read by position, so this list and the SELECT must change together. Deleted
        // rows are returned too; callers have to look at the deleted field.
        return Record{
            .size = static_cast<uint64_t>(row.int64(0)),
            .modified_ns = row.int64(1),
            .hash = read_hash(row.blob(2)),
            .deleted = row.int64(3) != 0,
            .uploaded = row.int64(4) != 0,
            .origin = {parse_vv(row.text(5)), row.text(6), row.int64(7),
                       read_git(row.optional_text(8))},
        };
      });
}

DbResult<std::optional<std::string>> State::stored_path(std::string_view path) {
  return first_of(db_->query("SELECT path FROM files WHERE path = ?1", path),
                  [](const sql::Statement& row) { return row.text(0); });
}

std::optional<size_t> LiveRows::find(std::string_view p) const {
  // Needs the rows sorted bytewise by path, as live_rows_under leaves them. The search stops at
  // the first path not less than p, hence the equality test: looking for "b" among "a" and "c"
  // lands on "c" and finds nothing.
  auto it = std::lower_bound(rows_.begin(), rows_.end(), p,
                             [&](const Row& r, std::string_view v) { return path_of(r) < v; });
  if (it == rows_.end() || path_of(*it) != p) return std::nullopt;
  return static_cast<size_t>(it - rows_.begin());
}

DbResult<LiveRows> State::live_rows_under(std::string_view folder) {
  auto st =
      folder.empty() ? db_->query(state_sql::kLiveAll) : db_->query(state_sql::kLiveUnder, folder);
  if (!st) return failed(st.error());
  LiveRows out;
  auto r = st->each([&](const sql::Statement& row) {
    std::string_view p = row.text_view(0);
    // Paths are joined in one string and each row holds its offset and length: "b.txt" then
    // "a.txt" get offsets 0 and 5. Offsets stay valid when the string reallocates as it grows,
    // where pointers would not. The offset is taken before the append, and the view is copied
    // before the next step invalidates it.
    out.rows_.push_back(LiveRows::Row{out.paths_.size(), p.size(), read_stamp(row, 1)});
    out.paths_ += p;
  });
  if (!r) return failed(r.error());
  // Only the rows move; the joined paths stay in reading order. Sorting here with the comparison
  // that find uses makes the search independent of the order the database returns.
  std::sort(out.rows_.begin(), out.rows_.end(),
            [&](const LiveRows::Row& a, const LiveRows::Row& b) {
              return out.path_of(a) < out.path_of(b);
            });
  return out;
}

DbResult<std::map<std::string, FileStamp>> State::live_under(std::string_view folder) {
  auto st =
      folder.empty() ? db_->query(state_sql::kLiveAll) : db_->query(state_sql::kLiveUnder, folder);
  if (!st) return failed(st.error());
  std::map<std::string, FileStamp> out;
  auto r = st->each([&](const sql::Statement& row) { out[row.text(0)] = read_stamp(row, 1); });
  if (!r) return failed(r.error());
  return out;
}

DbResult<std::vector<std::pair<std::string, FileStamp>>> State::with_hash(const Hash& hash) {
  return all_of(
      db_->query(state_sql::kWithHash, util::ByteView(hash)),
      [](const sql::Statement& row) { return std::pair(row.text(0), read_stamp(row, 1)); });
}

// Includes deletions, marked true, as well as rows made by awaiting_capture whose content has not
// been captured yet.
DbResult<std::vector<std::pair<std::string, bool>>> State::not_uploaded() {
  return all_of(
      db_->query("SELECT path, deleted FROM files WHERE uploaded = 0"),
      [](const sql::Statement& row) { return std::pair(row.text(0), row.int64(1) != 0); });
}

DbResult<std::vector<std::string>> State::conflict_copies() {
  return all_of(db_->query(state_sql::kConflictCopies),
                [](const sql::Statement& row) { return row.text(0); });
}

DbResult<Totals> State::totals() {
  return count_and_sum(db_->query(state_sql::kTotals));
}

DbResult<Totals> State::backlog() {
  return count_and_sum(db_->query(state_sql::kBacklog));
}

}  // namespace fernhold::engine
