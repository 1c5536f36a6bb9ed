#pragma once

// One runner thread per synced, unpaused folder: it runs the folder's sync
// engine until told to stop and starts it again, after a growing pause,
// whenever it ends with an error.
//
// Threads and locks: every method may be called from any thread. The table
// has one mutex, held for the whole of `start` and briefly by the others;
// callers that also hold the settings mutex take it first. A runner thread
// takes only its own failure slot's mutex. `stop` and `stop_all` return at
// once: the engine's final flush happens on the runner thread afterwards.
// Two engines never run for one folder at once: a new runner for a path
// whose previous thread is still finishing waits for that thread to end
// before it opens anything.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/config.h"
#include "util/clock.h"
#include "util/error.h"

namespace fernhold::app {

// First pause after a failed attempt; it doubles up to kMaxBackoff.
inline constexpr std::chrono::seconds kFirstBackoff{5};
inline constexpr std::chrono::seconds kMaxBackoff{300};
// The pause is slept in steps this long, checking the stop flag before each.
inline constexpr std::chrono::milliseconds kBackoffStep{200};

// A folder's reopened vault connection, as the engine takes it.
using VaultLink = engine::Upload;

// What a runner does on each attempt. Both run on the runner thread.
struct RunnerHooks {
  // Reopens the folder's saved vault link; nullopt when it has none.
  std::function<util::Result<std::optional<VaultLink>>(const std::filesystem::path& folder)>
      open_vault;
  // Runs the folder's engine until `stop` is raised (then success) or it
  // fails.
  std::function<util::Result<void>(const std::filesystem::path& folder,
                                   std::optional<VaultLink> link,
                                   const std::shared_ptr<util::StopSignal>& stop)>
      run_engine;
};

// The text of a runner's last failure; shared with its thread.
class FailureSlot {
 public:
  void set(std::string text);
  std::optional<std::string> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> text_;
};

// The body of a runner thread: attempts until stopped or until the engine
// ends without error, pausing between failed attempts.
void keep_running(const std::filesystem::path& folder,
                  const std::shared_ptr<util::StopSignal>& stop, FailureSlot& failure,
                  const RunnerHooks& hooks, util::Sleeper& sleeper);

// The join handle of a runner thread, shared by the table and its callers.
// Dropping it never blocks and never ends the thread.
class RunnerThread {
 public:
  // Whether the thread's body has returned.
  bool finished() const;
  // Waits at most `timeout` for the body to return; true when it has.
  bool wait_for(std::chrono::milliseconds timeout) const;
  // Waits until the body has returned.
  void wait() const;

 private:
  friend class Runners;
  struct Done {
    mutable std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  struct State {
    ~State();
    std::thread thread;
    std::shared_ptr<Done> done = std::make_shared<Done>();
  };
  explicit RunnerThread(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Runners {
 public:
  explicit Runners(RunnerHooks hooks,
                   std::shared_ptr<util::Sleeper> sleeper = util::RealSleeper::shared());
  Runners(const Runners&) = delete;
  Runners& operator=(const Runners&) = delete;

  // Starts a runner for `folder` unless one is alive; a finished one is
  // replaced. When the system cannot make a thread this throws
  // std::system_error "starting a thread: ...", a fatal error.
  void start(const std::filesystem::path& folder);
  // Removes the folder's runner and tells it to stop; its thread handle, or
  // nullopt when there was none.
  std::optional<RunnerThread> stop(const std::filesystem::path& folder);
  // Whether the folder has a runner whose thread has not ended (also while
  // it pauses between attempts).
  bool is_running(const std::filesystem::path& folder) const;
  // The text of the runner's last failure; nullopt without a runner or a
  // failure.
  std::optional<std::string> failure(const std::filesystem::path& folder) const;
  // Removes every runner, tells each to stop and returns their handles.
  std::vector<RunnerThread> stop_all();

 private:
  struct Runner {
    std::shared_ptr<util::StopSignal> stop;
    std::shared_ptr<RunnerThread::State> thread;
    std::shared_ptr<FailureSlot> failure;
  };

  // Drops the handles of removed runners whose threads have ended.
  void forget_ended();

  const RunnerHooks hooks_;
  const std::shared_ptr<util::Sleeper> sleeper_;
  mutable std::mutex mu_;
  std::map<std::filesystem::path, Runner> table_;
  // Threads of runners already removed, per path, until they have ended: a
  // new runner for the path waits for its predecessor.
  std::map<std::filesystem::path, std::shared_ptr<RunnerThread::State>> stopping_;
};

}  // namespace fernhold::app
