#include "engine/settle.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fernhold::engine {
namespace {

using namespace std::chrono_literals;

const Instant T0 = Instant(std::chrono::hours(1000));

std::vector<std::string> paths(const Poll& p) {
  std::vector<std::string> out;
  for (const Due& d : p.due)
    out.push_back(d.path);
  return out;
}

// Makes `project` hot at `at` with `hot_after` distinct changes.
void make_hot(Settler& s, const std::string& project, Instant at) {
  for (uint32_t i = 0; i < s.settings().hot_after; ++i)
    s.changed(fmt::format("{}/f{}", project, i), project, at);
  ASSERT_TRUE(s.is_hot(project));
}

TEST(Settler, TheTwentiethDistinctPathWithinTheWindowMakesAProjectHotOnce) {
  Settler s;
  for (int i = 0; i < 19; ++i)
    EXPECT_FALSE(s.changed(fmt::format("web/{}", i), "web", T0 + i * 100ms)) << i;
  EXPECT_FALSE(s.is_hot("web"));
  EXPECT_TRUE(s.changed("web/19", "web", T0 + 1900ms));
  EXPECT_TRUE(s.is_hot("web"));
  EXPECT_FALSE(s.changed("web/20", "web", T0 + 1950ms));
  EXPECT_FALSE(s.changed("web/0", "web", T0 + 1960ms));
  EXPECT_EQ(s.hot_projects(), std::vector<std::string>{"web"});
  EXPECT_FALSE(s.is_hot("api"));
}

TEST(Settler, HitsOlderThanTheWindowDoNotCount) {
  Settler s;
  for (int i = 0; i < 19; ++i)
    s.changed(fmt::format("web/{}", i), "web", T0);
  // The first 19 are exactly 2 s old: out of the window.
  EXPECT_FALSE(s.changed("web/19", "web", T0 + 2s));
  EXPECT_FALSE(s.is_hot("web"));
}

TEST(Settler, OneFileSavedFiftyTimesIsOneHit) {
  SettleSettings settings;
  settings.hot_after = 2;
  Settler s(settings);
  for (int i = 0; i < 50; ++i)
    EXPECT_FALSE(s.changed("web/a", "web", T0 + i * 10ms));
  EXPECT_EQ(s.pending_count(), 1u);
  EXPECT_TRUE(s.changed("web/b", "web", T0 + 600ms));
}

TEST(Settler, AFileThatKeepsChangingIsNeverDue) {
  Settler s;
  for (int i = 0; i < 20; ++i) {
    const Instant t = T0 + i * 1900ms;
    s.changed("a.txt", "", t);
    EXPECT_TRUE(s.poll(t + 1899ms, 4096).due.empty()) << i;
  }
  Poll p = s.poll(T0 + 19 * 1900ms + 2s, 4096);
  ASSERT_EQ(p.due.size(), 1u);
  EXPECT_EQ(p.due[0], (Due{"a.txt", "", T0, 0}));  // `seen` is the first change
}

TEST(Settler, HotProjectsHoldTheirFilesUntilTheyCoolOrTheHoldRunsOut) {
  Settler s;
  // Changed before the project turned hot: held all the same.
  s.changed("web/early", "web", T0);
  s.changed("api/x", "api", T0);
  make_hot(s, "web", T0 + 1s);

  // Due by time, but the project is hot; another project's file goes.
  EXPECT_EQ(paths(s.poll(T0 + 3s, 4096)), std::vector<std::string>{"api/x"});
  // Changes keep the project hot...
  for (int i = 1; i <= 58; ++i) {
    s.changed("web/busy", "web", T0 + 1s + i * 1s);
    EXPECT_TRUE(s.poll(T0 + 1s + i * 1s, 4096).due.empty()) << i;
  }
  // ...after which an entry 60 s old whose own due time has passed goes,
  // the project still hot.
  Poll p = s.poll(T0 + 60s, 4096);
  EXPECT_EQ(paths(p), std::vector<std::string>{"web/early"});
  EXPECT_TRUE(p.cooled.empty());
  EXPECT_TRUE(s.is_hot("web"));
}

TEST(Settler, AHotProjectCoolsAtTheFirstPollFiveSecondsAfterItsLastChange) {
  Settler s;
  make_hot(s, "web", T0);
  make_hot(s, "api", T0 + 1s);
  EXPECT_EQ(s.hot_projects(), (std::vector<std::string>{"api", "web"}));

  Poll early = s.poll(T0 + 4999ms, 4096);
  EXPECT_TRUE(early.cooled.empty());
  EXPECT_TRUE(early.due.empty());

  Poll p = s.poll(T0 + 6s, 4096);
  EXPECT_EQ(p.cooled, (std::vector<std::string>{"api", "web"}));
  // The same poll hands out their due files.
  EXPECT_EQ(p.due.size(), 40u);
  EXPECT_TRUE(std::is_sorted(p.due.begin(), p.due.end(),
                             [](const Due& a, const Due& b) { return a.path < b.path; }));
  EXPECT_TRUE(s.hot_projects().empty());
  EXPECT_EQ(s.pending_count(), 0u);
  // Cooled and without hits: forgotten, and a later poll reports nothing.
  EXPECT_TRUE(s.poll(T0 + 7s, 4096).cooled.empty());
}

TEST(Settler, RetryDelaysDoubleUpToTheMost) {
  Settler s;
  const std::vector<std::chrono::seconds> expected = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (uint32_t attempts = 0; attempts < expected.size(); ++attempts) {
    EXPECT_EQ(s.retry_delay(attempts), expected[attempts]) << attempts;
    Due d{fmt::format("f{}", attempts), "", T0 - 1s, attempts};
    s.retry(d, T0);
    EXPECT_TRUE(s.poll(T0 + expected[attempts] - 1ms, 4096).due.empty()) << attempts;
    Poll p = s.poll(T0 + expected[attempts], 4096);
    ASSERT_EQ(p.due.size(), 1u);
    // `seen` stays, attempts count up.
    EXPECT_EQ(p.due[0], (Due{d.path, "", T0 - 1s, attempts + 1}));
  }
  EXPECT_EQ(s.retry_delay(40), 60s);
  // A product too large is the largest duration, then capped.
  SettleSettings huge;
  huge.retry_base = util::Millis::max() / 2;
  EXPECT_EQ(Settler(huge).retry_delay(1), 60s);
  huge.retry_base = 1s;
  huge.retry_max = 100'000s;
  EXPECT_EQ(Settler(huge).retry_delay(100), 65536s);
}

TEST(Settler, APathThatChangedAgainKeepsItsNewEntry) {
  Settler s;
  s.changed("a", "", T0);
  Poll p = s.poll(T0 + 2s, 4096);
  ASSERT_EQ(p.due.size(), 1u);
  Due handed = p.due[0];
  handed.attempts = 3;
  s.changed("a", "", T0 + 3s);
  s.retry(handed, T0 + 3s);
  s.hold(handed, T0 + 100s);
  Poll again = s.poll(T0 + 5s, 4096);
  ASSERT_EQ(again.due.size(), 1u);
  EXPECT_EQ(again.due[0], (Due{"a", "", T0 + 3s, 0}));
}

TEST(Settler, FoundPathsAreDueAtOnceAndLeavePendingOnesAlone) {
  Settler s;
  s.found("new", "", T0);
  Poll p = s.poll(T0, 4096);
  ASSERT_EQ(p.due.size(), 1u);
  EXPECT_EQ(p.due[0], (Due{"new", "", std::nullopt, 0}));

  s.changed("a", "", T0);
  s.found("a", "other", T0);  // not even the due time moves
  EXPECT_TRUE(s.poll(T0 + 1s, 4096).due.empty());
  EXPECT_EQ(s.poll(T0 + 2s, 4096).due, (std::vector<Due>{{"a", "", T0, 0}}));
}

TEST(Settler, HoldGivesAPathBackUntilAnInstant) {
  Settler s;
  Due d{"n.txt", "", T0, 2};
  s.hold(d, T0 + 60s);
  EXPECT_TRUE(s.poll(T0 + 59s, 4096).due.empty());
  EXPECT_EQ(s.next_wakeup(), T0 + 60s);
  EXPECT_EQ(s.poll(T0 + 60s, 4096).due, std::vector<Due>{d});
}

TEST(Settler, APollHandsOutAtMostItsLimitSorted) {
  Settler s;
  for (int i = 0; i < 5000; ++i)
    s.found(fmt::format("p{:04}", (i * 7919) % 5000), "", T0);
  Poll first = s.poll(T0, 4096);
  ASSERT_EQ(first.due.size(), 4096u);
  EXPECT_TRUE(std::is_sorted(first.due.begin(), first.due.end(),
                             [](const Due& a, const Due& b) { return a.path < b.path; }));
  EXPECT_EQ(s.pending_count(), 904u);
  Poll second = s.poll(T0, 4096);
  EXPECT_EQ(second.due.size(), 904u);
  std::set<std::string> all;
  for (const Poll* p : {&first, &second})
    for (const Due& d : p->due)
      all.insert(d.path);
  EXPECT_EQ(all.size(), 5000u);
}

TEST(Settler, EntriesDueAtDifferentTimesComeOutInTurn) {
  Settler s;
  std::map<Instant, std::vector<std::string>> at;
  for (int i = 0; i < 1000; ++i) {
    const std::string path = fmt::format("p{:04}", i);
    const Instant due = T0 + std::chrono::milliseconds((i * 7919) % 1000);
    s.found(path, "", due);
    at[due].push_back(path);
  }
  for (Instant now = T0; now <= T0 + 1s; now += 50ms) {
    std::vector<std::string> expected;
    while (!at.empty() && at.begin()->first <= now) {
      expected.insert(expected.end(), at.begin()->second.begin(), at.begin()->second.end());
      at.erase(at.begin());
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(paths(s.poll(now, 4096)), expected);
    if (at.empty()) {
      EXPECT_FALSE(s.next_wakeup());
    } else {
      EXPECT_EQ(s.next_wakeup(), at.begin()->first);
    }
  }

  // Over the limit the earliest due go first.
  Settler few;
  for (int i = 0; i < 10; ++i)
    few.found(fmt::format("f{}", i), "", T0 + std::chrono::seconds(10 - i));
  EXPECT_EQ(paths(few.poll(T0 + 20s, 3)), (std::vector<std::string>{"f7", "f8", "f9"}));

  // A hot project's files due first wake no earlier than their release;
  // a later file of a quiet project wakes at its own time.
  Settler h;
  make_hot(h, "web", T0);
  h.found("other/a", "other", T0 + 3s);
  EXPECT_EQ(h.next_wakeup(), T0 + 3s);
  EXPECT_EQ(paths(h.poll(T0 + 3s, 4096)), std::vector<std::string>{"other/a"});
  EXPECT_EQ(h.next_wakeup(), T0 + 5s);
  EXPECT_EQ(h.poll(T0 + 5s, 4096).due.size(), 20u);
}

TEST(Settler, NextWakeup) {
  Settler s;
  EXPECT_FALSE(s.next_wakeup());
  s.changed("a", "", T0);
  EXPECT_EQ(s.next_wakeup(), T0 + 2s);
  s.found("b", "", T0 + 500ms);
  EXPECT_EQ(s.next_wakeup(), T0 + 500ms);

  // A hot project's files wake at the earlier of cooling and the longest
  // hold, never before their own due time; the project wakes when it cools.
  Settler h;
  make_hot(h, "web", T0);
  EXPECT_EQ(h.next_wakeup(), T0 + 5s);
  h.changed("web/f0", "web", T0 + 4s);
  EXPECT_EQ(h.next_wakeup(), T0 + 9s);
  Poll p = h.poll(T0 + 9s, 4096);
  EXPECT_EQ(p.cooled, std::vector<std::string>{"web"});
  EXPECT_EQ(p.due.size(), 20u);
  EXPECT_FALSE(h.next_wakeup());
}

}  // namespace
}  // namespace fernhold::engine
