#pragma once

// The end of the application: every runner is told to stop, then a waiter
// gives their threads a grace period to finish their engines' last work
// before the process exits. Threads still working at the deadline are cut
// off when the process ends.

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "app/native/runners.h"
#include "util/clock.h"

namespace fernhold::app {

// How long the waiter gives the runner threads, and how often it looks.
inline constexpr std::chrono::seconds kQuitGrace{10};
inline constexpr std::chrono::milliseconds kQuitCheck{100};

// Waits until `all_finished()` holds, checking at once and then after each
// kQuitCheck, or until kQuitGrace has passed on `clock`. True when they
// finished in time.
bool wait_for_runners(const std::function<bool()>& all_finished, const util::Clock& clock,
                      util::Sleeper& sleeper);

// Starts the quit waiter on a thread of its own: it owns `threads`, waits as
// above, calls `exit_app` and then lets go of the threads without joining
// them. Returns at once.
void start_quit_waiter(std::vector<RunnerThread> threads, std::function<void()> exit_app,
                       std::shared_ptr<const util::Clock> clock = util::SystemClock::shared(),
                       std::shared_ptr<util::Sleeper> sleeper = util::RealSleeper::shared());

}  // namespace fernhold::app
