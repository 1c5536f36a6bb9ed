// Capture of settled files: each due path is looked at, read once through
// the careful reader into a stage that hashes it, given a new version when
// its content changed, handed to the vault writer and recorded.

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <thread>

#include "engine/engine.h"
#include "engine/paths.h"
#include "engine/stage.h"
#include "platform/paths.h"
#include "platform/thread.h"
#include "store/vv.h"

namespace fernhold::engine {
namespace {

// A pass hands out at most this many paths...
constexpr size_t kCaptureLimit = 4096;
// ...and takes no further path once this has passed since it began, so that
// the write lock is held only briefly.
constexpr std::chrono::milliseconds kCaptureBudget{250};
// Between two passes that run out of time the write lock is left free this
// long: other connections try for it every millisecond while they wait.
constexpr std::chrono::milliseconds kLockBreather{5};
// A failed read is tried this many times in all.
constexpr uint32_t kReadTries = 5;
// How long a path waits when the writer cannot take content without waiting.
constexpr std::chrono::seconds kWriterBusyWait{1};
// How often a hand-over that waits looks at the run's stop flag.
constexpr std::chrono::milliseconds kStopRelayCheck{20};

constexpr std::string_view kUnclassified = "it could not be looked at";
constexpr std::string_view kGitWorking = "git is working in this repository";
constexpr std::string_view kIncoming = "a change from another device is being applied";
constexpr std::string_view kChangedWhileRead = "it changed while being read";
constexpr std::string_view kNeededElsewhere = "another program needed it";
constexpr std::string_view kHeldElsewhere = "another program holds it exclusively";
constexpr std::string_view kOnlineOnly =
    "online-only in another sync app; reading it would download it";

// The pass's immediate write transaction. It is let go around a hand-over
// that may wait for the upload thread, so that no write lock is held while
// the vault is slow.
class PassTransaction {
 public:
  explicit PassTransaction(State& state) : state_(state) { open(); }
  ~PassTransaction() { close(); }
  PassTransaction(const PassTransaction&) = delete;
  PassTransaction& operator=(const PassTransaction&) = delete;

  // A busy database leaves the pass without a transaction: each write then
  // commits on its own.
  void open() { open_ = state_.begin().has_value(); }
  // A failed commit is rolled back; the paths are captured again when next
  // reported.
  void close() {
    if (open_) (void)state_.commit();
    open_ = false;
  }

 private:
  State& state_;
  bool open_ = false;
};

enum class HandOver {
  Taken,  // the writer has the version
  Busy,   // it could not take it without waiting: try again later
};

// Whether content of `size` bytes must wait for a later pass: the writer
// cannot take it without waiting for the upload thread, and that wait would
// last: its queue is full, or its last attempt failed.
bool writer_busy(const Engine& e, uint64_t size) {
  return !e.writer->can_take(size) && (e.writer->queue_full() || e.uploads_failing);
}

// While a hand-over waits for the upload thread, the run's stop flag stops
// the writer, which ends the wait: a vault that stops answering meanwhile
// would otherwise hold the loop, and the stop, for as long as it lasts.
class StopRelay {
 public:
  StopRelay(std::shared_ptr<util::StopSignal> stop, store::Writer::StopHandle writer) {
    if (!stop) return;
    thread_ =
        platform::start_thread("handover-stop", [this, stop, writer] { relay(*stop, writer); });
  }
  ~StopRelay() {
    done_.stop();
    if (thread_.joinable()) thread_.join();
  }
  StopRelay(const StopRelay&) = delete;
  StopRelay& operator=(const StopRelay&) = delete;

 private:
  void relay(const util::StopSignal& stop, const store::Writer::StopHandle& writer) {
    while (!done_.wait_for(kStopRelayCheck)) {
      if (stop.stopped()) {
        writer.stop();
        return;
      }
    }
  }

