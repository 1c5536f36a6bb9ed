// The vault link: connecting, polling the other devices, the one-time
// backfill of the version history and the chunk map kept from the index.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/engine.h"
#include "engine/vault_testing.h"
#include "store/gc.h"

namespace fernhold::engine {
namespace {

using namespace std::chrono_literals;
using store::testing::Match;
using testing::kHere;
using testing::kThere;

class Remote : public testing::VaultEngineTest {
 protected:
  std::vector<std::string> inbox() {
    std::vector<std::string> out;
    for (auto& row : raw().rows("SELECT device, version FROM inbox ORDER BY id")) {
      auto v = store::FileVersion::from_json(row[1]).value();
      out.push_back(fmt::format("{} {} {}", row[0], v.path, vv_json(v.vv)));
    }
    return out;
  }
  std::vector<std::string> history() {
    std::vector<std::string> out;
    for (auto& row :
         raw().rows("SELECT path, vv, author, replaced_ms FROM versions ORDER BY path, vv"))
      out.push_back(fmt::format("{} {} {} {}", row[0], row[1], row[2], row[3]));
    return out;
  }
  std::string meta(const std::string& key) {
    auto rows = raw().rows("SELECT value FROM meta WHERE key = '" + key + "'");
    return rows.empty() ? "(none)" : rows[0][0];
  }
  int64_t cursor(std::string_view device) {
    return raw().number(fmt::format(
        "SELECT COALESCE(MAX(seq), 0) FROM cursors WHERE kind = 'journal' AND device = '{}'",
        device));
  }
  // Listings of the given prefix made by the engine's own thread.
  size_t listed(std::string_view prefix) {
    size_t n = 0;
    for (const auto& c : vault_.rec->calls())
      if ((c.op == "list" || c.op == "list_after") && c.key == prefix &&
          c.thread_id == std::this_thread::get_id())
        ++n;
    return n;
  }
};

TEST_F(Remote, WithoutALinkNothingHappens) {
  Engine e = open();
  ASSERT_TRUE(e.start_remote());
  EXPECT_EQ(e.author, "local");
  EXPECT_FALSE(e.writer);
  EXPECT_FALSE(e.maintenance);
  e.poll_if_due();
  EXPECT_EQ(e.last_poll, std::nullopt);
  e.poll_now();
  EXPECT_TRUE(e.last_poll);
  EXPECT_TRUE(vault_.rec->calls().empty());
}

TEST_F(Remote, ConnectingRegistersStartsTheWriterAndReadsWhatOthersRecorded) {
  ASSERT_TRUE(repo_->register_device(kThere, "laptop"));
  auto written =
      other_writes({{"a.txt", "alpha", {{std::string(kThere), 5}}},
                    {"b/c.txt", "gamma", {{std::string(kThere), 6}}}},
                   {store::RepoHead{"b", "main", "1111111111111111111111111111111111111111", 50}});
  ASSERT_EQ(written.size(), 2u);
  // A later head of the same repository is already known: it stays.
  ASSERT_TRUE(
      State::open(state_path_)
          ->set_repo_there(
              kThere, store::RepoHead{"b", "dev", "2222222222222222222222222222222222222222", 60}));

  Engine e = start();
  EXPECT_EQ(e.author, kHere);
  EXPECT_EQ(e.device_name, "desk");
  EXPECT_FALSE(e.upload);
  ASSERT_TRUE(e.writer);
  ASSERT_TRUE(e.maintenance);
  auto devices = repo_->devices().value();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].first, kHere);
  EXPECT_EQ(devices[0].second.name, "desk");

  EXPECT_EQ(inbox(), (std::vector<std::string>{
                         fmt::format("{} a.txt {{\"{}\":5}}", kThere, kThere),
                         fmt::format("{} b/c.txt {{\"{}\":6}}", kThere, kThere),
                     }));
  EXPECT_EQ(history(), (std::vector<std::string>{
                           fmt::format("a.txt {{\"{}\":5}} {} NULL", kThere, kThere),
                           fmt::format("b/c.txt {{\"{}\":6}} {} NULL", kThere, kThere),
                       }));
  EXPECT_EQ(cursor(kThere), 1);
  EXPECT_EQ(raw().rows("SELECT repo, branch, head FROM repos_there"),
            (std::vector<std::vector<std::string>>{
                {"b", "dev", "2222222222222222222222222222222222222222"}}));
  EXPECT_EQ(activities_.matching("received"),
            (std::vector<std::string>{"received [] 2 changes from laptop"}));
  EXPECT_EQ(meta("device_names"),
            fmt::format("{{\"{}\":\"desk\",\"{}\":\"laptop\"}}", kHere, kThere));
  // The new versions' chunks can be found.
  for (const store::FileVersion& v : written)
    for (const ChunkId& id : v.chunks)
      EXPECT_TRUE(e.chunk_map.chunk(id)) << v.path;
  EXPECT_EQ(e.inbox_due, 0);

