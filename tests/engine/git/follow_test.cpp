/*
 * Runs whole passes of the follower over the repositories listed in the engine's state and checks
 * what they publish. A test lists work trees here, announces heads of other devices and adds held
 * inbox rows; run() then writes a JSON text under the status key "repos" and sends a note when a
 * branch moves. One Follower lives through a test, so its memory of earlier decisions and of the
 * text last written is part of what is tested. The manual clock decides when a remembered decision
 * is taken again.
 */
#include "engine/git/follow.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/git/follow_testing.h"
#include "store/vault_fixture.h"

namespace fernhold::engine::maintain {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fernhold::testing::write_file;
using testing::kOtherDevice;
using testing::sh_git;

class FollowPass : public testing::ClonesTest {
 protected:
  void SetUp() override {
    ClonesTest::SetUp();
    ASSERT_TRUE(vault_.repo->register_device(kOtherDevice, "desk"));
  }

  void run() { follower_.run(*vault_.repo, *state_, sender_); }
  std::string repos() { return state_->status().value()["repos"]; }
  void announce(std::string_view device, const std::optional<std::string>& branch,
                const std::string& head, int64_t at = 1) {
    ASSERT_TRUE(state_->set_repo_there(device, store::RepoHead{"proj", branch, head, at}));
  }
  // Empties the channel, so a second call returns only what later passes sent. std::get throws on
  // another kind of note, so this also checks that activities are all that was sent.
  std::vector<LogEntry> activities() {
    std::vector<LogEntry> out;
    for (auto& note : notes_.drain())
      out.push_back(std::get<Note::Activity>(note.value).log_entry());
    return out;
  }
  // A held inbox row for `path`.
  void hold(const std::string& path, const std::string& reason) {
    // The new row's id is not returned by inbox_add, so it is taken from the end of the ready
    // list. This relies on the newest row coming last and on fewer than 100 rows.
    store::FileVersion v;
    v.path = path;
    v.vv = {{std::string(kOtherDevice), 1}};
    ASSERT_TRUE(state_->inbox_add(kOtherDevice, v));
    auto rows = state_->inbox_ready(std::numeric_limits<int64_t>::max(), 100).value();
    ASSERT_FALSE(rows.empty());
    ASSERT_TRUE(state_->inbox_hold(rows.back().id, std::numeric_limits<int64_t>::max(), reason));
  }
  // Keys stand in the order of the published text, since tests compare strings and not parsed
  // JSON. An empty branch becomes null, and values are not escaped, so they must hold no quotes.
  std::string device_json(std::string_view branch, std::string_view device, std::string_view head,
                          std::string_view note, std::string_view state) {
    return fmt::format(R"({{"branch":{},"device":"{}","head":"{}","note":"{}","state":"{}"}})",
                       branch.empty() ? "null" : fmt::format("\"{}\"", branch), device, head, note,
                       state);
  }

