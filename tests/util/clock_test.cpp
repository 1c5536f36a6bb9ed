/*
 * Pins down the time sources and the two ways of waiting. Real clocks are checked by bracketing: a
 * reading must lie between two taken directly from the system, before and after it. The waiting
 * tests use a StopSignal set from another thread, and a sleeper that moves a manual clock instead
 * of really waiting.
 */
#include "util/clock.h"

#include <gtest/gtest.h>

#include <time.h>

#include <thread>

namespace fernhold::util {
namespace {

TEST(Clock, MillisecondsSinceEpochTruncateAndClampAtZero) {
  using namespace std::chrono;
  EXPECT_EQ(ms_since_epoch(system_clock::time_point(seconds(-5))), 0);
  // One nanosecond short of 2 ms still counts as 1, so the conversion cuts off and does not round.
  EXPECT_EQ(ms_since_epoch(system_clock::time_point(nanoseconds(1'999'999))), 1);
  EXPECT_EQ(ms_since_epoch(system_clock::time_point(seconds(3) + nanoseconds(2'500'000))), 3002);
}

TEST(Clock, NowIsTheSystemClockInMilliseconds) {
  const int64_t before = ms_since_epoch(std::chrono::system_clock::now());
  const int64_t now = now_ms();
  EXPECT_GE(now, before);
  EXPECT_LE(now, ms_since_epoch(std::chrono::system_clock::now()));
  EXPECT_GE(SystemClock::instance().now_ms(), now);
}

// Intervals span a suspend as long as it really lasted. The monotonic clock,
// which stops while the computer sleeps, differs from this one on any
// computer that has slept since it started.
TEST(Clock, SteadyTimeIsTheBootTimeClock) {
  auto boot = [] {
    timespec ts{};
    EXPECT_EQ(::clock_gettime(CLOCK_BOOTTIME, &ts), 0);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto before = boot();
  const auto steady = SystemClock::instance().steady().time_since_epoch();
  const auto after = boot();
  EXPECT_GE(steady, before);
  EXPECT_LE(steady, after);
}

TEST(StopSignal, WakesAWaiterAtOnce) {
  StopSignal stop;
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] { stop.stop(); });
  // True means stopped, not timed out, and it holds whether the other thread signals before or
  // during the wait.
  EXPECT_TRUE(stop.wait_for(std::chrono::hours(1)));
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
  EXPECT_TRUE(stop.stopped());
}

TEST(RecordingSleeper, RecordsAndAdvancesTheClock) {
  auto clock = std::make_shared<ManualClock>(1000);
  RecordingSleeper sleeper(clock);
  StopSignal stop;
  // False means the sleep ran its full length. The two sleeps take the clock from 1000 to 3000 and
  // then to 7000.
  EXPECT_FALSE(sleeper.sleep(Millis(2000), stop));
  EXPECT_FALSE(sleeper.sleep(Millis(4000), stop));
  EXPECT_EQ(clock->now_ms(), 7000);
  EXPECT_EQ(sleeper.requests(), (std::vector<Millis>{Millis(2000), Millis(4000)}));
  stop.stop();
  EXPECT_TRUE(sleeper.sleep(Millis(1), stop));
}

}  // namespace
}  // namespace fernhold::util
