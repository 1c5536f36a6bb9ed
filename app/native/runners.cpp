/*
 * Keeps one engine at a time running per folder and retries it after failures. Runners::start puts
 * a runner in table_ and starts a thread that waits for the folder's previous thread, then loops
 * in keep_running until the engine ends without error or the stop signal is set. stop and stop_all
 * move runners to stopping_, where a later start finds the thread it must wait for. A thread tells
 * its end through a shared Done, which the RunnerThread handles read.
 */
#include "app/native/runners.h"

#include <fmt/format.h>
#include <fmt/std.h>

#include <algorithm>
#include <system_error>

#include "app/native/diag.h"
#include "platform/thread.h"
#include "util/utf8.h"

namespace fernhold::app {
namespace fs = std::filesystem;

void FailureSlot::set(std::string text) {
  std::lock_guard lock(mu_);
  text_ = std::move(text);
}

std::optional<std::string> FailureSlot::get() const {
  std::lock_guard lock(mu_);
  return text_;
}

void keep_running(const fs::path& folder, const std::shared_ptr<util::StopSignal>& stop,
                  FailureSlot& failure, const RunnerHooks& hooks, util::Sleeper& sleeper) {
  // A runner stopped while it waited for its predecessor ends here, without opening the vault.
  if (stop->stopped()) return;
  const std::string name = util::lossy_utf8(folder.native());
  std::chrono::seconds backoff = kFirstBackoff;
  for (;;) {
    diag::log(fmt::format("[{}] engine starting", name));
    // A vault that does not open counts as a failed attempt like an engine error: logged, kept in
    // the slot and retried after the wait.
    util::Result<void> attempt = [&]() -> util::Result<void> {
      auto link = hooks.open_vault(folder);
      if (!link) return util::fail(std::move(link.error()));
      return hooks.run_engine(folder, std::move(*link), stop);
    }();
    if (attempt) {
      diag::log(fmt::format("[{}] engine stopped", name));
      return;
    }
    std::string text = attempt.error().to_string();
    diag::log(fmt::format("[{}] engine stopped: {}", name, text));
    failure.set(std::move(text));
    // The wait is cut into kBackoffStep pieces, so the stop signal is looked at between them.
    const int64_t steps = backoff / kBackoffStep;
    for (int64_t i = 0; i < steps && !stop->stopped(); ++i) {
      if (sleeper.sleep(kBackoffStep, *stop)) break;
    }
    // Doubles the wait, and halving the cap first keeps the result within it: with a cap of 60 s,
    // 20 s becomes 40 s, and 40 s is cut to 30 s and becomes 60 s.
    backoff = std::min(backoff, kMaxBackoff / 2) * 2;
    if (stop->stopped()) return;
  }
}

RunnerThread::State::~State() {
  // Destroying a std::thread that is still joinable terminates the process, so it is joined or
  // detached below.
  if (!thread.joinable()) return;
  // The last holder lets go: a thread still finishing goes on by itself.
  bool ended;
  {
    std::lock_guard lock(done->mu);
    ended = done->done;
  }
  // Once done is set, the join waits just for the thread's last steps. A thread cannot join
  // itself, so if it drops the last reference it is detached.
  if (ended && thread.get_id() != std::this_thread::get_id()) {
    thread.join();
  } else {
    thread.detach();
  }
}

bool RunnerThread::finished() const {
  std::lock_guard lock(state_->done->mu);
  return state_->done->done;
}

bool RunnerThread::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->done->mu);
  return state_->done->cv.wait_for(lock, timeout, [&] { return state_->done->done; });
}

void RunnerThread::wait() const {
  std::unique_lock lock(state_->done->mu);
  state_->done->cv.wait(lock, [&] { return state_->done->done; });
}

Runners::Runners(RunnerHooks hooks, std::shared_ptr<util::Sleeper> sleeper)
    : hooks_(std::move(hooks)), sleeper_(std::move(sleeper)) {}

void Runners::start(const fs::path& folder) {
  // Held to the end, so two starts for one folder cannot both find it free.
  std::lock_guard lock(mu_);
  std::shared_ptr<RunnerThread::State> previous;
  if (auto it = table_.find(folder); it != table_.end()) {
    if (!RunnerThread(it->second.thread).finished()) return;
    previous = it->second.thread;
  }
  if (auto it = stopping_.find(folder); it != stopping_.end()) {
    // The entry can go afterwards: the new thread holds the old one's state and waits for it, and
    // a later stop records the new thread.
    if (!RunnerThread(it->second).finished()) previous = it->second;
    stopping_.erase(it);
  }

  Runner runner{std::make_shared<util::StopSignal>(), std::make_shared<RunnerThread::State>(),
                std::make_shared<FailureSlot>()};
  // The body holds only what it shares with the table, never the table.
  auto body = [folder, stop = runner.stop, failure = runner.failure, done = runner.thread->done,
               hooks = hooks_, sleeper = sleeper_, previous = std::move(previous)]() mutable {
    // Being a destructor, it also runs when an exception unwinds the body, so waiters are not left
    // hanging.
    struct MarkDone {
      std::shared_ptr<RunnerThread::Done> done;
      ~MarkDone() {
        std::lock_guard lock(done->mu);
        done->done = true;
        done->cv.notify_all();
      }
    } mark{done};
    // One engine per folder: the previous runner's thread may still be
    // finishing its engine's last uploads. Waiting on even when stopped
    // meanwhile keeps the chain: a successor waits for this thread, and this
    // thread for its predecessor.
    if (previous) {
      RunnerThread(std::move(previous)).wait();
    }
    keep_running(folder, stop, *failure, hooks, *sleeper);
  };
  runner.thread->thread =
      platform::start_thread("sync " + util::lossy_utf8(folder.native()), std::move(body));
  table_[folder] = std::move(runner);
}

void Runners::forget_ended() {
  // The caller holds mu_.
  std::erase_if(stopping_, [](const auto& entry) { return RunnerThread(entry.second).finished(); });
}

std::optional<RunnerThread> Runners::stop(const fs::path& folder) {
  Runner runner;
  {
    std::lock_guard lock(mu_);
    auto it = table_.find(folder);
    if (it == table_.end()) return std::nullopt;
    runner = std::move(it->second);
    table_.erase(it);
    forget_ended();
    // Recorded under the same lock as the removal, so no start can come between and miss the
    // thread.
    stopping_[folder] = runner.thread;
  }
  runner.stop->stop();
  return RunnerThread(runner.thread);
}

bool Runners::is_running(const fs::path& folder) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(folder);
  // A runner waiting between attempts counts as running, since its thread has not ended.
  return it != table_.end() && !RunnerThread(it->second.thread).finished();
}

std::optional<std::string> Runners::failure(const fs::path& folder) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(folder);
  if (it == table_.end()) return std::nullopt;
  return it->second.failure->get();
}

std::vector<RunnerThread> Runners::stop_all() {
  std::map<fs::path, Runner> removed;
  {
    std::lock_guard lock(mu_);
    removed.swap(table_);
    forget_ended();
    for (auto& [folder, runner] : removed)
      stopping_[folder] = runner.thread;
  }
  std::vector<RunnerThread> handles;
  for (auto& [folder, runner] : removed) {
    // Setting the signals without waiting lets the threads wind down side by side.
    runner.stop->stop();
    handles.push_back(RunnerThread(runner.thread));
  }
  return handles;
}

}  // namespace fernhold::app