  store::testing::TestVault vault_;
  // Declared before the two references below, which are bound to its halves in declaration order.
  std::pair<NoteSender, NoteReceiver> channel_ = util::channel<Note>();
  NoteSender& sender_ = channel_.first;
  NoteReceiver& notes_ = channel_.second;
  Follower follower_{root_, 10s, 120s, clock_};
};

TEST_F(FollowPass, PublishesEveryWorkTreeWithItsDevicesAndHeldRows) {
  ASSERT_TRUE(state_->set_repo_here("proj", "main", base_));
  // Listed here, but no longer a work tree.
  ASSERT_TRUE(state_->set_repo_here("gone", "main", base_));
  announce(kOtherDevice, "main", base_);
  // Unknown to the vault, on another branch.
  announce("e3e3e3e3e3e3e3e3", "topic", base_);
  hold("proj/x.txt", "r1");
  hold("proj/sub/y.txt", "r1");
  hold("proj", "r0");
  hold("projx/z.txt", "sibling");
  hold("other.txt", "outside");

  run();
  EXPECT_EQ(repos(),
            fmt::format(R"([{{"branch":"main","busy":null,"devices":[{},{}],"head":"{}",)"
                        R"("held":3,"heldWhy":["r0","r1"],"repo":"proj"}}])",
                        device_json("main", "desk", base_, "", "in sync"),
                        device_json("topic", "e3e3e3e3", base_, "", "other branch"), base_));
  EXPECT_TRUE(activities().empty());
}

TEST_F(FollowPass, TheFolderItselfAsWorkTreeCountsEveryHeldRow) {
  fs::remove_all(root_);
  // Cloning the remote as the synced folder gives the repository an empty path. Both rows then
  // belong to it, and their shared reason is listed once.
  sh_git(tmp_.path(), "clone -q remote.git folder");
  ASSERT_TRUE(state_->set_repo_here("", "main", base_));
  hold("x.txt", "a");
  hold("deep/y.txt", "a");
  run();
  EXPECT_EQ(repos(), fmt::format(R"([{{"branch":"main","busy":null,"devices":[],"head":"{}",)"
                                 R"("held":2,"heldWhy":["a"],"repo":""}}])",
                                 base_));
}

TEST_F(FollowPass, DetachedHeadIsAnotherBranch) {
  // Both sides are at base_, so only the missing branch name keeps this pair from being in sync.
  here("checkout -q --detach");
  ASSERT_TRUE(state_->set_repo_here("proj", std::nullopt, base_));
  announce(kOtherDevice, "main", base_);
  run();
  EXPECT_NE(repos().find(device_json("main", "desk", base_, "", "other branch")), std::string::npos)
      << repos();
  EXPECT_NE(repos().find(R"("branch":null,"busy":null)"), std::string::npos) << repos();
}

TEST_F(FollowPass, WaitsUntilTheFilesAreRecordedThenFollowsOnce) {
  ASSERT_TRUE(state_->set_repo_here("proj", "main", base_));
  write("a.txt", "theirs\n");
  std::string there = other_commit("theirs");
  announce(kOtherDevice, "main", there);

  run();
  std::string note = "1 files changed in desk's commit are still syncing";
  EXPECT_EQ(repos(), fmt::format(R"([{{"branch":"main","busy":null,"devices":[{}],"head":"{}",)"
                                 R"("held":0,"heldWhy":[],"repo":"proj"}}])",
                                 device_json("main", "desk", there, note, "waiting"), base_));

  // The engine writes and records the file; nothing in the change key moves,
  // so the waiting decision stands until its 10 seconds are over.
  apply("a.txt");
  // At 9 s the first decision still stands although a.txt is ready. At 9 + 1 = 10 s it is taken
  // again, and the branch moves in that same pass.
  clock_->advance(9s);
  run();
  EXPECT_EQ(here("rev-parse main"), base_);
  clock_->advance(1s);
  run();
  EXPECT_EQ(here("rev-parse main"), there);
  EXPECT_EQ(activities(), (std::vector<LogEntry>{{"followed", "proj",
                                                  fmt::format("main moved to {} to match desk",
                                                              there.substr(0, 10))}}));
  EXPECT_NE(repos().find(device_json("main", "desk", there, "", "in sync")), std::string::npos)
      << repos();

  // The engine notes the new head here; the pair is in sync, nothing moves.
  ASSERT_TRUE(state_->set_repo_here("proj", "main", there));
  run();
  EXPECT_TRUE(activities().empty());
  EXPECT_EQ(repos(), fmt::format(R"([{{"branch":"main","busy":null,"devices":[{}],"head":"{}",)"
                                 R"("held":0,"heldWhy":[],"repo":"proj"}}])",
                                 device_json("main", "desk", there, "", "in sync"), there));

  // Set back here by hand: the pair is decided afresh, not taken from the
  // move remembered for the same heads. The reset changed a file the engine
  // has yet to capture, so the pair waits, and no move is reported.
  here(fmt::format("reset -q --hard {}", base_));
  ASSERT_TRUE(state_->set_repo_here("proj", "main", base_));
  run();
  EXPECT_EQ(here("rev-parse main"), base_);
  EXPECT_TRUE(activities().empty());
  EXPECT_NE(repos().find(device_json("main", "desk", there, note, "waiting")), std::string::npos)
      << repos();
}

TEST_F(FollowPass, AnUnchangedKeySkipsTheWorkUntilAnInboxRowArrives) {
  ASSERT_TRUE(state_->set_repo_here("proj", "main", base_));
  announce(kOtherDevice, "main", base_);
  run();
  EXPECT_NE(repos().find("\"in sync\""), std::string::npos) << repos();

  // A commit here that the engine has not noted yet changes nothing the key
  // is made of.
  write_file(work_ / "a.txt", "mine\n");
  // The state still lists base_ as the head here, so the pass at 29 s publishes nothing new. The
  // inbox row then makes the next pass read the repository itself, which is why it shows this
  // commit and "ahead".
  std::string mine = testing::commit_all(work_, "mine");
  clock_->advance(29s);
  run();
  EXPECT_EQ(repos().find(mine), std::string::npos) << repos();

  hold("proj/q.txt", "why");
  run();
  EXPECT_EQ(repos(), fmt::format(R"([{{"branch":"main","busy":null,"devices":[{}],"head":"{}",)"
                                 R"("held":1,"heldWhy":["why"],"repo":"proj"}}])",
                                 device_json("main", "desk", base_, "", "ahead"), mine));
}

TEST_F(FollowPass, StatusIsWrittenWhenItsTextChangesAndOnceAfterARestart) {
  run();
  EXPECT_EQ(repos(), "[]");
  // Overwriting the text behind the follower's back shows whether it writes again. The pass at 31
  // s arrives at "[]", the text it wrote last, and leaves "stale" alone. A new Follower remembers
  // no text and writes once.
  ASSERT_TRUE(state_->set_status("repos", "stale"));
  clock_->advance(31s);
  run();
  EXPECT_EQ(repos(), "stale");
  Follower restarted(root_, 10s, 120s, clock_);
  restarted.run(*vault_.repo, *state_, sender_);
  EXPECT_EQ(repos(), "[]");
}

TEST_F(FollowPass, UnknownDevicesAreLookedUpAgainAndNamedByTheirIdMeanwhile) {
  // The first 8 digits stand in for a name. This miss must not be remembered, or the name
  // registered next would not show up.
  EXPECT_EQ(follower_.name(*vault_.repo, "e3e3e3e3e3e3e3e3"), "e3e3e3e3");
  ASSERT_TRUE(vault_.repo->register_device("e3e3e3e3e3e3e3e3", "laptop"));
  EXPECT_EQ(follower_.name(*vault_.repo, "e3e3e3e3e3e3e3e3"), "laptop");
  EXPECT_EQ(follower_.name(*vault_.repo, std::string(kOtherDevice)), "desk");
}

}  // namespace
}  // namespace fernhold::engine::maintain
