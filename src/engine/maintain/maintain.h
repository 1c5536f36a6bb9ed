#pragma once

// The per-folder maintenance thread: the git follower, and the slow upkeep
// that must not hold up the engine's loop (folding this device's journal,
// pruning the local version history, registering the device again, and, on
// the one device elected for it, cleaning up the vault's packs). It works on
// its own state database connection and the shared vault handle and tells the
// engine about its results only through notes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/git/follow.h"
#include "engine/git/git.h"
#include "engine/maintain/note.h"
#include "engine/state/state.h"
#include "store/gc.h"
#include "store/model.h"
#include "store/repo.h"
#include "util/clock.h"

namespace fernhold::engine::maintain {

// What the thread is given; the thread owns it.
struct Job {
  std::string device_id;
  // Used when registering.
  std::string device_name;
  std::filesystem::path state_path;
  std::filesystem::path root;
  // The follower's re-check period.
  Millis follow_wait{10'000};
  // The least interval between two fetches of one repository.
  Millis fetch_every{120'000};
  // Journal segments after the newest checkpoint needed before a fold.
  uint64_t compact_after = 500;
  // The engine's own period for listing condemned packs; not used here.
  Millis cleanup_check_every{300'000};
  Millis cleanup_every{6 * 3'600'000};
  // Least interval between two compaction attempts.
  Millis compact_every{600'000};
  store::gc::Policy policy;
  store::RepoPtr repo;

  // Time and waiting; tests give their own. Shared, since the thread may
  // outlive whoever started it.
  std::shared_ptr<const util::Clock> clock = util::SystemClock::shared();
  std::shared_ptr<util::Sleeper> sleeper = util::RealSleeper::shared();
  git::Options git;
};

// Whether this device cleans up the vault: it is the device with the smallest
// id among those registered or seen within the last 48 hours.
bool cleans_up(const std::vector<std::pair<std::string, store::DeviceInfo>>& devices,
               std::string_view device, int64_t now_ms);

// The work of the thread between its sleeps.
class Upkeep {
 public:
  static constexpr std::string_view kLastCleanupKey = "gc_last_ms";
  static constexpr std::string_view kHistoryDaysKey = "history_days";
  // The first cleanup of a folder comes this long after it is first due.
  static constexpr Millis kFirstCleanupDelay{600'000};
  static constexpr int64_t kRecentMs = 48 * 3'600'000;

  Upkeep(Job job, State state, NoteSender sender);

  // One pass: the follower, compaction when due, cleanup when due.
  void pass();
  // How long to sleep after a pass.
  Millis sleep_length() const;

  const Job& job() const { return job_; }

 private:
  void compact();
  void cleanup();
  void error(std::string_view context, std::string_view message);
  // Tells a failed local read or write as `error` does; the step goes on.
  template <class T>
  void told(std::string_view context, const DbResult<T>& result) {
    if (!result) error(context, result.error().to_string());
  }

  Job job_;
  State state_;
  NoteSender sender_;
  Follower follower_;
  std::optional<std::chrono::steady_clock::time_point> last_compaction_;
};

// The thread's body: opens the state database (ending at once when it
// cannot), then runs passes until `stop` is raised.
void run(Job job, NoteSender sender, std::shared_ptr<util::StopSignal> stop);

// The engine's handle on the thread.
class Maintenance {
 public:
  // How long `stop` waits for the thread to end.
  static constexpr Millis kStopWait{2'000};

  // Starts the thread "maintenance". When it cannot start, the handle has
  // no thread and no notes ever come.
  static Maintenance start(Job job);

  Maintenance(Maintenance&&) noexcept = default;
  Maintenance& operator=(Maintenance&&) = delete;
  // Stops as `stop` does, unless that was done already.
  ~Maintenance();

  // Notes from the thread, to be drained without waiting.
  NoteReceiver& notes() { return notes_; }
  bool has_thread() const { return thread_.has_value(); }

  // Raises the stop flag, wakes the thread and waits at most about 2 s for
  // it to end. A thread still busy with a step is let go: it finishes the
  // step, sees the flag and ends by itself. The notes channel is closed.
  void stop();

 private:
  Maintenance(NoteReceiver notes, std::shared_ptr<util::StopSignal> stop)
      : notes_(std::move(notes)), stop_(std::move(stop)) {}

  NoteReceiver notes_;
  std::shared_ptr<util::StopSignal> stop_;
  // Raised by the thread when its body has returned.
  std::shared_ptr<util::StopSignal> ended_ = std::make_shared<util::StopSignal>();
  std::optional<std::thread> thread_;  // "maintenance"
};

}  // namespace fernhold::engine::maintain
