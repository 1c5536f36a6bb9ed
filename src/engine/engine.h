#pragma once

// The engine of one synced folder. `run` opens it on the runner's thread,
// starts the folder's watcher, connects to the vault, looks over the whole
// folder once and then loops until the stop signal is raised or the watcher
// ends. Each pass of the loop runs, in this order: pending rescans, applying
// received versions, capturing settled files, pumping uploads, polling the
// other devices when due, housekeeping, and writing the status; then it
// waits for file-system changes, at most until the settler's next wake-up
// and never longer than 250 ms.
//
// Contract:
// - The engine lives on one thread and is never shared; it holds no lock.
//   Its watcher's delivery thread, the writer's upload thread and the
//   maintenance thread talk to it only through channels and the writer's
//   own calls.
// - Nothing fails the run for one path or one step: problems are reported
//   as activities (a log row, then the callback) and the loop goes on. Only
//   a failed start and a watcher that ended end the run with an error.
// - A stop takes effect after at most one pass and one wait, then uploads
//   are finished (up to `finish_wait`) and the final status is written with
//   heartbeat "0".

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "devfilter/classifier.h"
#include "engine/activity.h"
#include "engine/applied.h"
#include "engine/chunk_map.h"
#include "engine/config.h"
#include "engine/git/git.h"
#include "engine/maintain/maintain.h"
#include "engine/settle.h"
#include "engine/state/state.h"
#include "engine/writeout.h"
#include "platform/file_lock.h"
#include "platform/watch.h"
#include "store/restore.h"
#include "store/writer.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/string_hash.h"

namespace fernhold::engine {

using platform::Change;

// Called on the engine's thread with each activity, after its log row.
using OnActivity = std::function<void(const Activity&)>;

// The loop never waits longer than this for changes...
inline constexpr std::chrono::nanoseconds kMaxWait = std::chrono::milliseconds(250);
// ...and takes at most this many more without waiting once one arrived.
inline constexpr size_t kDrainMax = 10'000;

// How long the loop may wait for changes: until the settler's next wake-up
// (not at all when it has passed), never longer than `kMaxWait`.
std::chrono::nanoseconds loop_wait(Instant now, std::optional<Instant> wakeup);

// The five status values compared between writes.
struct StatusValues {
  std::string root;
  std::string pending;
  std::string upload_queue;
  std::string inbox;
  std::string hot;
  friend bool operator==(const StatusValues&, const StatusValues&) = default;
};

// The members are the engine's working record: every step of a pass reads
// and writes the ones it needs. Only the engine's own thread touches them.
class Engine {
 public:
  // Opens the folder's state database (forgetting what belonged to another
  // vault), empties the staging directory and counts the inbox. Reports
  // nothing; on failure the callback is dropped uncalled.
  [[nodiscard]] static util::Result<Engine> open(Config config, OnActivity on_activity);

  Engine(Engine&&) = default;
  Engine& operator=(Engine&&) = delete;

  // `root` joined with a relative path.
  std::filesystem::path abs(std::string_view rel) const;
  // The relative path of an absolute one; none outside `root`.
  std::optional<std::string> rel(const std::filesystem::path& path) const;

  // The monotonic and wall clocks.
  Instant now() const { return clock->steady(); }
  int64_t now_ms() const { return clock->now_ms(); }

  // ---- start and stop ----

  // Connects to the vault when the folder has a link; only a writer that
  // cannot start is an error.
  [[nodiscard]] util::Result<void> start_remote();
  // Hands every row not confirmed uploaded to the writer again.
  void resend_unuploaded();
  // Stops the maintenance thread and finishes the writer within
  // `finish_wait`.
  void finish_uploads();

  // ---- one pass of the loop, in order ----

  void pass(const platform::Watcher& watcher);
  void run_rescans();
  void apply_inbox();
  void capture_due();
  void pump_uploads();
  void poll_if_due();
  void maintain();
  // Rewrites the status keys at most once a second while they change and at
  // least every 15 s while they do not; the final write marks the engine
  // stopped with heartbeat "0".
  void write_status(bool final);