  // Nothing new: the next poll changes nothing and reports nothing.
  activities_.take();
  e.poll_now();
  EXPECT_EQ(inbox().size(), 2u);
  EXPECT_TRUE(activities_.take().empty());

  // A newer head of the same device and repository replaces the stored one.
  other_writes({{"a.txt", "", {{std::string(kThere), 7}}, true}},
               {store::RepoHead{"b", "main", "3333333333333333333333333333333333333333", 70}});
  e.poll_now();
  EXPECT_EQ(cursor(kThere), 2);
  EXPECT_EQ(raw().rows("SELECT repo, branch, head, at_ms FROM repos_there"),
            (std::vector<std::vector<std::string>>{
                {"b", "main", "3333333333333333333333333333333333333333", "70"}}));
  // The deletion took the place of the queued version it dominates.
  EXPECT_EQ(inbox(), (std::vector<std::string>{
                         fmt::format("{} b/c.txt {{\"{}\":6}}", kThere, kThere),
                         fmt::format("{} a.txt {{\"{}\":7}}", kThere, kThere),
                     }));
  EXPECT_EQ(activities_.take(), (std::vector<std::string>{"received [] 1 changes from laptop"}));
}

TEST_F(Remote, PollsEveryTenSecondsSlowingDownWhileIdle) {
  Engine e = start();
  struct Case {
    std::chrono::seconds idle;
    std::chrono::seconds interval;
  };
  const Case cases[] = {
      {0s, 10s}, {119s, 10s}, {120s, 30s}, {1799s, 30s}, {1800s, 60s}, {5000s, 60s},
  };
  for (const Case& c : cases) {
    clock_->advance(1h);
    e.last_activity = e.now() - c.idle;
    e.last_poll = e.now() - c.interval + 1ms;
    const auto before = e.last_poll;
    e.poll_if_due();
    EXPECT_EQ(e.last_poll, before) << c.idle.count();
    e.last_poll = e.now() - c.interval;
    e.poll_if_due();
    EXPECT_EQ(e.last_poll, e.now()) << c.idle.count();
  }
  // Without a poll yet, the next pass polls.
  e.last_poll.reset();
  e.poll_if_due();
  EXPECT_EQ(e.last_poll, e.now());
}

TEST_F(Remote, AFailingPollReportsSyncAndTakesTheSegmentNextTime) {
  ASSERT_TRUE(repo_->register_device(kThere, "laptop"));
  Engine e = start();
  other_writes({{"a.txt", "one", {{std::string(kThere), 1}}}});
  other_writes({{"b.txt", "two", {{std::string(kThere), 2}}}});

  // The second segment cannot be read: the poll ends, nothing of the device
  // is taken, and the cursor stays.
  faults_->fail({.op = "get", .pattern = store::layout::journal_key(kThere, 2)});
  e.poll_now();
  EXPECT_EQ(activities_.matching("error"),
            (std::vector<std::string>{"error [] sync: storage: injected fault"}));
  EXPECT_EQ(cursor(kThere), 0);
  EXPECT_TRUE(inbox().empty());

  e.poll_now();
  EXPECT_EQ(cursor(kThere), 2);
  EXPECT_EQ(inbox().size(), 2u);
  EXPECT_EQ(activities_.matching("received"),
            (std::vector<std::string>{"received [] 2 changes from laptop"}));
}

TEST_F(Remote, AJoiningEngineHoldsOneSegmentOfTheJournalAtATime) {
  ASSERT_TRUE(repo_->register_device(kThere, "laptop"));
  // 30 files in 10 segments folded into one checkpoint, then 8 more segments
  // of 3 files each.
  uint64_t counter = 0;
  auto segment = [&](std::string_view folder) {
    std::vector<Other> files;
    for (int i = 0; i < 3; ++i) {
      ++counter;
      files.push_back({fmt::format("{}/{}.txt", folder, counter),
                       fmt::format("text {}", counter),
                       {{std::string(kThere), counter}}});
    }
    other_writes(files);
  };
  for (int s = 0; s < 10; ++s)
    segment("old");
  auto folded = store::gc::compact(*repo_, kThere, 1, std::nullopt, clock_->now_ms());
  ASSERT_TRUE(folded && *folded);
  ASSERT_EQ((*folded)->entries, 30u);
  for (int s = 0; s < 8; ++s)
    segment("new");

  Config c = linked();
  c.journal_part = 3;  // a piece of the checkpoint as large as a segment
  Engine e = start(std::move(c));
  EXPECT_EQ(inbox().size(), 54u);
  EXPECT_EQ(cursor(kThere), static_cast<int64_t>(journal_of(kThere).back().seq));
  EXPECT_EQ(repo_->journal_high_water(), 3u);
  e.apply_inbox();
  EXPECT_EQ(fernhold::testing::read_file(root_ / "old/1.txt"), "text 1");
  EXPECT_EQ(fernhold::testing::read_file(root_ / "new/54.txt"), "text 54");
}

