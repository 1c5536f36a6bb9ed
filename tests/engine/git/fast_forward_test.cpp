/*
 * Checks what one computer decides when another has committed on the same branch: follow, wait,
 * hold, or see that it is ahead. decide() reads the work tree and passes what it finds to one
 * Follower, so a test changes the clones, the engine's records or the manual clock and then asks
 * again. Several tests also check that a refusal left the branch and local edits as they were.
 * After a move they compare the branch, the files on disk and git's own status.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/git/follow.h"
#include "engine/git/follow_testing.h"

namespace fernhold::engine::maintain {

// GoogleTest finds this by argument-dependent lookup, which does not search the unnamed namespace
// below, so it has to stay out here.
void PrintTo(const Standing& s, std::ostream* os) {
  *os << s.text() << " (" << s.note() << ")";
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fernhold::testing::read_file;
using fernhold::testing::write_file;
using testing::sh_git;

class FastForward : public testing::ClonesTest {
 protected:
  // This computer's decision about the other computer at `there`.
  Standing decide(std::string_view there) {
    // Read again on each call, so commits and markers made since the last one count. The state is
    // dereferenced below, so callers need a work tree with a branch and a head.
    auto state = git::read_state(work_);
    EXPECT_TRUE(state && state->branch && state->head);
    return follower_.try_follow("proj", work_, *state, there, "desk", *state_);
  }
  std::string head_here() { return here("rev-parse main"); }

  // The 120 seconds are the fetch interval that the missing commit test steps through. The base
  // class is built first, so root_ and clock_ are ready here.
  Follower follower_{root_, 10s, 120s, clock_};
};

Standing held(std::string note) {
  return Standing::Held{std::move(note)};
}
Standing waiting(std::string note) {
  return Standing::Waiting{std::move(note)};
}

TEST_F(FastForward, WaitsWhileAMergeIsInProgress) {
  write("a.txt", "theirs\n");
  std::string there = other_commit("theirs");
  // The marker file is enough; no merge is run. a.txt has not arrived either, so the busy
  // repository is reported ahead of files still syncing.
  write_file(work_ / ".git" / "MERGE_HEAD", base_ + "\n");
  EXPECT_EQ(decide(there), waiting("a merge is in progress"));
}

TEST_F(FastForward, MissingCommitIsFetchedAtMostOncePerInterval) {
  write("a.txt", "theirs\n");
  std::string there = other_commit("theirs", /*push=*/false);
  Standing missing = held(fmt::format(
      "desk is at {} on main, which isn't here yet: push it there, and this computer follows",
      there.substr(0, 10)));
  EXPECT_EQ(decide(there), missing);

  // Pushed now, but no second fetch comes within the interval.
  sh_git(other_, "push -q origin main");
  EXPECT_EQ(decide(there), missing);
  // The first call tried a fetch at 0 s. At 119 s the interval still holds, and at 119 + 1 = 120 s
  // a fetch may run again. It brings the commit, so the answer turns to a.txt, the one changed
  // file whose new content is not here.
  clock_->advance(119s);
  EXPECT_EQ(decide(there), missing);
  clock_->advance(1s);
  EXPECT_EQ(decide(there), waiting("1 files changed in desk's commit are still syncing"));
}

TEST_F(FastForward, AnIdThatIsNoCommitIdNeverReachesGit) {
  // The first looks like an option, the second is a reference name, and the third is one digit
  // short of an id.
  for (std::string bad :
       {std::string("--upload-pack=touch x"), std::string("HEAD"), std::string(39, 'a')}) {
    Standing s = decide(bad);
    EXPECT_TRUE(std::holds_alternative<Standing::Held>(s.value)) << bad;
    EXPECT_TRUE(s.note().starts_with("git: ")) << s.note();
  }
  EXPECT_FALSE(fs::exists(work_ / "x"));
}

TEST_F(FastForward, AheadWhenThisComputerCommittedOnTop) {
  write_file(work_ / "a.txt", "mine\n");
  testing::commit_all(work_, "mine");
  EXPECT_EQ(decide(base_), Standing::Ahead{});
}

TEST_F(FastForward, HeldWhenHistoriesDiverged) {
  write("a.txt", "theirs\n");
  std::string there = other_commit("theirs");
  write_file(work_ / "b.txt", "mine\n");
  std::string mine = testing::commit_all(work_, "mine");
  EXPECT_EQ(decide(there),
            held("main here and on desk have different commits: merge or rebase to bring them "
                 "together"));
  EXPECT_EQ(head_here(), mine);
}