  // ---- changes ----

  // Looks over `dir` and hands over what differs from the state database:
  // as watched changes, or as found paths that are due at once.
  void scan(const std::filesystem::path& dir, bool as_changes);
  // Removes from the folders (relative paths) the temporary files that a
  // writer of ours left when it was killed, once per folder and run.
  void sweep(const std::set<std::string>& folders);
  // Routes one change from the watcher.
  void on_change(Change change);
  // A watched change of a relative path: it becomes pending in the settler.
  void changed(std::string_view path, Instant at);
  // The same for every live stored file at or under the path.
  void changed_under(std::string_view path, Instant at);
  // The project a relative path belongs to: the nearest enclosing project
  // root, else the folder root when it is one, else the path's first
  // component (the root project for a file directly in the folder).
  std::string project_of(std::string_view path) const;
  // Whether the file on disk needs no capture: its stored row is live, of
  // the same size and time, and uploaded, in flight, or without a vault.
  bool in_sync(std::string_view path, uint64_t size, int64_t modified_ns);
  // Whether the file at `at` is still as the apply step wrote it to `path`
  // a few seconds ago at most: the watcher's reports of that write need no
  // routing, since its stored row says the same. A file found otherwise is
  // forgotten, so that putting it back as it was is routed too.
  bool written_here(std::string_view path, const std::filesystem::path& at);
  void remember_written(const std::string& path, uint64_t size, int64_t modified_ns);
  // Covers the directories the watcher could not watch with rescans, and
  // says once how to raise the system's limit.
  void cover_unwatched(const platform::Watcher& watcher);

  // ---- capture ----

  // Reports why a due path waits, and gives it back to be retried after a
  // delay that doubles with its attempts.
  void defer(const Due& due, std::string_view reason);
  // Records that the path no longer holds a file that syncs, and queues the
  // deletion for the vault.
  void forget(std::string_view path);
  // The origin of a version made here now: this device's counter bumped at
  // least to the wall clock.
  Origin new_origin(store::VersionVector base) const;
  // Whether the row's version is confirmed uploaded or in the writer's hands.
  bool uploaded(std::string_view path, const Record& row) const;

  // ---- the vault ----

  // Reads the other devices' new journal segments into the version history,
  // the inbox and their git heads; without a vault it only notes the time.
  void poll_now();
  // Takes in the device's index segments that are new since the last read,
  // telling the writer which chunks they hold unless a complete read will.
  store::Result<void> sync_index_of(const store::Repo& repo, std::string_view device,
                                    bool tell_writer = true);
  // Rebuilds the chunk map from every device's index and gives the writer a
  // fresh view with a fresh listing of condemned packs.
  void read_index_afresh();
  // How much of the vault's index a read took in.
  enum class IndexRead { Whole, Damaged, Failed };
  // Takes in every device's index segments that are new since the last
  // read, its own included. A device whose index is damaged is reported and
  // passed over (Damaged); a vault that could not be read is reported and
  // ends the read (Failed).
  IndexRead read_new_index(bool tell_writer = true);
  // Fills the version history from the vault's catalogue, once per state
  // database.
  void backfill_history();
  // A device's name; the first 8 characters of its id when it has none.
  std::string name_of(std::string_view device) const;

  // Applies the writer's reports: confirmed, failed and refused uploads.
  void record_uploads(std::vector<store::writer::Event> events);
  // Queues the stored state of one path for upload again.
  void resend(std::string_view path);

  // ---- applying received versions ----
  // Paths are relative; the target of a version is `root` joined with its
  // path. Nothing is written through a symbolic link.

