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

#include "engine/state/db.h"
#include "store/error.h"
#include "store/model.h"
#include "store/vv.h"
#include "util/blake3.h"

namespace fernhold::engine {

using store::ChunkId;
using store::FileVersion;
using store::GitTag;
using store::RepoHead;
using store::VersionVector;
// Wall-clock milliseconds (0 before the epoch): the stamp of every row.
using store::now_ms;
// Content hash of a file: BLAKE3, 32 bytes.
using Hash = util::blake3::Digest;

// Stored forms. A vector is compact JSON with its keys in ascending byte
// order, so equal vectors always give identical text and rows can be found by
// comparing it; unreadable text reads as the empty vector.
std::string vv_json(const VersionVector& vv);
VersionVector parse_vv(std::string_view text);
// A git tag as its compact JSON, or NULL when there is none.
std::optional<std::string> git_json(const std::optional<GitTag>& git);

// Where a version written to the files table comes from.
struct Origin {
  VersionVector vv;
  std::string author;
  int64_t at_ms = 0;
  std::optional<GitTag> git;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// One files row.
struct Record {
  uint64_t size = 0;
  int64_t modified_ns = 0;
  Hash hash{};
  bool deleted = false;
  bool uploaded = false;
  Origin origin;
  friend bool operator==(const Record&, const Record&) = default;
};

// Size and modification time of a live file.
struct FileStamp {
  uint64_t size = 0;
  int64_t modified_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The live rows at or under a folder, read in one go for a look over it:
// the paths share one buffer, and the rows are sorted by path.
class LiveRows {
 public:
  // The position of a path's row; none when the path is not live there.
  std::optional<size_t> find(std::string_view path) const;
  std::string_view path(size_t i) const { return path_of(rows_[i]); }
  const FileStamp& stamp(size_t i) const { return rows_[i].stamp; }
  size_t size() const { return rows_.size(); }

 private:
  friend class State;
  struct Row {
    size_t at = 0;
    size_t len = 0;
    FileStamp stamp;
  };
  std::string_view path_of(const Row& r) const { return {paths_.data() + r.at, r.len}; }
  std::string paths_;
  std::vector<Row> rows_;
};

// Number of rows and the sum of their sizes.
struct Totals {
  uint64_t count = 0;
  uint64_t bytes = 0;
  friend bool operator==(const Totals&, const Totals&) = default;
};

// A due inbox row.
struct Incoming {
  FileVersion version;
  int64_t id = 0;
  uint32_t attempts = 0;
};

// The head of one of this computer's work trees.
struct LocalHead {
  std::optional<std::string> branch;
  std::string head;
  friend bool operator==(const LocalHead&, const LocalHead&) = default;
};

// That a version was superseded, when and by which device's version.
struct Superseded {
  int64_t ms = 0;
  std::string by;
};

// One row of the version history. Current while `replaced_ms` is empty.
struct VersionRow {
  std::string path;
  VersionVector vv;
  std::string hash;  // hex, as in the FileVersion
  std::vector<ChunkId> chunks;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  int64_t at_ms = 0;
  std::string author;
  bool deleted = false;
  std::optional<GitTag> git;
  std::optional<int64_t> replaced_ms;
  std::optional<std::string> replaced_by;

  FileVersion to_file_version() const;
  friend bool operator==(const VersionRow&, const VersionRow&) = default;
};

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
  [[nodiscard]] static DbResult<State> open(const std::filesystem::path& path);
  // Opens a database that exists already, as `open` does, but never creates
  // the file or its folders: a missing file is an error (SQLITE_CANTOPEN).
  // For readers that must not leave a database behind for a folder that
  // never ran.
  [[nodiscard]] static DbResult<State> open_existing(const std::filesystem::path& path);

  // Brackets a batch of operations in one immediate transaction. A commit
  // that fails rolls the batch back, so no write lock outlives the error.
  [[nodiscard]] DbResult<void> begin();
  [[nodiscard]] DbResult<void> commit();
  // Drops the open batch, if any, after a failure inside it.
  [[nodiscard]] DbResult<void> rollback();

  // Drops everything tied to the vault (cursors, inbox, gc_seen, files);
  // history, settings, status, log and git heads stay.
  [[nodiscard]] DbResult<void> forget_vault();