TEST_F(FastForward, HeldWhileAnythingIsStaged) {
  write("a.txt", "theirs\n");
  std::string there = other_commit("theirs");
  // new.txt has no part in the incoming commit, yet it holds the move: following makes the index
  // match the new commit, which would drop what was staged.
  write_file(work_ / "new.txt", "staged\n");
  here("add new.txt");
  EXPECT_EQ(decide(there), held("desk committed on main, and changes are staged here: commit or "
                                "unstage them, and this computer follows"));
  EXPECT_EQ(head_here(), base_);
}

TEST_F(FastForward, HeldForASymlinkWhateverElseChanged) {
  write("a.txt", "theirs\n");
  // a.txt has not arrived either, but the answer is held and not waiting, since no amount of
  // syncing brings the link.
  ASSERT_EQ(::symlink("a.txt", (other_ / "link").c_str()), 0);
  std::string there = other_commit("link");
  EXPECT_EQ(decide(there), held("desk's commit changes a submodule or symlink: update this "
                                "repository with git"));
  EXPECT_EQ(head_here(), base_);
}

TEST_F(FastForward, HeldForASubmodule) {
  // Mode 160000 records a submodule entry with no submodule on disk. It is committed by hand
  // because staging everything would drop the entry again.
  sh_git(other_, "update-index --add --cacheinfo 160000," + base_ + ",sub");
  sh_git(other_, "commit -q -m sub");
  sh_git(other_, "push -q origin main");
  EXPECT_EQ(decide(sh_git(other_, "rev-parse HEAD")),
            held("desk's commit changes a submodule or symlink: update this repository with git"));
}

TEST_F(FastForward, WaitsForCarriedFilesThenFollows) {
  // Captured here at this computer's commit.
  record("a.txt");
  record("b.txt");
  write("a.txt", "theirs a\n");
  write("b.txt", "theirs b\n");
  write("c.txt", "theirs c\n");
  write("src/new.txt", "new\n");
  std::string there = other_commit("theirs");

  // Received but not applied yet: queued in the inbox.
  for (std::string path : {"proj/a.txt", "proj/b.txt"}) {
    store::FileVersion v;
    v.path = path;
    v.vv = {{std::string(testing::kOtherDevice), 2}};
    ASSERT_TRUE(state_->inbox_add(testing::kOtherDevice, v));
  }
  // c.txt was never captured; src/new.txt is absent here and has no record,
  // which agrees.
  EXPECT_EQ(decide(there), waiting("3 files changed in desk's commit are still syncing"));

  // The limit of 10 is above the two rows queued here, so one call is enough to finish both.
  auto queued = state_->inbox_ready(std::numeric_limits<int64_t>::max(), 10);
  ASSERT_TRUE(queued);
  for (const auto& row : *queued)
    ASSERT_TRUE(state_->inbox_done(row.id));
  apply("a.txt");
  apply("b.txt");
  apply("c.txt");
  // An edit here that the engine has not captured yet still counts.
  write_file(work_ / "b.txt", "edited here\n");
  // a.txt and c.txt now agree with the commit. The edit makes b.txt differ from its record, so the
  // count drops from 3 to 1.
  EXPECT_EQ(decide(there), waiting("1 files changed in desk's commit are still syncing"));
  apply("b.txt");
  apply("src/new.txt");

  EXPECT_EQ(decide(there), Standing::Followed{});
  EXPECT_EQ(head_here(), there);
  EXPECT_EQ(here("status --porcelain"), "");
  EXPECT_EQ(here("reflog show -1 --format=%gs main"), "Fernhold: follow desk");
}

TEST_F(FastForward, BringsExcludedFilesAlong) {
  write_file(root_ / ".fernholdignore", "*.cfg\ngen/\n");
  write("app.cfg", "1\n");
  write("gen/old.txt", "old\n");
  write("gen/gone.txt", "gone\n");
  write("gen/keep.txt", "keep\n");
  std::string start = other_commit("generated");
  here("pull -q --ff-only");
  ASSERT_EQ(head_here(), start);
  // The other commit deletes this file too, so there is nothing left to remove, and its absence
  // must not count as a local change.
  fs::remove(work_ / "gen/gone.txt");

  write("app.cfg", "2\n");
  write("gen/new.txt", "new\n");
  fs::remove(other_ / "gen/old.txt");
  fs::remove(other_ / "gen/gone.txt");
  std::string there = other_commit("theirs");

  // Nothing was applied or recorded in this test: the ignore patterns keep these files out of
  // syncing, so their new content has to come with the move.
  EXPECT_EQ(decide(there), Standing::Followed{});
  EXPECT_EQ(head_here(), there);
  EXPECT_EQ(read_file(work_ / "app.cfg"), "2\n");
  EXPECT_EQ(read_file(work_ / "gen/new.txt"), "new\n");
  EXPECT_FALSE(fs::exists(work_ / "gen/old.txt"));
  EXPECT_EQ(read_file(work_ / "gen/keep.txt"), "keep\n");
  EXPECT_EQ(here("status --porcelain"), "");
}