  // Why a version recorded in a git work tree must wait, if it must.
  std::optional<Applied::Held> git_hold(const FileVersion& version);
  // After a version was applied: when the stored version ended up newer
  // than the received one, it is queued for upload again.
  void collapse(std::string_view path, const VersionVector& incoming);
  // Decides what a received version, newer than or concurrent with the
  // local record (`order` 2 or 3), does to the local file. `seen` is the
  // target as found just before.
  ApplyResult apply_newer(const FileVersion& version, const std::optional<Record>& local,
                          store::vv::Order order, Writeout& out);
  // Writes the version's content at `path`, in place of the entry `seen`
  // (`Type::None`: only where nothing has the name). Records nothing.
  ApplyResult put_content(const FileVersion& version, std::string_view path,
                          const platform::Entry& seen, Writeout& out);
  // The same, staged in the pass's batch (`Applied::Staged`): once the batch
  // is flushed, `flush_batch` publishes it, records the version as applied
  // and reports it.
  ApplyResult write_here(const FileVersion& version, const Origin& origin,
                         const platform::Entry& seen, Writeout& out);
  // Writes the version's content as the new file `name`, never in place of
  // an existing one. Records nothing.
  ApplyResult write_copy(const FileVersion& version, std::string_view name, Writeout& out);
  // The spelling under which a path is recorded, renaming names on disk to
  // it where names are identified ignoring case.
  std::string match_case(std::string_view path);
  // Whether the git tag names a blob that the repository holding the path
  // here has.
  bool in_git_here(std::string_view path, const std::optional<GitTag>& git);

  // The version's content in a temporary beside its target: copied from a
  // file here with the same content, else restored from the vault.
  std::expected<Prepared, std::string> prepare_content(const FileVersion& version,
                                                       std::string_view path, Writeout& out);
  // The same copied from a file here, if one holds the content; none when
  // the content must come from the vault.
  std::expected<std::optional<Prepared>, std::string> copy_from_here(const FileVersion& version,
                                                                     std::string_view path,
                                                                     Writeout& out);
  // Adds a written temporary to the pass's batch, first flushing the batch
  // when the file would take the room kept for the fills under way; its
  // index in `out.files`.
  std::expected<size_t, std::string> add_file(platform::TempFile temp, Writeout& out);
  // Begins the pass's immediate transaction; a failure is reported, and
  // the pass's writes then commit each on its own.
  void begin_pass_transaction(Writeout& out);
  // Waits for the fills or the publishing: `wait_for` for as long as the
  // transaction may still be held, then, if that was not enough, `wait`
  // with the transaction ended, so that the other connections to the state
  // database do not wait out their busy timeout behind the vault or the
  // disk. A new transaction begins after it.
  void wait_in_pass(Writeout& out, const std::function<bool(std::chrono::nanoseconds)>& wait_for,
                    const std::function<void()>& wait);
  // Waits for the batch's fills and adds the filled files to the batch in
  // order. One outcome per pending file: `done()` when it is ready to be
  // published.
  std::vector<ApplyResult> stage_fills(std::vector<Pending>& batch, Writeout& out);
  // Gives a prepared file its target's name at once, unless the target no
  // longer is what the decision saw. Its folder's new entry is put on disk
  // by the batch's next flush.
  ApplyResult publish(Prepared prepared, std::string_view path, const platform::Entry& seen,
                      Writeout& out);
  // The same for the file at `index` in `files`, named `name` in its
  // folder. Touches nothing else of the engine: a batch is published on a
  // thread of its own.
  ApplyResult publish_at(platform::FileBatch& files, size_t index, std::string_view name,
                         std::string_view path, const platform::Entry& seen);
  // Records a published version, written with the given size and time, and
  // reports it.
  ApplyResult record_written(const FileVersion& version, const Origin& origin,
                             const platform::FileStatus& written);
  // Hands the batch to a thread of its own, once the batch before it is
  // finished: the thread flushes the batch's files to disk together,
  // publishes them and puts their names on disk (`publish_batch`), while
  // the pass goes on with the next rows. A failed flush publishes nothing
  // and leaves the rows to be retried.
  void flush_batch(Writeout& out);
  void publish_batch(Publishing& job);
  // Waits for the batch being published, then records its versions and
  // settles their inbox rows.
  void finish_publishing(Writeout& out);
  // Whether the rules here exclude the folder a received path would be
  // written in: the nearest of its folders that exists decides. `seen`
  // keeps the verdicts on existing folders for the rest of the pass.
  using FolderVerdicts = std::unordered_map<std::string, bool, util::StringHash, std::equal_to<>>;
  bool excluded_here(std::string_view path, FolderVerdicts& seen);
  // Updates an inbox row by its outcome.
  void settle_row(int64_t row, uint32_t attempts, const std::string& path,
                  const ApplyResult& outcome);

