/*
 * Tests the table of runners, one thread per folder, and the retry loop keep_running. A started
 * runner gets its vault link from the first hook and runs the engine in the second; a stop takes
 * the entry out of the table at once and hands back a RunnerThread to wait on. Fake hooks stand in
 * for the engine, and their atomics and the log file show what the threads did. Tests with threads
 * poll with eventually() before they check a result, while the backoff test calls keep_running
 * directly with a sleeper that records its requests.
 */
#include "app/native/runners.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/native/diag.h"
#include "app_home.h"
#include "eventually.h"
#include "platform/thread.h"
#include "testing/temp_dir.h"

namespace fernhold::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fernhold::testing::read_file;

// Returns the log's lines without their time stamps. A stamp such as "2023-11-14 221320Z " is 19
// characters with its space, so each line must be at least that long; text after the last newline
// is left out.
std::vector<std::string> log_lines() {
  std::vector<std::string> lines;
  std::string text = read_file(diag::log_file());
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    // Leave out the stamp.
    lines.push_back(text.substr(start + 19, nl - start - 19));
  }
  return lines;
}

// An engine that runs until stopped and then takes a moment to finish, as a
// real one does with its last uploads. It counts the engines running at
// once, per test.
struct FakeEngine {
  std::atomic<int> started{0};
  std::atomic<int> running{0};
  std::atomic<int> most_at_once{0};
  std::string thread_name;
  std::mutex mu;

  // The second hook captures this, so the FakeEngine must outlive the threads started with it:
  // tests declare it before their Runners and wait on the handles.
  RunnerHooks hooks() {
    return {[](const fs::path&) -> util::Result<std::optional<VaultLink>> { return std::nullopt; },
            [this](const fs::path&, std::optional<VaultLink>,
                   const std::shared_ptr<util::StopSignal>& stop) -> util::Result<void> {
              int now = ++running;
              int most = most_at_once.load();
              // Raises the maximum without a lock. A failed exchange reloads most, so if another
              // thread has stored 2 meanwhile, an engine with now = 2 leaves the loop.
              while (now > most && !most_at_once.compare_exchange_weak(most, now)) {
              }
              {
                std::lock_guard lock(mu);
                thread_name = platform::current_thread_name();
              }
              // Raised after thread_name is set, so a test that has seen started reach 1 can read
              // the name.
              ++started;
              while (!stop->wait_for(50ms)) {
              }
              std::this_thread::sleep_for(2ms);  // the final flush
              // Drops after the flush, so an engine started too early overlaps this one and lifts
              // most_at_once to 2.
              --running;
              return {};
            }};
  }
};

TEST(Runners, StartIsANoOpWhileTheRunnerIsAlive) {
  testing::AppHome home;
  FakeEngine engine;
  Runners runners(engine.hooks());
  const fs::path folder = "/home/someone/projects/website";
  runners.start(folder);
  ASSERT_TRUE(eventually([&] { return engine.started == 1; }));
  runners.start(folder);
  EXPECT_TRUE(runners.is_running(folder));
  EXPECT_EQ(runners.failure(folder), std::nullopt);
  // The trailing slash gives fs::path an extra empty last element, which makes this a different
  // key.
  EXPECT_FALSE(runners.is_running("/home/someone/projects/website/"))
      << "keys are compared as paths";
  {
    std::lock_guard lock(engine.mu);
    EXPECT_EQ(engine.thread_name, "sync /home/someone/projects/website");
  }

  std::optional<RunnerThread> handle = runners.stop(folder);
  ASSERT_TRUE(handle.has_value());
  EXPECT_FALSE(runners.is_running(folder)) << "gone from the table at once";
  ASSERT_TRUE(handle->wait_for(10s));
  EXPECT_EQ(engine.started, 1);
  EXPECT_EQ(runners.stop(folder), std::nullopt);
  std::vector<std::string> lines = log_lines();
  // Two lines show that the second start neither launched nor logged another engine.
  EXPECT_EQ(lines, (std::vector<std::string>{"[/home/someone/projects/website] engine starting",
                                             "[/home/someone/projects/website] engine stopped"}));
}

TEST(Runners, AnEngineThatEndsByItselfLeavesAFinishedRunnerThatStartReplaces) {
  testing::AppHome home;
  std::atomic<int> runs{0};
  RunnerHooks hooks{
      [](const fs::path&) -> util::Result<std::optional<VaultLink>> { return std::nullopt; },
      [&](const fs::path&, std::optional<VaultLink>,
          const std::shared_ptr<util::StopSignal>&) -> util::Result<void> {
        ++runs;
        return {};
      }};
  Runners runners(hooks);
  runners.start("/f");
  // A hook that returns success ends the runner for good; a failure is what leads to another
  // attempt.
  ASSERT_TRUE(eventually([&] { return !runners.is_running("/f"); }));
  EXPECT_EQ(runs, 1);
  runners.start("/f");
  ASSERT_TRUE(eventually([&] { return runs == 2 && !runners.is_running("/f"); }));
  // The second start took the finished runner's place, so the table holds one entry, not two.
  EXPECT_EQ(runners.stop_all().size(), 1u) << "the finished runner stays until removed";
}