TEST_F(FastForward, BringsNewExcludedFilesThatAreMissingHereWithTheirFolders) {
  write_file(root_ / ".fernholdignore", "*.cfg\ngen/\n");
  write("new.cfg", "1\n");
  write("gen/deep/new.txt", "new\n");
  std::string there = other_commit("theirs");

  EXPECT_EQ(decide(there), Standing::Followed{});
  EXPECT_EQ(read_file(work_ / "new.cfg"), "1\n");
  EXPECT_EQ(read_file(work_ / "gen/deep/new.txt"), "new\n");
  EXPECT_EQ(here("status --porcelain"), "");
}

TEST_F(FastForward, NeverRemovesAFileThroughALinkedFolder) {
  write("data/sample.csv", "1,2\n");
  other_commit("data");
  here("pull -q --ff-only");
  // Here the folder moved to another disk, with a link in its place.
  const fs::path elsewhere = tmp_ / "elsewhere";
  fs::rename(work_ / "data", elsewhere);
  // sample.csv can still be reached as work_/data/sample.csv, so removing it by that path would
  // delete the copy in elsewhere.
  fs::create_directory_symlink(elsewhere, work_ / "data");
  fs::remove(other_ / "data/sample.csv");
  std::string there = other_commit("theirs");

  EXPECT_EQ(decide(there), Standing::Followed{});
  EXPECT_EQ(head_here(), there);
  EXPECT_EQ(read_file(elsewhere / "sample.csv"), "1,2\n");
}

TEST_F(FastForward, DeletedExcludedFileLeavesItsEmptyFolder) {
  write_file(root_ / ".fernholdignore", "gen/\n");
  write("gen/deep/old.txt", "old\n");
  std::string start = other_commit("generated");
  here("pull -q --ff-only");
  fs::remove_all(other_ / "gen");
  std::string there = other_commit("theirs");

  EXPECT_EQ(decide(there), Standing::Followed{});
  // old.txt was the only file below gen, so gen/deep and gen both have to go with it.
  EXPECT_FALSE(fs::exists(work_ / "gen"));
  EXPECT_EQ(here("status --porcelain"), "");
}

TEST_F(FastForward, HoldsAnExcludedFileThatDiffersFromBothCommits) {
  write_file(root_ / ".fernholdignore", "*.cfg\n");
  write("app.cfg", "1\n");
  write("gone.cfg", "1\n");
  other_commit("config");
  here("pull -q --ff-only");
  std::string start = head_here();

  write("app.cfg", "2\n");
  std::string there = other_commit("theirs");
  // The commits hold "1\n" and "2\n", and this text is neither, so overwriting it would lose the
  // only copy.
  write_file(work_ / "app.cfg", "edited here\n");
  EXPECT_EQ(decide(there), held("app.cfg differs from both commits here, and Fernhold doesn't "
                                "sync it: commit or discard it, and this computer follows"));
  EXPECT_EQ(read_file(work_ / "app.cfg"), "edited here\n");

  EXPECT_EQ(head_here(), start);
}

// File names that git would read as patterns: the move writes exactly the
// changed file and never another file's local edit.
class LiteralPaths : public FastForward, public ::testing::WithParamInterface<const char*> {};

// Read as a pattern, "*.txt" would also match a.txt and ab.txt, "a?.txt" would match ab.txt, and
// ":!x.txt" would mean everything except x.txt. Both local edits would then be overwritten. They
// don't hold the move, because neither file differs between the two commits.
TEST_P(LiteralPaths, OnlyTheNamedFileIsCheckedOut) {
  std::string name = GetParam();
  // The whole work tree is git's alone.
  write_file(root_ / ".fernholdignore", "proj/\n");
  write(name, "v1\n");
  write("ab.txt", "ab\n");
  other_commit("names");
  here("pull -q --ff-only");
  write(name, "v2\n");
  std::string there = other_commit("theirs");
  write_file(work_ / "a.txt", "local edit\n");
  write_file(work_ / "ab.txt", "local edit too\n");

  EXPECT_EQ(decide(there), Standing::Followed{});
  EXPECT_EQ(read_file(work_ / name), "v2\n");
  EXPECT_EQ(read_file(work_ / "a.txt"), "local edit\n");
  EXPECT_EQ(read_file(work_ / "ab.txt"), "local edit too\n");
}

// Test names are built from the index because GoogleTest accepts only letters, digits and
// underscores in them.
INSTANTIATE_TEST_SUITE_P(Patterns, LiteralPaths,
                         ::testing::Values("*.txt", ":(glob)*.txt", "[ab]*.txt", "a?.txt",
                                           ":!x.txt"),
                         [](const auto& test) { return fmt::format("name{}", test.index); });

}  // namespace
}  // namespace fernhold::engine::maintain