  // ---- git heads ----

  // Announces the heads of the folder's work trees that moved since they
  // were recorded: those git touched every 2 s, all of them every 60 s.
  void check_repos();
  // The journal segment that announced `head` was stored (then the head is
  // recorded) or refused (then it is announced again at a later check).
  void head_settled(const RepoHead& head, bool stored);
  // A work tree's git state, read once until the cache is emptied.
  std::optional<git::GitState> git_state(std::string_view repo);
  // The work tree holding a relative path: the innermost project root
  // above it, else the folder root when it is one.
  std::optional<std::string> repo_of(std::string_view path) const;

  // ---- activities and status ----

  // Writes the activity's log row (a failure is ignored), then calls the
  // callback.
  void report(Activity activity);
  // Reports a failed database step as an error of `path`, its message after
  // `what`; answers whether the step succeeded.
  template <class T>
  bool reported_ok(const DbResult<T>& step, std::string_view what, std::string_view path = "") {
    if (step) return true;
    report_failed(step.error(), what, path);
    return false;
  }
  void report_failed(const DbError& error, std::string_view what, std::string_view path);
  StatusValues status_values() const;

  // ---- the record ----

  std::filesystem::path root;
  std::filesystem::path state_path;
  // Held while the engine lives: one engine at a time on a state database,
  // whichever process it runs in.
  std::optional<platform::FileLock> state_lock;
  State state;
  // "staging" beside the state database.
  std::filesystem::path staging;
  devfilter::Classifier classifier;
  Settler settler;

  util::Millis commit_every;
  util::Millis finish_wait;
  util::Millis poll_every;
  size_t journal_part;
  util::Millis follow_wait;
  util::Millis fetch_every;
  MaintenanceBlock maintenance_block;
  std::shared_ptr<const util::Clock> clock;
  // Outlives the writer, which waits on it between attempts.
  std::shared_ptr<util::Sleeper> sleeper;

  // The vault link until the vault connection takes it.
  std::optional<Upload> upload;
  // This device's id once linked to a vault; the author of local versions.
  std::string author = "local";
  std::string device_name;
  // Set while the engine syncs with a vault.
  store::RepoPtr vault;
  std::optional<store::Writer> writer;
  std::optional<maintain::Maintenance> maintenance;
  // The writer's latest report was a failed attempt: content it cannot take
  // at once waits until an upload succeeds again.
  bool uploads_failing = false;
  // The run's stop flag (none outside `run`): it also ends a hand-over that
  // waits for the upload thread.
  std::shared_ptr<util::StopSignal> stop_flag;
  OnActivity on_activity;

  // Rows in the inbox as last counted, and when the next inbox pass is due
  // (epoch ms; none while the inbox is empty).
  uint64_t inbox_len = 0;
  std::optional<int64_t> inbox_due = 0;

