#include "app/native/quit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "app_home.h"
#include "eventually.h"

namespace fernhold::app {
namespace {
using namespace std::chrono_literals;

TEST(QuitWaiter, LeavesAtTheFirstCheckAfterTheLastThreadEnded) {
  struct Case {
    int finished_at_check;  // the check at which every thread has ended
    int expected_sleeps;
    bool expected_in_time;
  };
  const Case cases[] = {
      {0, 0, true},                             // no threads, or all ended already
      {1, 1, true},                             // ended during the first pause
      {37, 37, true},                           //
      {100, 100, true},                         // the check at the deadline still counts
      {101, 100, false}, {100000, 100, false},  // never ends: cut off after 10 s
  };
  for (const Case& c : cases) {
    auto clock = std::make_shared<util::ManualClock>();
    util::RecordingSleeper sleeper(clock);
    int checks = 0;
    const bool in_time =
        wait_for_runners([&] { return checks++ >= c.finished_at_check; }, *clock, sleeper);
    EXPECT_EQ(in_time, c.expected_in_time) << c.finished_at_check;
    auto slept = sleeper.requests();
    EXPECT_EQ(static_cast<int>(slept.size()), c.expected_sleeps) << c.finished_at_check;
    for (auto d : slept)
      EXPECT_EQ(d, kQuitCheck);
  }
}

// Runners whose engines end some time after being told to stop, with the
// waiter on a real thread and a clock the test moves.
TEST(QuitWaiter, ExitsOnceEveryRunnerHasStoppedWithoutJoiningThem) {
  testing::AppHome home;
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  RunnerHooks hooks{[](const std::filesystem::path&) -> util::Result<std::optional<VaultLink>> {
                      return std::nullopt;
                    },
                    [&](const std::filesystem::path&, std::optional<VaultLink>,
                        const std::shared_ptr<util::StopSignal>& stop) -> util::Result<void> {
                      ++started;
                      while (!stop->wait_for(1ms)) {
                      }
                      // The engine's last work, until the test lets it end.
                      while (!release)
                        std::this_thread::sleep_for(1ms);
                      return {};
                    }};
  Runners runners(hooks);
  runners.start(home.temp() / "a");
  runners.start(home.temp() / "b");
  ASSERT_TRUE(eventually([&] { return started == 2; }));

  // The clock does not move on its own: the waiter keeps checking within
  // its grace until the threads end.
  auto clock = std::make_shared<util::ManualClock>();
  const auto begin = clock->steady();
  auto sleeper = std::make_shared<util::RecordingSleeper>();
  std::promise<void> exited;
  start_quit_waiter(
      runners.stop_all(), [&] { exited.set_value(); }, clock, sleeper);
  auto done = exited.get_future();
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  release = true;
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(clock->steady(), begin);
  EXPECT_FALSE(sleeper->requests().empty());
}

TEST(QuitWaiter, ExitsAtTheDeadlineWhenAThreadHangs) {
  testing::AppHome home;
  auto stuck = std::make_shared<std::atomic<bool>>(true);
  auto started = std::make_shared<std::atomic<int>>(0);
  std::vector<RunnerThread> threads;
  RunnerHooks hooks{
      [](const std::filesystem::path&) -> util::Result<std::optional<VaultLink>> {
        return std::nullopt;
      },
      [stuck, started](const std::filesystem::path&, std::optional<VaultLink>,
                       const std::shared_ptr<util::StopSignal>&) -> util::Result<void> {
        ++*started;
        while (*stuck)
          std::this_thread::sleep_for(1ms);
        return {};
      }};
  {
    Runners runners(hooks);
    runners.start(home.temp() / "a");
    ASSERT_TRUE(eventually([&] { return *started == 1; }));
    auto clock = std::make_shared<util::ManualClock>();
    auto sleeper = std::make_shared<util::RecordingSleeper>(clock);
    std::promise<void> exited;
    threads = runners.stop_all();
    start_quit_waiter(threads, [&] { exited.set_value(); }, clock, sleeper);
    EXPECT_EQ(exited.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sleeper->requests().size(), 100u);
  }
  // Let the engine end and wait for it, so no runner thread still logs while
  // the process tears down its globals.
  *stuck = false;
  for (const RunnerThread& t : threads) t.wait();
}

TEST(QuitWaiter, ASecondQuitFindsNoRunnersAndExitsAtOnce) {
  Runners runners(RunnerHooks{});
  auto clock = std::make_shared<util::ManualClock>();
  auto sleeper = std::make_shared<util::RecordingSleeper>(clock);
  std::promise<void> exited;
  start_quit_waiter(
      runners.stop_all(), [&] { exited.set_value(); }, clock, sleeper);
  EXPECT_EQ(exited.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(sleeper->requests().empty());
}

}  // namespace
}  // namespace fernhold::app