TEST(Runners, BackoffDoublesToFiveMinutesInStepsOfTwoHundredMilliseconds) {
  testing::AppHome home;
  util::RecordingSleeper sleeper;
  std::vector<size_t> sleeps_before;  // sleeps recorded when each attempt began
  RunnerHooks hooks{[&](const fs::path&) -> util::Result<std::optional<VaultLink>> {
                      sleeps_before.push_back(sleeper.requests().size());
                      if (sleeps_before.size() == 1) {
                        return util::fail(util::Error("no saved key").context("opening /vault"));
                      }
                      return std::nullopt;
                    },
                    [&](const fs::path&, std::optional<VaultLink>,
                        const std::shared_ptr<util::StopSignal>& stop) -> util::Result<void> {
                      // The link hook adds an entry at the start of each attempt, so the size is
                      // the attempt's number. Stopping inside the tenth leaves nine waits to
                      // measure.
                      if (sleeps_before.size() == 10) stop->stop();
                      return util::fail(util::Error("boom"));
                    }};
  auto stop = std::make_shared<util::StopSignal>();
  FailureSlot failure;
  // Runs on the test's own thread, so the vectors need no lock; it returns because the tenth
  // attempt sets stop.
  keep_running("/f", stop, failure, hooks, sleeper);

  std::vector<size_t> waits;
  for (size_t i = 1; i < sleeps_before.size(); ++i) {
    // The difference is the number of 200 ms steps between two attempts: 5 s gives 25, and
    // doubling 160 s would give 320 s, which the cap cuts to 300 s or 1500 steps.
    waits.push_back(sleeps_before[i] - sleeps_before[i - 1]);
  }
  // 5, 10, 20, 40, 80, 160, 300, 300, 300 seconds.
  EXPECT_EQ(waits, (std::vector<size_t>{25, 50, 100, 200, 400, 800, 1500, 1500, 1500}));
  EXPECT_EQ(sleeper.requests().size(), sleeps_before.back()) << "a stopped runner does not wait";
  for (auto d : sleeper.requests())
    ASSERT_EQ(d, 200ms);
  // The slot holds the latest failure; the first attempt's message has been replaced.
  EXPECT_EQ(failure.get(), "boom");

  std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[0], "[/f] engine starting");
  EXPECT_EQ(lines[1], "[/f] engine stopped: opening /vault: no saved key");
  EXPECT_EQ(lines[2], "[/f] engine starting");
  EXPECT_EQ(lines[3], "[/f] engine stopped: boom");
  EXPECT_EQ(lines[19], "[/f] engine stopped: boom") << "no further line after the stop";
}

TEST(Runners, AStoppedRunnerEndsWhileItWaitsBetweenAttempts) {
  testing::AppHome home;
  RunnerHooks hooks{
      [](const fs::path&) -> util::Result<std::optional<VaultLink>> { return std::nullopt; },
      [](const fs::path&, std::optional<VaultLink>,
         const std::shared_ptr<util::StopSignal>&) -> util::Result<void> {
        return util::fail(util::Error("the watcher stopped; is the folder still there?"));
      }};
  Runners runners(hooks);  // the real sleeper: the stop cuts its wait short
  runners.start("/f");
  ASSERT_TRUE(eventually([&] { return runners.failure("/f").has_value(); }));
  EXPECT_TRUE(runners.is_running("/f")) << "alive while it waits";
  EXPECT_EQ(runners.failure("/f"), "the watcher stopped; is the folder still there?");
  std::optional<RunnerThread> handle = runners.stop("/f");
  ASSERT_TRUE(handle && handle->wait_for(10s));
  EXPECT_EQ(runners.failure("/f"), std::nullopt);
  EXPECT_EQ(log_lines().back(),
            "[/f] engine stopped: the watcher stopped; is the folder still there?");
}

TEST(Runners, StopAllStopsEveryRunner) {
  testing::AppHome home;
  FakeEngine engine;
  Runners runners(engine.hooks());
  EXPECT_TRUE(runners.stop_all().empty());
  runners.start("/a");
  runners.start("/b");
  ASSERT_TRUE(eventually([&] { return engine.started == 2; }));
  std::vector<RunnerThread> handles = runners.stop_all();
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_FALSE(runners.is_running("/a"));
  EXPECT_FALSE(runners.is_running("/b"));
  for (const RunnerThread& h : handles)
    EXPECT_TRUE(h.wait_for(10s));
  // The engine lowers running before it returns, so once the threads have ended the count must be
  // 0.
  EXPECT_EQ(engine.running, 0);
  EXPECT_TRUE(runners.stop_all().empty());
}

TEST(Runners, StopThenStartNeverRunsTwoEnginesForOneFolder) {
  testing::AppHome home;
  FakeEngine engine;
  Runners runners(engine.hooks());
  runners.start("/f");
  for (int i = 0; i < 20; ++i) {
    // Waits until the newest engine really runs, so the stop below meets a live one.
    ASSERT_TRUE(eventually([&] { return engine.started == i + 1; }));
    // Pause and resume at once, while the old engine is still finishing.
    (void)runners.stop("/f");
    runners.start("/f");
    EXPECT_TRUE(runners.is_running("/f"));
  }
  // Stopped again while it waits for its predecessor: still only one.
  (void)runners.stop("/f");
  runners.start("/f");
  (void)runners.stop("/f");
  // start has now been called 23 times: once before the loop, 20 times in it and twice here. The
  // two runners stopped straight away may or may not get as far as an engine, so the count is
  // tested as at least 21.
  runners.start("/f");
  // The last runner's engine starts once the ones before it have ended.
  ASSERT_TRUE(eventually([&] { return engine.started >= 21 && engine.running == 1; }));
  for (const RunnerThread& h : runners.stop_all())
    EXPECT_TRUE(h.wait_for(10s));
  ASSERT_TRUE(eventually([&] { return engine.running == 0; }));
  EXPECT_EQ(engine.most_at_once, 1);
}

}  // namespace
}  // namespace fernhold::app