  // ---- files: what this device last knew of each path ----

  // A locally captured file. Stays uploaded only when content and liveness
  // are unchanged.
  [[nodiscard]] DbResult<void> put(std::string_view path, int64_t size, int64_t modified_ns,
                                   const Hash& hash, const Origin& origin);
  // A received version now on disk here: it is in the vault already.
  [[nodiscard]] DbResult<void> applied(std::string_view path, int64_t size, int64_t modified_ns,
                                       const Hash& hash, const Origin& origin);
  // A received deletion applied here; an existing row keeps its path, size,
  // time and hash.
  [[nodiscard]] DbResult<void> applied_delete(std::string_view path, const Origin& origin);
  // A placeholder for a path without a row, whose impossible modification
  // time makes the next comparison with the disk capture the file.
  [[nodiscard]] DbResult<void> awaiting_capture(std::string_view path, const Origin& origin);
  // A local deletion; true when a live row changed.
  [[nodiscard]] DbResult<bool> remove(std::string_view path, const Origin& origin);
  // Confirms an upload of exactly the row's current state; no hash means the
  // upload was a deletion.
  [[nodiscard]] DbResult<void> mark_uploaded(std::string_view path, const std::optional<Hash>& hash,
                                             const VersionVector& vv);
  [[nodiscard]] DbResult<void> clear_uploaded(std::string_view path);
  // Folds a vector into the row's; a change makes the row not uploaded.
  [[nodiscard]] DbResult<void> merge_vv(std::string_view path, const VersionVector& vv);

  [[nodiscard]] DbResult<std::optional<Record>> get(std::string_view path);
  // The path in the form it is stored in.
  [[nodiscard]] DbResult<std::optional<std::string>> stored_path(std::string_view path);
  // Live rows at or under a folder ("" for the whole root), by stored path.
  [[nodiscard]] DbResult<std::map<std::string, FileStamp>> live_under(std::string_view folder);
  // The same, held compactly, for looking over many paths.
  [[nodiscard]] DbResult<LiveRows> live_rows_under(std::string_view folder);
  // Live rows with this content.
  [[nodiscard]] DbResult<std::vector<std::pair<std::string, FileStamp>>> with_hash(
      const Hash& hash);
  // (path, deleted) of every row not uploaded, in no defined order.
  [[nodiscard]] DbResult<std::vector<std::pair<std::string, bool>>> not_uploaded();
  // Live paths containing " (conflict ".
  [[nodiscard]] DbResult<std::vector<std::string>> conflict_copies();
  // All live rows, and the live rows not yet uploaded.
  [[nodiscard]] DbResult<Totals> totals();
  [[nodiscard]] DbResult<Totals> backlog();

  // ---- inbox: received versions waiting to be applied ----

  // Queues a version unless an equal or newer one of the same path is
  // queued; queued versions it dominates go.
  [[nodiscard]] DbResult<void> inbox_add(std::string_view device, const FileVersion& version);
  // Rows due at `now`, in queue order, at most `limit`. Rows whose version
  // does not read are removed on the way.
  [[nodiscard]] DbResult<std::vector<Incoming>> inbox_ready(int64_t now, uint64_t limit);
  [[nodiscard]] DbResult<void> inbox_retry(int64_t id, int64_t not_before_ms);
  [[nodiscard]] DbResult<void> inbox_hold(int64_t id, int64_t not_before_ms,
                                          std::string_view reason);
  [[nodiscard]] DbResult<void> inbox_done(int64_t id);
  [[nodiscard]] DbResult<std::optional<int64_t>> inbox_next_due();
  // Makes the held rows at or under a folder ("" for all) due at once.
  [[nodiscard]] DbResult<void> inbox_wake_under(std::string_view folder);
  [[nodiscard]] DbResult<bool> inbox_any(std::string_view path);
  // Whether a row that is not held is queued for the path.
  [[nodiscard]] DbResult<bool> inbox_has(std::string_view path);
  [[nodiscard]] DbResult<uint64_t> inbox_len();
  // (path, reason) of the held rows, in no defined order.
  [[nodiscard]] DbResult<std::vector<std::pair<std::string, std::string>>> inbox_held();

