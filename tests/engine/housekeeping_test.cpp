// Housekeeping of each pass: listing condemned packs, announcing moved git
// heads, and taking in the maintenance thread's notes.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/engine.h"
#include "engine/git/testing.h"
#include "engine/vault_testing.h"

namespace fernhold::engine {
namespace {

using namespace std::chrono_literals;
using testing::kHere;

class Housekeeping : public testing::VaultEngineTest {
 protected:
  // Calls of one kind made by the engine's own thread.
  size_t calls(std::string_view op, std::string_view key) {
    size_t n = 0;
    for (const auto& c : vault_.rec->calls())
      if (c.op == op && c.key == key && c.thread_id == std::this_thread::get_id()) ++n;
    return n;
  }
  size_t condemned_listings() { return calls("list", store::layout::kCondemned); }
  // Reads of this device's index segments.
  size_t index_reads() { return calls("list_after", store::layout::index_prefix(kHere)); }
};

TEST_F(Housekeeping, ListsCondemnedPacksEveryFiveMinutesAndReadsTheIndexAfreshAfterAGap) {
  Engine e = start();
  const std::string condemned(store::layout::kCondemned);
  // The start listed them while reading the whole index.
  EXPECT_EQ(condemned_listings(), 1u);
  EXPECT_EQ(index_reads(), 1u);

  clock_->advance(299s);
  e.maintain();
  EXPECT_EQ(condemned_listings(), 1u);
  clock_->advance(1s);
  e.maintain();
  EXPECT_EQ(condemned_listings(), 2u);
  EXPECT_EQ(index_reads(), 1u);

  faults_->fail({.op = "list", .pattern = condemned});
  clock_->advance(300s);
  e.maintain();
  EXPECT_EQ(activities_.matching("error"),
            (std::vector<std::string>{"error [] checking cleanup: storage: injected fault"}));
  EXPECT_EQ(index_reads(), 1u);

  // Listings further apart than half the orphan grace may have missed a
  // pack: the whole index is read again, with a listing of its own.
  clock_->advance(13h);
  e.maintain();
  EXPECT_EQ(condemned_listings(), 5u);
  EXPECT_EQ(index_reads(), 2u);
}

TEST(RepoOf, TheInnermostWorkTreeAboveThePathNeverThePathItself) {
  struct Case {
    std::set<std::string, std::less<>> roots;
    std::string path;
    std::optional<std::string> repo;
  };
  const Case cases[] = {
      {{"a", "a/b"}, "a/b/c.txt", "a/b"}, {{"a", "a/b"}, "a/x.txt", "a"},
      {{"a"}, "ab/c.txt", std::nullopt},  {{""}, "a/b/c.txt", ""},
      {{"", "a"}, "a/c.txt", "a"},        {{}, "a/b/c.txt", std::nullopt},
      {{"a"}, "a", std::nullopt},         {{"", "a"}, "a", ""},
  };
  fernhold::testing::TempDir dir;
  for (const Case& c : cases) {
    Config config(dir.path());
    config.state_path = dir / "state.db";
    Engine e = Engine::open(config, {}).value();
    e.project_roots = c.roots;
    EXPECT_EQ(e.repo_of(c.path), c.repo) << c.path;
  }
}

class GitHeads : public testing::VaultEngineTest {
 protected:
  GitHeads() {
    (void)testing::kGitEnvironment;
    std::filesystem::create_directories(proj_);
    testing::sh_git(proj_, "init -q -b main");
    first_ = testing::commit_all(proj_, "first");
  }
  std::vector<std::vector<std::string>> here() {
    return raw().rows("SELECT repo, COALESCE(branch, 'NULL'), head FROM repos_here ORDER BY repo");
  }
  // The engine's next commit, stored and taken in.
  void uploaded(Engine& e) {
    clock_->advance(e.commit_every);
    e.pump_uploads();
    ASSERT_TRUE(testing::eventually([&] {
      e.pump_uploads();
      return e.heads_in_flight.empty();
    }));
  }
  // Every head this device announced, in journal order.
  std::vector<store::RepoHead> announced() {
    std::vector<store::RepoHead> out;
    for (auto& segment : journal_of(kHere))
      out.insert(out.end(), segment.repos.begin(), segment.repos.end());
    return out;
  }
  std::filesystem::path proj_ = root_ / "proj";
  std::string first_;
};

TEST_F(GitHeads, ACommitIsAnnouncedAtTheNextCheckAndWakesTheRepositorysHeldChanges) {
  Engine e = start();
  e.project_roots = {"proj"};

  // The first pass checks every work tree; the unrecorded head has moved.
  // It is recorded once the vault has it, and not announced again while
  // it is on its way.
  e.maintain();
  EXPECT_TRUE(here().empty());
  const int64_t first_ms = clock_->now_ms();
  e.last_full_git_check.reset();
  e.maintain();
  uploaded(e);
  EXPECT_EQ(here(), (std::vector<std::vector<std::string>>{{"proj", "main", first_}}));
  e.maintain();

  // A change held back for the repository.
  store::FileVersion v;
  v.path = "proj/f.txt";
  v.vv = {{"cccccccccccccccc", 1}};
  ASSERT_TRUE(e.state.inbox_add("cccccccccccccccc", v));
  const int64_t id = raw().number("SELECT id FROM inbox");
  const int64_t later = clock_->now_ms() + 3'600'000;
  ASSERT_TRUE(e.state.inbox_hold(id, later, "git is busy"));
  e.held_reported["proj"] = "git is busy";
  e.inbox_due = later;
  ASSERT_TRUE(e.state.inbox_ready(clock_->now_ms(), 10)->empty());

  write("proj/f.txt", "x");
  const std::string second = testing::commit_all(proj_, "second");
  // What the change routing does with a change in git's database.
  e.on_change(Change::modified(proj_ / ".git" / "refs" / "heads" / "main"));
  ASSERT_TRUE(e.git_touched.contains("proj"));

  clock_->advance(1s);
  e.maintain();
  EXPECT_EQ(here(), (std::vector<std::vector<std::string>>{{"proj", "main", first_}}));
  clock_->advance(1s);
  e.maintain();
  EXPECT_EQ(e.heads_in_flight.at("proj").head, second);
  EXPECT_EQ(e.state.inbox_ready(clock_->now_ms(), 10)->size(), 1u);
  EXPECT_FALSE(e.held_reported.contains("proj"));
  EXPECT_EQ(e.inbox_due, 0);
  const int64_t second_ms = clock_->now_ms();
  uploaded(e);
  EXPECT_EQ(here(), (std::vector<std::vector<std::string>>{{"proj", "main", second}}));

  // A full check a minute later finds nothing new to announce.
  clock_->advance(60s);
  e.maintain();
  EXPECT_EQ(e.last_full_git_check, e.now());
  clock_->advance(e.commit_every);
  e.pump_uploads();
  e.finish_uploads();
  EXPECT_EQ(announced(), (std::vector<store::RepoHead>{{"proj", "main", first_, first_ms},
                                                       {"proj", "main", second, second_ms}}));
}

TEST_F(GitHeads, ADetachedHeadIsAnnouncedWithoutBranchAndAGoneRepositoryIsForgotten) {
  std::filesystem::create_directories(root_ / "other");
  testing::sh_git(root_ / "other", "init -q -b main");
  const std::string other = testing::commit_all(root_ / "other", "o");
  testing::sh_git(proj_, "checkout -q --detach");
  Engine e = start();
  e.project_roots = {"other", "proj"};
  e.maintain();
  uploaded(e);
  EXPECT_EQ(here(), (std::vector<std::vector<std::string>>{{"other", "main", other},
                                                           {"proj", "NULL", first_}}));
  // Detached again at the same commit: nothing moved.
  e.project_roots = {"proj"};
  clock_->advance(60s);
  e.maintain();
  EXPECT_EQ(here(), (std::vector<std::vector<std::string>>{{"proj", "NULL", first_}}));
  e.finish_uploads();
  EXPECT_EQ(announced().size(), 2u);
  EXPECT_EQ(announced()[1].branch, std::nullopt);
}

// A head is recorded only once the vault has it, so one that never got
// there (the application ended within the commit wait, or the segment was
// refused) is announced again.
TEST_F(GitHeads, AHeadTheVaultNeverGotIsAnnouncedAgain) {
  {
    Engine e = start();
    e.project_roots = {"proj"};
    e.maintain();
    ASSERT_EQ(e.heads_in_flight.size(), 1u);
    // Ended before its next commit: the announcement goes with the writer.
  }
  Engine e = start();
  e.project_roots = {"proj"};
  e.maintain();
  ASSERT_EQ(e.heads_in_flight.size(), 1u);
  const store::RepoHead head = e.heads_in_flight.at("proj");
  EXPECT_EQ(head.head, first_);

  // Refused with its segment: the next full check announces it again.
  e.record_uploads({store::writer::Rejected{{}, 1, {head}}});
  EXPECT_TRUE(e.heads_in_flight.empty());
  EXPECT_TRUE(here().empty());
  clock_->advance(60s);
  e.maintain();
  EXPECT_EQ(e.heads_in_flight.size(), 1u);
  uploaded(e);
  EXPECT_EQ(here(), (std::vector<std::vector<std::string>>{{"proj", "main", first_}}));
  e.finish_uploads();
  EXPECT_EQ(announced().size(), 1u);
}

TEST_F(GitHeads, WithoutAVaultHeadsAreReadButNeitherAnnouncedNorRecorded) {
  Engine e = open();
  e.project_roots = {"proj"};
  e.maintain();
  EXPECT_TRUE(here().empty());
  EXPECT_TRUE(e.git_states.contains("proj"));
}

}  // namespace
}  // namespace fernhold::engine
