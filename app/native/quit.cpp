/*
 * Holds off the exit call until the runner threads finish or the grace period ends. The waiter's
 * detached thread owns what it uses, so the caller may return at once.
 */
#include "app/native/quit.h"

#include <algorithm>

#include "platform/thread.h"

namespace fernhold::app {

bool wait_for_runners(const std::function<bool()>& all_finished, const util::Clock& clock,
                      util::Sleeper& sleeper) {
  const auto deadline = clock.steady() + kQuitGrace;
  // Nothing sets this signal; it is here because sleep takes one.
  util::StopSignal never;
  for (;;) {
    // Asked before the clock, so threads that finish right at the deadline still count.
    if (all_finished()) return true;
    if (clock.steady() >= deadline) return false;
    sleeper.sleep(kQuitCheck, never);
  }
}

void start_quit_waiter(std::vector<RunnerThread> threads, std::function<void()> exit_app,
                       std::shared_ptr<const util::Clock> clock,
                       std::shared_ptr<util::Sleeper> sleeper) {
  platform::start_thread("quit", [threads = std::move(threads), exit_app = std::move(exit_app),
                                  clock = std::move(clock), sleeper = std::move(sleeper)] {
    wait_for_runners(
        [&] { return std::ranges::all_of(threads, [](const auto& t) { return t.finished(); }); },
        *clock, *sleeper);
    exit_app();
  }).detach();
}

}  // namespace fernhold::app