  // ---- cursors: how far other devices' records were read ----

  // 0 when nothing was read.
  [[nodiscard]] DbResult<int64_t> cursor(std::string_view kind, std::string_view device);
  [[nodiscard]] DbResult<void> set_cursor(std::string_view kind, std::string_view device,
                                          int64_t seq);
  // Whether some journal was read at all.
  [[nodiscard]] DbResult<bool> has_versions();

  // ---- git heads ----

  [[nodiscard]] DbResult<std::map<std::string, LocalHead>> repos_here();
  [[nodiscard]] DbResult<void> set_repo_here(std::string_view repo,
                                             const std::optional<std::string>& branch,
                                             std::string_view head);
  [[nodiscard]] DbResult<void> forget_repo_here(std::string_view repo);
  // (device, head) in no defined order.
  [[nodiscard]] DbResult<std::vector<std::pair<std::string, RepoHead>>> repos_there();
  // Replaces the stored head only with one announced at the same time or
  // later.
  [[nodiscard]] DbResult<void> set_repo_there(std::string_view device, const RepoHead& head);

  // ---- version history ----

  // Records a version (once per path and vector) and marks which versions
  // supersede which; `superseded` says it is known to be replaced.
  [[nodiscard]] DbResult<void> version_seen(const FileVersion& version,
                                            const std::optional<Superseded>& superseded);
  // Newest first.
  [[nodiscard]] DbResult<std::vector<VersionRow>> versions_of(std::string_view path);
  // Paths with a live version superseded at or after `since`, newest change
  // first, at most `limit`: each path's newest row and its number of rows.
  [[nodiscard]] DbResult<std::vector<std::pair<VersionRow, uint64_t>>> recently_changed(
      int64_t since, uint64_t limit);
  // Drops rows superseded before the cutoff and deletions recorded before
  // it; returns how many went.
  [[nodiscard]] DbResult<uint64_t> prune_versions(int64_t cutoff);
  // The merge base of two versions of the path: the one greatest non-deleted
  // version that both have seen, if there is exactly one.
  [[nodiscard]] DbResult<std::optional<VersionRow>> common_base(std::string_view path,
                                                                const VersionVector& a,
                                                                const VersionVector& b);

  // Key-value settings and markers.
  [[nodiscard]] DbResult<std::optional<std::string>> meta(std::string_view key);
  [[nodiscard]] DbResult<void> set_meta(std::string_view key, std::string_view value);
  [[nodiscard]] DbResult<void> delete_meta(std::string_view key);

  // Values shown by the user interface.
  [[nodiscard]] DbResult<std::map<std::string, std::string>> status();
  [[nodiscard]] DbResult<void> set_status(std::string_view key, std::string_view value);

  // Appends to the activity log, which trims itself to its newest 2000 to
  // 2099 rows.
  [[nodiscard]] DbResult<void> log(std::string_view kind, std::string_view path,
                                   std::string_view detail);
  // The newest rows first, at most `limit`.
  [[nodiscard]] DbResult<std::vector<LogLine>> recent(uint64_t limit);

  // When this device first saw each condemned pack.
  [[nodiscard]] DbResult<std::map<std::string, int64_t>> gc_seen();
  // Replaces the whole table in one transaction of its own; on failure the
  // table keeps its previous rows. Not to be called inside begin/commit.
  [[nodiscard]] DbResult<void> set_gc_seen(const std::map<std::string, int64_t>& seen);

 private:
  explicit State(std::unique_ptr<sql::Connection> db) : db_(std::move(db)) {}
  [[nodiscard]] static DbResult<State> open_with(const std::filesystem::path& path, int flags);
  [[nodiscard]] static DbResult<State> open_once(const std::string& name, int flags);
  [[nodiscard]] static DbResult<State> init(std::unique_ptr<sql::Connection> db);
  [[nodiscard]] DbResult<void> upsert_file(std::string_view path, int64_t size, int64_t modified_ns,
                                           const Hash& hash, const Origin& origin, bool applied);
  [[nodiscard]] DbResult<void> mark_replaced(std::string_view path, const std::string& vv,
                                             int64_t ms, std::string_view by);

  std::unique_ptr<sql::Connection> db_;
};

}  // namespace fernhold::engine