TEST_F(Remote, ADamagedJournalIsReportedAndTheDevicesAfterItAreStillRead) {
  constexpr std::string_view kThird = "cccccccccccccccc";
  ASSERT_TRUE(repo_->register_device(kThere, "laptop"));
  ASSERT_TRUE(repo_->register_device(kThird, "tower"));
  Engine e = start();
  other_writes({{"a.txt", "one", {{std::string(kThere), 1}}}});
  other_writes({{"c.txt", "three", {{std::string(kThird), 1}}}}, {}, kThird);
  const std::string key = store::layout::journal_key(kThere, 1);
  ASSERT_TRUE(vault_.local->put(key, util::as_bytes(std::string_view("not a segment"))));

  e.poll_now();
  const auto errors = activities_.matching("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("error [] sync: ")) << errors[0];
  EXPECT_EQ(cursor(kThere), 0);
  EXPECT_EQ(cursor(kThird), 1);
  EXPECT_EQ(inbox(), std::vector<std::string>{fmt::format("{0} c.txt {{\"{0}\":1}}", kThird)});
}

TEST_F(Remote, ADamagedIndexLeavesTheWriterTheIndexOfEveryOtherDevice) {
  constexpr std::string_view kThird = "cccccccccccccccc";
  ASSERT_TRUE(repo_->register_device(kThere, "laptop"));
  ASSERT_TRUE(repo_->register_device(kThird, "tower"));
  other_writes({{"a.txt", "one", {{std::string(kThere), 1}}}});
  auto third = other_writes({{"c.txt", "three", {{std::string(kThird), 1}}}}, {}, kThird);
  const std::string key = store::layout::index_key(kThere, 1);
  ASSERT_TRUE(vault_.local->put(key, util::as_bytes(std::string_view("not a segment"))));

  Engine e = start();
  ASSERT_FALSE(activities_.matching("error").empty());
  for (const ChunkId& id : third.at(0).chunks)
    EXPECT_TRUE(e.chunk_map.chunk(id));
  // The writer took the index read at the start, so the next check of
  // cleanup finds no reason to read it all again.
  clock_->advance(e.maintenance_block.cleanup_check_every);
  e.maintain();
  EXPECT_FALSE(e.writer->needs_fresh_index());
}

TEST_F(Remote, AFailingDatabaseWriteRollsTheSegmentBack) {
  ASSERT_TRUE(repo_->register_device(kThere, "laptop"));
  Engine e = start();
  other_writes({{"a.txt", "one", {{std::string(kThere), 1}}}});
  raw().exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON inbox BEGIN SELECT RAISE(ABORT, 'refused'); END");
  e.poll_now();
  EXPECT_EQ(activities_.matching("error"), (std::vector<std::string>{"error [] sync: refused"}));
  // The version recorded before the failure went with it, and the engine's
  // connection keeps no write lock.
  EXPECT_TRUE(history().empty());
  raw().exec("DROP TRIGGER refuse");
  e.poll_now();
  EXPECT_EQ(history().size(), 1u);
  EXPECT_EQ(cursor(kThere), 1);
  EXPECT_EQ(inbox().size(), 1u);
}

TEST_F(Remote, ADeviceWithoutAKnownNameIsShownByItsIdAndLookedUpAtEveryPoll) {
  // A device record that does not open makes every listing of names fail.
  ASSERT_TRUE(repo_->register_device(kThere, "laptop"));
  vault_.place_bytes(store::layout::device_key("cccccccccccccccc"), util::as_bytes("garbage"));
  Engine e = start();
  other_writes({{"a.txt", "one", {{std::string(kThere), 1}}}});
  auto refreshes = [&] {
    size_t n = 0;
    for (const auto& c : vault_.rec->calls())
      if (c.op == "get" && c.key == store::layout::device_key(kHere) &&
          c.thread_id == std::this_thread::get_id())
        ++n;
    return n;
  };
  const size_t before = refreshes();
  // Each poll meets two devices without a name, and looks names up for each.
  e.poll_now();
  e.poll_now();
  EXPECT_EQ(refreshes(), before + 4);
  EXPECT_EQ(activities_.matching("received"),
            (std::vector<std::string>{"received [] 1 changes from bbbbbbbb"}));
  EXPECT_EQ(e.name_of("cccccccccccccccc"), "cccccccc");
}

TEST_F(Remote, OnlyTheOwnIndexIsReadAfterACommitNeverTheOwnJournal) {
  Engine e = start();
  const size_t journal = listed(store::layout::journal_prefix(kHere));
  const size_t index = listed(store::layout::index_prefix(kHere));
  e.poll_now();
  EXPECT_EQ(listed(store::layout::index_prefix(kHere)), index);
  e.own_index_changed = true;
  e.poll_now();
  EXPECT_FALSE(e.own_index_changed);
  EXPECT_EQ(listed(store::layout::index_prefix(kHere)), index + 1);
  EXPECT_EQ(listed(store::layout::journal_prefix(kHere)), journal);
}

TEST_F(Remote, ANewFolderIsReadyWithoutReadingTheCatalogue) {
  other_writes({{"a.txt", "one", {{std::string(kThere), 1}}}});
  Engine e = start();
  EXPECT_EQ(meta("versions_ready"), "1");
  // The catalogue lists the whole journal; polls list one device's.
  EXPECT_EQ(listed("journal/"), 0u);
}

class Backfill : public Remote {
 protected:
  void SetUp() override {
    // Another device's history: a.txt three times, then folded, so that
    // the two older versions are known as replaced; b.txt once.
    other_writes({{"a.txt", "1", {{std::string(kThere), 1}}}});
    clock_->advance(24h);
    other_writes({{"a.txt", "2", {{std::string(kThere), 2}}}});
    clock_->advance(24h);
    other_writes(
        {{"a.txt", "3", {{std::string(kThere), 3}}}, {"b.txt", "b", {{std::string(kThere), 4}}}});
    ASSERT_TRUE(store::gc::compact(*repo_, kThere, 1, std::nullopt, clock_->now_ms()));
    // This folder, connected to the vault before, has files, so the history
    // is worth completing.
    State s = State::open(state_path_).value();
    ASSERT_TRUE(s.set_meta("repo_id", repo_->repo_id()));
    ASSERT_TRUE(s.put("x", 1, 1, Hash{}, Origin{{}, "local", 1, {}}));
  }
};

TEST_F(Backfill, AFolderWithFilesReadsTheWholeHistoryOnceAndPrunesIt) {
  Config c = linked();
  // The first version was replaced a day ago, the second just now.
  c.maintenance_block.policy.undo_override = 12h;
  { Engine e = start(std::move(c)); }
  EXPECT_EQ(meta("versions_ready"), "1");
  EXPECT_EQ(history(),
            (std::vector<std::string>{
                fmt::format("a.txt {{\"{}\":2}} {} {}", kThere, kThere, clock_->now_ms()),
                fmt::format("a.txt {{\"{}\":3}} {} NULL", kThere, kThere),
                fmt::format("b.txt {{\"{}\":4}} {} NULL", kThere, kThere),
            }));

  // Once ready, the catalogue is not read again.
  raw().exec("DELETE FROM versions");
  { Engine e = start(); }
  EXPECT_TRUE(history().empty());
}

TEST_F(Backfill, ACatalogueThatCannotBeReadIsTriedAgainAtTheNextStart) {
  faults_->fail({.op = "list", .pattern = "journal/"});
  { Engine e = start(); }
  EXPECT_EQ(
      activities_.matching("error [] reading"),
      (std::vector<std::string>{"error [] reading the version history: storage: injected fault"}));
  EXPECT_EQ(meta("versions_ready"), "(none)");
  { Engine e = start(); }
  EXPECT_EQ(meta("versions_ready"), "1");
  EXPECT_EQ(history().size(), 4u);
}

TEST_F(Backfill, AHistoryThatCannotBeRecordedIsReportedAndTriedAgain) {
  Engine e = start();
  raw().exec("DELETE FROM versions; DELETE FROM meta WHERE key = 'versions_ready'");
  // A transaction already open refuses the one the history is recorded in.
  ASSERT_TRUE(e.state.begin());
  e.backfill_history();
  ASSERT_TRUE(e.state.rollback());
  EXPECT_EQ(activities_.matching("error [] recording").size(), 1u);
  EXPECT_EQ(meta("versions_ready"), "(none)");
  EXPECT_TRUE(history().empty());

  e.backfill_history();
  EXPECT_EQ(meta("versions_ready"), "1");
  EXPECT_EQ(history().size(), 4u);
}

}  // namespace
}  // namespace fernhold::engine