  util::StopSignal done_;
  std::thread thread_;
};

// The one place where captured content goes to the vault writer. Content
// whose packs all find room in the writer's queue is handed over at once.
// Content of more packs than there is room for waits while the upload thread
// stores some, so it goes only while the writer is keeping up; the pass's
// transaction is closed meanwhile and the run's stop ends the wait. Otherwise
// the version stays with the caller.
store::Result<HandOver> hand_over(Engine& e, Stage stage, const store::writer::Meta& meta,
                                  PassTransaction& tx) {
  store::Writer& writer = *e.writer;
  if (writer.can_take(meta.size)) {
    if (auto r = std::move(stage).upload(writer, meta); !r) return std::unexpected(r.error());
    return HandOver::Taken;
  }
  if (writer_busy(e, meta.size)) return HandOver::Busy;
  tx.close();
  store::Result<void> r;
  {
    StopRelay relay(e.stop_flag, writer.stop_handle());
    r = std::move(stage).upload(writer, meta);
  }
  tx.open();
  if (!r) return std::unexpected(r.error());
  return HandOver::Taken;
}

// Whether the path's stored row is under another spelling of the name that
// the disk now uses: a rename in letter case only. The old spelling's
// deletion is queued and the row takes a bumped vector. Only where file
// systems identify names ignoring case.
[[maybe_unused]] bool renamed_in_case(Engine& e, const Due& due, const Record& stored) {
  auto form = e.state.stored_path(due.path);
  if (!form || !*form || **form == due.path) return false;
  auto disk = disk_case(e.root, due.path);
  if (!disk || *disk != due.path) return false;
  Origin origin = e.new_origin(stored.origin.vv);
  if (e.writer) e.writer->remove(**form, origin.vv, origin.at_ms);
  if (auto merged = e.state.merge_vv(due.path, origin.vv); !merged) {
    e.report(Activity::Error{due.path, merged.error().message()});
    return false;
  }
  return true;
}

// The blob ids of the head commit's tree in a work tree, listed once per
// head; none when git cannot list it.
const std::map<std::string, std::string>* head_tree(Engine& e, const std::string& repo,
                                                    const std::string& head) {
  if (auto it = e.git_trees.find(repo); it != e.git_trees.end() && it->second.head == head) {
    return &it->second.blobs;
  }
  auto listed = git::tree(e.abs(repo), head);
  if (!listed) return nullptr;
  Engine::GitTree& entry = e.git_trees[repo];
  entry.head = head;
  entry.blobs = std::move(*listed);
  return &entry.blobs;
}

// The git head a new version of the path is made on, with the committed
// blob when the content is that blob (known only for content in memory).
std::optional<GitTag> git_tag(Engine& e, const std::string& path, const Stage& stage) {
  std::optional<std::string> repo = e.repo_of(path);
  if (!repo) return std::nullopt;
  std::optional<git::GitState> st = e.git_state(*repo);
  if (!st || !st->head) return std::nullopt;
  GitTag tag{*repo, st->branch, *st->head, std::nullopt};
  if (std::optional<util::ByteView> content = stage.in_memory()) {
    if (const auto* blobs = head_tree(e, *repo, *st->head)) {
      const std::string in_repo = repo->empty() ? path : path.substr(repo->size() + 1);
      if (auto it = blobs->find(in_repo);
          it != blobs->end() && git::same_blob(*content, it->second)) {
        tag.blob = it->second;
      }
    }
  }
  return tag;
}

bool git_is_working(Engine& e, const std::string& project) {
  if (!e.project_roots.contains(project)) return false;
  std::error_code ec;
  return std::filesystem::exists(
      std::filesystem::status(e.abs(project) / ".git" / "index.lock", ec));
}

// Takes one due path: see what it is, read it if it may have changed, and
// record what it holds.
void capture_path(Engine& e, PassTransaction& tx, const Due& due) {
  const std::string& path = due.path;
  const std::filesystem::path abs = e.abs(path);
  std::optional<Record> stored;
  if (auto row = e.state.get(path); row) stored = std::move(*row);

  auto cls = e.classifier.classify(abs);
  if (!cls) {
    e.report(Activity::Error{path, cls.error().message()});
    e.defer(due, kUnclassified);
    return;
  }
  const auto* file = std::get_if<devfilter::Class::File>(&cls->value);
  if (!file) {
    // Gone, excluded now, or a directory.
    if (stored) {
      e.forget(path);
    } else {
      e.report(Activity::ShortLived{path});
    }
    return;
  }
  const uint64_t classified_size = file->size;
  const int64_t classified_ns = to_ns(file->mtime.sec, file->mtime.nsec);

  if (git_is_working(e, due.project)) {
    e.defer(due, kGitWorking);
    return;
  }
  if (e.writer) {
    // A change from another device waits for this very path: it goes first.
    auto incoming = e.state.inbox_has(path);
    if (incoming && *incoming) {
      e.defer(due, kIncoming);
      return;
    }
  }

  const bool is_new = !stored || stored->deleted;
  bool case_change = false;
  if constexpr (platform::paths_ignore_case) {
    if (!is_new) case_change = renamed_in_case(e, due, *stored);
  }

  if (e.in_sync(path, classified_size, classified_ns)) return;

  // A new file the watcher reported waits a while from its first change:
  // editors and tools often write a file, then replace or remove it.
  const util::Millis wait = e.settler.settings().new_file_wait;
  if (is_new && !e.own_copies.contains(path) && due.seen && e.now() < *due.seen + wait) {
    e.settler.hold(due, *due.seen + wait);
    return;
  }
  // Reading is worth it only when the writer can take the content.
  if (e.writer && writer_busy(e, classified_size)) {
    e.settler.hold(due, e.now() + kWriterBusyWait);
    return;
  }

  auto stage = Stage::create(e.writer.has_value(), classified_size, e.staging);
  if (!stage) {
    e.report(Activity::Error{path, fmt::format("staging: {}", stage.error().message())});
    return;
  }
  auto outcome = e.read_file(abs, *stage);
  if (!outcome) {
    if (outcome.error().not_found()) {
      e.forget(path);
      return;
    }
    const bool again = due.attempts + 1 < kReadTries;
    std::string message = outcome.error().to_string();
    if (!again) message = fmt::format("{}; giving up until it changes again", message);
    e.report(Activity::Error{path, std::move(message)});
    if (again) e.settler.retry(due, e.now());
    return;
  }
  const auto* read = std::get_if<gentle::Outcome::Complete>(&outcome->value);
  if (!read) {
    if (outcome->is<gentle::Outcome::Changed>()) {
      e.defer(due, kChangedWhileRead);
    } else if (outcome->is<gentle::Outcome::Yielded>()) {
      e.defer(due, kNeededElsewhere);
    } else if (outcome->is<gentle::Outcome::Locked>()) {
      e.defer(due, kHeldElsewhere);
    } else if (outcome->is<gentle::Outcome::Dataless>()) {
      // Content kept elsewhere stays there: the path is not handed back.
      e.report(Activity::Skipped{path, std::string(kOnlineOnly)});
    }
    return;
  }
  const uint64_t size = read->len;
  const Hash hash = stage->digest();
  const int64_t modified_ns = read->modified.ns();

  std::optional<Record> row;
  if (auto again = e.state.get(path); again) row = std::move(*again);

  // Content equal to the live row's is no new version: only the size and
  // time are recorded again, under the row's own origin.
  bool new_version = true;
  bool already = false;
  Origin origin;
  if (row && !row->deleted && row->hash == hash) {
    already = e.uploaded(path, *row);
    if (!case_change) {
      origin = row->origin;
      new_version = false;
    }
  }
  if (new_version) {
    origin = e.new_origin(row ? row->origin.vv : store::VersionVector{});
    origin.git = git_tag(e, path, *stage);
  }

  if (!already && e.writer) {
    const store::writer::Meta meta{path,         size,      modified_ns, hash,
                                   origin.at_ms, origin.vv, origin.git};
    auto handed = hand_over(e, std::move(*stage), meta, tx);
    if (!handed) {
      e.report(Activity::Error{path, fmt::format("upload: {}", handed.error().to_string())});
      return;
    }
    if (*handed == HandOver::Busy) {
      e.settler.hold(due, e.now() + kWriterBusyWait);
      return;
    }
    e.in_flight[path] = origin.vv;
  }

  if (auto put = e.state.put(path, static_cast<int64_t>(size), modified_ns, hash, origin); !put) {
    e.report(Activity::Error{path, put.error().message()});
    return;
  }
  if (e.inbox_len != 0) {
    // Versions of this path held back for the local edit may go now.
    e.reported_ok(e.state.inbox_wake_under(path), "waking held versions", path);
    e.inbox_due = 0;
  }
  e.own_copies.erase(path);
  if (new_version) e.report(Activity::Captured{path, size});
}

}  // namespace

void Engine::capture_due() {
  const Instant started = now();
  Poll poll = settler.poll(started, kCaptureLimit);
  for (std::string& project : poll.cooled)
    report(Activity::Cooled{std::move(project)});
  if (poll.due.empty()) return;

  size_t taken = 0;
  {
    PassTransaction tx(state);
    git_states.clear();
    while (taken < poll.due.size()) {
      capture_path(*this, tx, poll.due[taken++]);
      if (since(now(), started) > kCaptureBudget) break;
    }
  }
  // Out of time: the rest is due again in the next pass, after a breath in
  // which the other connections waiting for the write lock get it.
  const Instant after = now() + kLockBreather;
  for (size_t i = taken; i < poll.due.size(); ++i)
    settler.found(poll.due[i].path, poll.due[i].project, after);
}

void Engine::defer(const Due& due, std::string_view reason) {
  report(Activity::Deferred{due.path, std::string(reason)});
  settler.retry(due, now());
}

void Engine::forget(std::string_view path) {
  store::VersionVector base;
  if (auto row = state.get(path); row && *row) base = (*row)->origin.vv;
  Origin origin = new_origin(std::move(base));
  auto changed = state.remove(path, origin);
  if (!changed) {
    report(Activity::Error{std::string(path), changed.error().message()});
    return;
  }
  if (!*changed) return;
  if (writer) writer->remove(path, origin.vv, origin.at_ms);
  report(Activity::Deleted{std::string(path)});
}

Origin Engine::new_origin(store::VersionVector base) const {
  const int64_t at = std::max<int64_t>(now_ms(), 0);
  return Origin{store::vv::bump(base, author, at), author, at, std::nullopt};
}

bool Engine::uploaded(std::string_view path, const Record& row) const {
  if (row.uploaded) return true;
  auto it = in_flight.find(path);
  return it != in_flight.end() && it->second == row.origin.vv;
}

}  // namespace fernhold::engine