  // The folder's latest local change or received versions.
  Instant last_activity;
  // Files the apply step wrote lately, path -> size, time and when it was
  // written, newer first; the older map is dropped every few seconds.
  struct Written {
    uint64_t size = 0;
    int64_t modified_ns = 0;
    Instant at;
  };
  std::array<std::unordered_map<std::string, Written, util::StringHash, std::equal_to<>>, 2>
      lately_written;
  std::optional<Instant> lately_turned;
  std::optional<Instant> last_poll;
  std::optional<Instant> last_cleanup_check;
  std::optional<Instant> last_git_check;
  std::optional<Instant> last_full_git_check;
  // The last status write attempt that got past the once-a-second check,
  // and the last actual write with the values written then.
  std::optional<Instant> last_status_try;
  struct WrittenStatus {
    Instant at;
    StatusValues values;
  };
  std::optional<WrittenStatus> last_status;
  // This device's own index has new segments to read.
  bool own_index_changed = false;

  // Path -> vector of the version last handed to the writer and not yet
  // confirmed or refused.
  std::map<std::string, store::VersionVector, std::less<>> in_flight;
  // Conflict copies this engine wrote itself.
  std::set<std::string, std::less<>> own_copies;
  // Packs downloaded by the last apply pass, for the next one.
  store::PackCache pack_cache;
  // Folders already cleared of temporaries a killed writer left.
  std::set<std::string, std::less<>> swept;
  // Tests: runs just before a written file takes its target's name.
  std::function<void(std::string_view path)> before_publish;
  // Tests: runs on a file written for `path` just before it joins the batch.
  std::function<void(std::string_view path, const platform::Fd& file)> before_staging;
  // Work tree -> its git state (none when unreadable); emptied at every
  // capture pass and every check of the heads.
  std::map<std::string, std::optional<git::GitState>, std::less<>> git_states;
  // Work tree -> the blob ids of its head commit's tree, kept for the run.
  struct GitTree {
    std::string head;
    std::map<std::string, std::string> blobs;
  };
  std::map<std::string, GitTree, std::less<>> git_trees;
  // Reads the files capture takes.
  ReadFile read_file;
  // Relative paths of the directories holding a ".git" entry ("" for the
  // folder root).
  std::set<std::string, std::less<>> project_roots;
  // Directories to look over at the next pass, a directory before its
  // contents.
  std::set<std::filesystem::path> rescans;
  // Project roots whose git database changed since their state was read.
  std::set<std::string, std::less<>> git_touched;
  // Whether the directories without a watch were reported, and when they
  // were last queued for a rescan.
  bool unwatched_reported = false;
  std::optional<Instant> last_unwatched_rescan;

  // Where the vault's chunks lie.
  ChunkMap chunk_map;
  // Device id -> name, refreshed when an unknown device turns up.
  std::map<std::string, std::string, std::less<>> device_names;
  // Work-tree root -> the hold reason last reported for it.
  std::map<std::string, std::string, std::less<>> held_reported;
  // Work-tree root -> the head last handed to the writer, until the journal
  // segment carrying it is stored (then it is recorded) or refused.
  std::map<std::string, store::RepoHead, std::less<>> heads_in_flight;
  // Chunks that vault cleanup rescued, handed to the writer only while its
  // queue has room.
  std::deque<store::gc::Rescued> repacks;
  size_t repack_next = 0;  // in the first of `repacks`

 private:
  Engine(Config& config, State opened, OnActivity on_activity);

  // One journal segment of another device into the state database, in one
  // transaction.
  DbResult<void> take_segment(std::string_view device, const store::JournalSegment& segment,
                              bool last = true);
  void refresh_device_names();
  // Drains the maintenance thread's notes.
  void take_notes();
  void add_repacks();
};

// Hands `first` and the changes queued behind it (at most `kDrainMax` of
// them) to the engine.
void take_burst(Engine& engine, Change first, platform::ChangeReceiver& changes);

// Runs the folder's engine until `stop` is raised (success) or its watcher
// ends (the error "the watcher stopped; is the folder still there?"). Start-up
// failures are returned as they are: "{} is not a folder", the state
// database's, the watcher's, or the writer's.
[[nodiscard]] util::Result<void> run(Config config, std::shared_ptr<util::StopSignal> stop,
                                     OnActivity on_activity);

}  // namespace fernhold::engine
