/*
 * Tests the layer that runs git and reads repositories, from cleaning its output up to moving a
 * branch. Most tests use real repositories in a temporary folder; where git's behaviour has to be
 * forced, Options names a shell script to run in its place. Such scripts print fixed output, fail,
 * hang, or leave a file called "ran" behind to show that they were started. Expected ids come from
 * git itself through sh_git, so results are compared with git's own answer.
 */
#include "engine/git/git.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "engine/git/testing.h"
#include "testing/temp_dir.h"

namespace fernhold::engine::git {
namespace {

namespace fs = std::filesystem;
using fernhold::testing::pseudo_random;
using fernhold::testing::read_file;
using fernhold::testing::TempDir;
using fernhold::testing::write_file;
using namespace std::string_literals;
using testing::commit_all;
using testing::new_repo;
using testing::sh_git;

// A stand-in for git: a shell script with `body`.
fs::path fake_git(const TempDir& tmp, const std::string& body) {
  // One fixed name per TempDir: a second call in the same test replaces the script, so a path
  // returned earlier then runs the new body. Scripts find this folder again through $0.
  fs::path path = tmp / "fake-git";
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

Options with_program(const fs::path& program) {
  // Everything but the program keeps its default, including the fetch deadline.
  Options o;
  o.program = program.string();
  return o;
}

std::string as_string(const util::Bytes& b) {
  return {b.begin(), b.end()};
}

// ---------------------------------------------------------------- text and ids

TEST(GitText, ReplacesInvalidUtf8AndTrimsUnicodeSpace) {
  // Each run of bytes that could still have begun a valid character becomes one U+FFFD. F0 9F 98
  // is a good start of four bytes, so it gives one; ED A0 cannot start anything, so ED, A0 and 80
  // give one each. Some literals are split because a hex escape would otherwise swallow a
  // following "b" or "A" as another digit.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  abc\n", "abc"},
      {"\t\r\n a b \v\f", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},      // no-break space, ideographic space
      {"\xE2\x80\xA8x\xC2\x85", "x"},      // line separator, next line
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                                                     // never valid
      {"a\xC0\xAF", "a\xEF\xBF\xBD\xEF\xBF\xBD"},                // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98"
       "A",
       "\xEF\xBF\xBD"
       "A"},                           // truncated sequence: one replacement
      {"x\xE2\x82", "x\xEF\xBF\xBD"},  // truncated at the end
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"\xF0\x9F\x98\x80 ok", "\xF0\x9F\x98\x80 ok"},
      {" \xFF ", "\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text(util::as_bytes(c.in)), c.out) << c.in;
}

TEST(GitIds, OnlyFortyOrSixtyFourHexDigits) {
  EXPECT_TRUE(is_object_id(std::string(40, 'a')));
  EXPECT_TRUE(is_object_id(std::string(64, 'F')));
  // 40 digits of mixed case: neither the case nor mixing it matters.
  EXPECT_TRUE(is_object_id("0123456789abcdefABCDEF0123456789abcdef01"));
  // Two of these have the right length and fail on content alone: "--output=/tmp/x" is 15
  // characters and 25 more make 40, and 39 digits with a "g" make 40 as well.
  for (std::string bad : {std::string(39, 'a'), std::string(41, 'a'), std::string(63, '0'),
                          std::string(""), std::string("--output=/tmp/x") + std::string(25, 'a'),
                          std::string("HEAD"), std::string(39, 'a') + "g"}) {
    EXPECT_FALSE(is_object_id(bad)) << bad;
  }
}

// ---------------------------------------------------------------- running git

TEST(GitCommand, FixedEnvironmentReplacesInheritedValues) {
  // The environment belongs to the whole process, so both values are removed again right after
  // command() has taken its copy; later tests would inherit them otherwise.
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  setenv("GIT_TERMINAL_PROMPT", "1", 1);
  Command cmd = command("/some/dir", {"status", "--short"});
  unsetenv("LC_ALL");
  unsetenv("GIT_TERMINAL_PROMPT");
  EXPECT_EQ(cmd.program, "git");
  EXPECT_EQ(cmd.dir, "/some/dir");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"status", "--short"}));
  // Has to stop the test when it fails, because end() - 5 is only valid with five entries.
  ASSERT_GE(cmd.env.size(), 5u);
  std::vector<std::string> tail(cmd.env.end() - 5, cmd.env.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"GIT_TERMINAL_PROMPT=0", "GCM_INTERACTIVE=never",
                                            "GIT_OPTIONAL_LOCKS=0", "LC_ALL=C",
                                            "GIT_LITERAL_PATHSPECS=1"}));
  // An inherited entry must be gone and not just followed by the fixed one: with a name listed
  // twice, which value a program sees is not certain.
  for (auto it = cmd.env.begin(); it != cmd.env.end() - 5; ++it) {
    EXPECT_FALSE(it->starts_with("LC_ALL=") || it->starts_with("GIT_TERMINAL_PROMPT=")) << *it;
  }
  EXPECT_TRUE(std::find(cmd.env.begin(), cmd.env.end(), "GIT_CONFIG_NOSYSTEM=1") != cmd.env.end());
}

TEST(GitRun, RunsInTheDirectoryWithArgumentsAndEmptyInput) {
  TempDir tmp;
  fs::create_directory(tmp / "work");
  // printf repeats its format for each argument, so the brackets show where arguments begin and
  // end, and "*.c" arrives unexpanded. cat copies the input: nothing appears before the LC_ALL
  // line, and an input left open would make it wait.
  auto git = fake_git(tmp, R"(pwd; printf '[%s]' "$@"; echo; cat; echo "LC_ALL=$LC_ALL")");
  auto out = git_ok(tmp / "work", {"log", "a b", "--", "*.c"}, with_program(git));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(as_string(*out), (tmp / "work").string() + "\n[log][a b][--][*.c]\nLC_ALL=C\n");
}

TEST(GitRun, FailuresCarryTheSubcommandAndTrimmedErrorOutput) {
  TempDir tmp;
  // The message is built from the first argument and the trimmed error output. The text on
  // standard output and the exit status 3 do not appear in it.
  auto git = fake_git(tmp, "echo partial; printf '  fatal: bad thing\\n\\n' >&2; exit 3\n");
  auto out = git_ok(tmp.path(), {"cat-file", "-e"}, with_program(git));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "git cat-file: fatal: bad thing");

  // A program that cannot be started keeps the system's error code, so callers can tell it from
  // git failing. A missing directory gives the same code.
  auto missing = git_ok(tmp.path(), {"status"}, with_program(tmp / "no-such-git"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
  auto no_dir = git_ok(tmp / "no-such-dir", {"status"}, with_program(git));
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().code(), std::errc::no_such_file_or_directory);
}

TEST(GitRun, LargeOutputOnBothPipesDoesNotBlock) {
  TempDir tmp;
  // Fills the error pipe long before writing anything to standard output.
  auto git = fake_git(tmp, "head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero\n");
  // The script cannot reach its second command until someone drains the error pipe. Reading
  // standard output to its end first would leave both sides waiting.
  auto out = git_ok(tmp.path(), {"x"}, with_program(git));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->size(), 2'000'000u);
}

TEST(GitRun, InputAndOutputFlowTogether) {
  TempDir tmp;
  // Far more than a pipe holds. cat writes back while it reads, so sending all the input before
  // reading any output would block both processes.
  std::string input = pseudo_random(4'000'000);
  auto cat = fake_git(tmp, "head -c 100000 /dev/zero >&2; cat\n");
  auto out = git_with_input(tmp.path(), {"x"}, util::as_bytes(input), with_program(cat));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_TRUE(as_string(*out) == input);

  // git may stop reading early; that must not take this process down.
  auto quit = fake_git(tmp, "echo done\n");
  // The script exits without reading its input. Writing to the closed pipe raises SIGPIPE, which
  // ends a process by default, and the unsent rest must not turn a successful run into an error.
  auto early = git_with_input(tmp.path(), {"x"}, util::as_bytes(input), with_program(quit));
  ASSERT_TRUE(early) << early.error().to_string();
  EXPECT_EQ(as_string(*early), "done\n");
}

// ---------------------------------------------------------------- read_state

class ReadState : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = new_repo(tmp);
    write_file(repo / "f.txt", "one\n");
    head = commit_all(repo, "first");
  }
  TempDir tmp;
  fs::path repo;
  std::string head;
};

TEST_F(ReadState, BranchWithLooseOrPackedReference) {
  EXPECT_EQ(read_state(repo), (GitState{"main", head, std::nullopt}));
  // Moves the branch's id from its own file into packed-refs; the check below makes sure the
  // second read really depends on that file.
  sh_git(repo, "pack-refs --all");
  ASSERT_FALSE(fs::exists(repo / ".git/refs/heads/main"));
  EXPECT_EQ(read_state(repo), (GitState{"main", head, std::nullopt}));
}

TEST_F(ReadState, DetachedHeadInEitherCase) {
  sh_git(repo, "checkout -q --detach");
  EXPECT_EQ(read_state(repo), (GitState{std::nullopt, head, std::nullopt}));
  // The id is returned as HEAD spells it, without changing its case.
  std::string upper = head;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  write_file(repo / ".git/HEAD", upper + "\n");
  EXPECT_EQ(read_state(repo), (GitState{std::nullopt, upper, std::nullopt}));
  // With 39 digits HEAD is neither an id nor a reference. The result is still a state, only with
  // every field empty, unlike the missing result for a folder that is no work tree.
  write_file(repo / ".git/HEAD", head.substr(0, 39) + "\n");
  EXPECT_EQ(read_state(repo), (GitState{}));
}

TEST_F(ReadState, UnbornBranchHasNoHead) {
  TempDir other;
  auto fresh = new_repo(other);
  // HEAD already names main, but no commit has created the reference yet, so the branch is known
  // and the head is not.
  EXPECT_EQ(read_state(fresh), (GitState{"main", std::nullopt, std::nullopt}));
  // Without git at all the fallback cannot help either.
  EXPECT_EQ(read_state(fresh, with_program(other / "no-such-git")),
            (GitState{"main", std::nullopt, std::nullopt}));
}

TEST_F(ReadState, ReferenceOutsideBranchesResolvesWithoutBranch) {
  // The head resolves as usual, but only names below refs/heads/ count as a branch.
  write_file(repo / ".git/refs/remotes/origin/main", head + "\n");
  write_file(repo / ".git/HEAD", "ref: refs/remotes/origin/main\n");
  EXPECT_EQ(read_state(repo), (GitState{std::nullopt, head, std::nullopt}));
}

TEST_F(ReadState, LinkedWorkTreeUsesTheCommonDirectory) {
  // In a linked work tree .git is a file naming its own git directory. HEAD lies there, while
  // branches lie in the main repository's directory.
  sh_git(repo, "worktree add -q -b feature ../linked");
  fs::path linked = tmp / "linked";
  // Leaves feature only in the shared packed-refs, so the reader has to look beyond the linked
  // tree's own directory.
  sh_git(repo, "pack-refs --all");
  EXPECT_EQ(read_state(linked), (GitState{"feature", head, std::nullopt}));

  // Relative "gitdir:" lines are joined to the work tree's root.
  write_file(linked / ".git", "gitdir: ../repo/.git/worktrees/linked\n");
  EXPECT_EQ(read_state(linked), (GitState{"feature", head, std::nullopt}));

  // Loose references in the work tree's own git directory count too, and
  // busy markers are looked for there.
  fs::path own = repo / ".git/worktrees/linked";
  write_file(own / "refs/mine", head + "\n");
  write_file(own / "HEAD", "ref: refs/mine\n");
  write_file(own / "MERGE_HEAD", head + "\n");
  EXPECT_EQ(read_state(linked), (GitState{std::nullopt, head, "a merge is in progress"}));
  // The marker lies in the linked tree's directory, so the main work tree is not busy.
  EXPECT_EQ(read_state(repo), (GitState{"main", head, std::nullopt}));
}

TEST_F(ReadState, BusyMarkersInTableOrder) {
  // A trailing slash stands for a directory; the other markers are made as empty files, so their
  // presence counts and not their content. The last two cases set two markers each and list the
  // one that must win second, which shows that the order of creation does not decide.
  struct Case {
    std::vector<std::string> markers;
    std::string busy;
  } cases[] = {
      {{"index.lock"}, "git is working in this repository"},
      {{"MERGE_HEAD"}, "a merge is in progress"},
      {{"rebase-merge/"}, "a rebase is in progress"},
      {{"rebase-apply/"}, "a rebase is in progress"},
      {{"CHERRY_PICK_HEAD"}, "a cherry-pick is in progress"},
      {{"REVERT_HEAD"}, "a revert is in progress"},
      {{"BISECT_LOG"}, "a bisect is in progress"},
      {{"MERGE_HEAD", "index.lock"}, "git is working in this repository"},
      {{"BISECT_LOG", "REVERT_HEAD"}, "a revert is in progress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.busy);
    for (const auto& m : c.markers) {
      if (m.ends_with('/')) {
        fs::create_directories(repo / ".git" / m);
      } else {
        write_file(repo / ".git" / m, "");
      }
    }
    EXPECT_EQ(read_state(repo), (GitState{"main", head, c.busy}));
    // Without a slash, find gives npos and substr keeps the whole name. Each case has to clean up,
    // or its marker would show in the next one.
    for (const auto& m : c.markers)
      fs::remove_all(repo / ".git" / m.substr(0, m.find('/')));
  }
  EXPECT_EQ(read_state(repo), (GitState{"main", head, std::nullopt}));
}

TEST_F(ReadState, SymbolicChainsFollowAtMostFiveFiles) {
  // Marks every run of git, to show when the fallback is used.
  auto git = fake_git(tmp, "touch \"$(dirname \"$0\")/ran\"; echo " + std::string(40, 'c') + "\n");
  // Writes s0 to s(files - 1) as links to the next name and the id into the last, so resolving s0
  // reads files + 1 files.
  auto chain = [&](int files) {
    for (int i = 0; i < files; ++i) {
      write_file(repo / ".git/refs/heads" / fmt::format("s{}", i),
                 fmt::format("ref: refs/heads/s{}\n", i + 1));
    }
    write_file(repo / ".git/refs/heads" / fmt::format("s{}", files), head + "\n");
    write_file(repo / ".git/HEAD", "ref: refs/heads/s0\n");
  };
  chain(4);  // s0..s3 symbolic, s4 holds the id: five files
  EXPECT_EQ(read_state(repo, with_program(git)), (GitState{"s0", head, std::nullopt}));
  EXPECT_FALSE(fs::exists(tmp / "ran"));
  // resolve() takes no program, so this shows the id coming from the files alone.
  EXPECT_EQ(resolve(repo / ".git", repo / ".git", "refs/heads/s0"), head);

  // Now s0 to s4 are links and the id is in a sixth file. resolve() gives up after five, and
  // read_state asks git instead, which here answers with forty c's.
  chain(5);  // the fifth file is symbolic too
  EXPECT_EQ(resolve(repo / ".git", repo / ".git", "refs/heads/s0"), std::nullopt);
  EXPECT_EQ(read_state(repo, with_program(git)),
            (GitState{"s0", std::string(40, 'c'), std::nullopt}));
  EXPECT_TRUE(fs::exists(tmp / "ran"));

  // A cycle ends the same way.
  write_file(repo / ".git/refs/heads/s1", "ref: refs/heads/s0\n");
  EXPECT_EQ(resolve(repo / ".git", repo / ".git", "refs/heads/s0"), std::nullopt);
}

TEST_F(ReadState, PackedRefsLinesMatchExactly) {
  std::string other(40, 'b');
  // Without the loose file the answer has to come from packed-refs.
  fs::remove(repo / ".git/refs/heads/main");
  // Three lines must be passed over: a longer name that begins with refs/heads/main, a 39-digit id
  // for the right name, and the "^" line, which belongs to the entry before it. The matching line
  // ends in CR LF, and the CR must not become part of the name.
  write_file(repo / ".git/packed-refs", "# pack-refs with: peeled fully-peeled sorted \r\n" +
                                            other + " refs/heads/main2\r\n" + std::string(39, 'd') +
                                            " refs/heads/main\n" + head + " refs/heads/main\r\n^" +
                                            other + "\n");
  EXPECT_EQ(resolve(repo / ".git", repo / ".git", "refs/heads/main"), head);
  EXPECT_EQ(resolve(repo / ".git", repo / ".git", "refs/heads/mai"), std::nullopt);
}

TEST_F(ReadState, NotAWorkTreeGivesNothing) {
  TempDir other;
  EXPECT_EQ(read_state(other.path()), std::nullopt);
  // The link is well formed but leads to no directory, so it counts as no work tree.
  write_file(other / ".git", "gitdir: missing/dir\n");
  EXPECT_EQ(read_state(other.path()), std::nullopt);
  write_file(other / ".git", "not a link\n");
  EXPECT_EQ(read_state(other.path()), std::nullopt);
  // A pipe where HEAD should be must not stall the reader.
  fs::remove(repo / ".git/HEAD");
  // Opening a pipe for reading normally waits until someone opens it for writing, which nobody
  // does here.
  ASSERT_EQ(::mkfifo((repo / ".git/HEAD").c_str(), 0600), 0);
  EXPECT_EQ(read_state(repo), std::nullopt);
}

// ---------------------------------------------------------------- objects, trees and diffs

TEST(GitObjects, HasObjectAndHasCommit) {
  TempDir tmp;
  auto repo = new_repo(tmp);
  write_file(repo / "f.txt", "content\n");
  std::string commit = commit_all(repo, "c");
  // A blob is an object but not a commit, which is the difference between the two functions.
  std::string blob = sh_git(repo, "rev-parse HEAD:f.txt");
  std::string missing(40, 'e');

  EXPECT_TRUE(has_object(repo, commit));
  EXPECT_TRUE(has_object(repo, blob));
  EXPECT_FALSE(has_object(repo, missing));
  EXPECT_TRUE(has_commit(repo, commit));
  EXPECT_FALSE(has_commit(repo, blob));
  EXPECT_FALSE(has_commit(repo, missing));
  // A git that cannot be started counts as "not there", since the result has no room for an error.
  EXPECT_FALSE(has_object(repo, commit, with_program(tmp / "no-such-git")));

  // Ids from elsewhere never reach git unless they are ids.
  auto git = fake_git(tmp, "touch \"$(dirname \"$0\")/ran\"\n");
  for (std::string bad : {std::string("HEAD"), std::string("--help"), commit.substr(1)}) {
    EXPECT_FALSE(has_object(repo, bad, with_program(git)));
    EXPECT_FALSE(has_commit(repo, bad, with_program(git)));
  }
  // The script leaves this file on any run, so its absence covers all six calls above.
  EXPECT_FALSE(fs::exists(tmp / "ran"));
}

TEST(GitObjects, AncestryAndStagedChanges) {
  TempDir tmp;
  auto repo = new_repo(tmp);
  write_file(repo / "f.txt", "1\n");
  std::string a = commit_all(repo, "a");
  write_file(repo / "f.txt", "2\n");
  std::string b = commit_all(repo, "b");

  EXPECT_EQ(is_ancestor(repo, a, b), true);
  EXPECT_EQ(is_ancestor(repo, b, a), false);
  // An unknown commit must come back as an error. Taken for a plain "no", it would look like
  // diverged histories.
  auto missing = is_ancestor(repo, std::string(40, 'e'), b);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("git merge-base: fatal: "))
      << missing.error().to_string();
  // Refused before git is started: git would have understood HEAD~1.
  auto bad = is_ancestor(repo, "HEAD~1", b);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "not an object id: \"HEAD~1\"");

  EXPECT_EQ(has_staged_changes(repo), false);
  // An edit in the work tree alone does not count; only the index compared with HEAD does, so the
  // answer changes after the add.
  write_file(repo / "f.txt", "3\n");
  EXPECT_EQ(has_staged_changes(repo), false);
  sh_git(repo, "add f.txt");
  EXPECT_EQ(has_staged_changes(repo), true);
  // A failed check is an error and not "nothing staged".
  auto outside = has_staged_changes(tmp / "no-such-dir");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().code(), std::errc::no_such_file_or_directory);
}

TEST(GitObjects, TreeAndChangesOfRealCommits) {
  TempDir tmp;
  auto repo = new_repo(tmp);
  std::string odd_name = "odd\t\xFF name\n.txt";  // tab, invalid UTF-8, line feed
  write_file(repo / "a.txt", "a1\n");
  write_file(repo / "dir/b.txt", "b1\n");
  write_file(repo / odd_name, "odd\n");
  fs::create_symlink("a.txt", repo / "link");
  sh_git(repo, "add -A");
  // A submodule entry without a submodule: committed without `add -A`,
  // which would drop it again.
  sh_git(repo, "update-index --add --cacheinfo 160000," + std::string(40, '1') + ",sub");
  sh_git(repo, "commit -q -m from");
  std::string from = sh_git(repo, "rev-parse HEAD");
  std::string a1 = sh_git(repo, "rev-parse HEAD:a.txt");

  // Together these steps cover a changed, a deleted and an added file, an odd name, a link with a
  // new target and a submodule with a new id, which makes the six entries expected below.
  write_file(repo / "a.txt", "a2\n");
  fs::remove(repo / "dir/b.txt");
  write_file(repo / "c.txt", "c\n");
  write_file(repo / odd_name, "odd2\n");
  fs::remove(repo / "link");
  fs::create_symlink("c.txt", repo / "link");
  sh_git(repo, "add -A");
  // The add before this dropped sub, as no such folder exists, so the entry is put back with
  // another id.
  sh_git(repo, "update-index --add --cacheinfo 160000," + std::string(40, '2') + ",sub");
  sh_git(repo, "commit -q -m to");
  std::string to = sh_git(repo, "rev-parse HEAD");

  auto t = tree(repo, to);
  ASSERT_TRUE(t) << t.error().to_string();
  // tree() gives names as cleaned text, so the invalid byte becomes U+FFFD, while changed() below
  // keeps the raw byte.
  std::string shown_odd = "odd\t\xEF\xBF\xBD name\n.txt";
  std::vector<std::string> paths;
  for (const auto& [p, id] : *t)
    paths.push_back(p);
  // sub is missing because a submodule entry names a commit and not a blob; the link stays, as its
  // target is stored as a blob.
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "c.txt", "link", shown_odd}));
  EXPECT_EQ(t->at("a.txt"), sh_git(repo, "rev-parse HEAD:a.txt"));
  EXPECT_EQ(t->at("link"), sh_git(repo, "rev-parse HEAD:link"));

  auto c = changed(repo, from, to);
  ASSERT_TRUE(c) << c.error().to_string();
  std::string a2 = sh_git(repo, "rev-parse HEAD:a.txt");
  std::string b1 = sh_git(repo, "rev-parse " + from + ":dir/b.txt");
  std::string cc = sh_git(repo, "rev-parse HEAD:c.txt");
  // The entries are read by index from here on, so a wrong count has to stop the test.
  ASSERT_EQ(c->size(), 6u);
  EXPECT_EQ((*c)[0], (Changed{"a.txt", a1, a2, false}));
  EXPECT_EQ((*c)[1], (Changed{"c.txt", std::nullopt, cc, false}));
  EXPECT_EQ((*c)[2], (Changed{"dir/b.txt", b1, std::nullopt, false}));
  EXPECT_EQ((*c)[3].path, "link");
  EXPECT_TRUE((*c)[3].special);
  EXPECT_EQ((*c)[4].path, odd_name);  // git's bytes, usable on disk
  EXPECT_EQ((*c)[5], (Changed{"sub", std::string(40, '1'), std::string(40, '2'), true}));

  // Both functions take ids only, even where git would resolve the name.
  EXPECT_FALSE(tree(repo, "HEAD"));
  EXPECT_FALSE(changed(repo, from, "main"));
}

TEST(GitObjects, ParsingSkipsWhatItCannotUse) {
  TempDir tmp;
  // The s suffix applies to the joined literal and keeps the NUL bytes; a plain C string would end
  // at the first one. The pieces are split after \0 because a digit right behind it would be read
  // as part of the octal escape.
  write_file(tmp / "out",
             "100644 blob aaaa\tkeep\0\0no tab here\0"
             "160000 commit bbbb\tsub\0"
             "100644 blob cccc\tdup\0"
             "100644 blob dddd\tdup\0"
             "120000 blob eeee\tlink\0"s);
  auto git = fake_git(tmp, "cat \"$(dirname \"$0\")/out\"\n");
  auto t = tree(tmp.path(), std::string(40, 'a'), with_program(git));
  ASSERT_TRUE(t) << t.error().to_string();
  // The empty record, the one without a tab and the submodule are gone. Of the two entries for dup
  // the later one stays.
  EXPECT_EQ(*t, (std::map<std::string, std::string>{
                    {"keep", "aaaa"}, {"dup", "dddd"}, {"link", "eeee"}}));

  // Each header is followed by its path as a record of its own. The header with too few fields
  // must take its path with it, or every later pair would be shifted by one. The last header has
  // no path and is dropped.
  write_file(tmp / "out",
             ":100644 100644 1111 2222 M\0plain\0"
             "::000000 100644 0000 3333 A\0added\0"
             ":12 100644 4444 0000 D\0short-mode\0"
             ":100644 100644 5555\0too-few\0"
             ":100644 160000 6666 7777 T\0to-sub\0"
             ":100644 100644 8888 9999 M\0"s);
  auto c = changed(tmp.path(), std::string(40, 'a'), std::string(40, 'b'), with_program(git));
  ASSERT_TRUE(c) << c.error().to_string();
  // An id made only of zeros means that side has no file, so 0000 becomes an empty value. A
  // submodule mode on one side is enough to mark the entry as special.
  EXPECT_EQ(*c, (std::vector<Changed>{{"plain", "1111", "2222", false},
                                      {"added", std::nullopt, "3333", false},
                                      {"short-mode", "4444", std::nullopt, false},
                                      {"to-sub", "6666", "7777", true}}));
}

// ---------------------------------------------------------------- blob ids

TEST(GitBlobs, SameBlobMatchesGitIncludingLineEndings) {
  TempDir tmp;
  auto repo = new_repo(tmp);
  // raw.txt is stored with its CR LF endings. crlf.txt is stored with LF and gets CR LF only on
  // checkout, so its bytes on disk differ from the blob.
  write_file(repo / ".gitattributes", "crlf.txt text eol=crlf\nraw.txt -text\n");
  write_file(repo / "lf.txt", "one\ntwo\n");
  write_file(repo / "raw.txt", "one\r\ntwo\r\n");
  write_file(repo / "auto.txt", "one\r\ntwo\r\n");
  write_file(repo / "crlf.txt", "one\r\ntwo\r\n");
  sh_git(repo, "-c core.autocrlf=true add -A");
  commit_all(repo, "c");
  // The checkout rule gives crlf.txt CRLF endings on disk; git stored LF.
  fs::remove(repo / "crlf.txt");
  sh_git(repo, "checkout -- crlf.txt");
  ASSERT_EQ(read_file(repo / "crlf.txt"), "one\r\ntwo\r\n");

  auto blob = [&](const char* name) { return sh_git(repo, std::string("rev-parse HEAD:") + name); };
  // lf.txt and raw.txt match byte for byte. auto.txt and crlf.txt match only once CR LF is turned
  // into LF, so same_blob has to accept either form.
  for (const char* name : {"lf.txt", "raw.txt", "auto.txt", "crlf.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(same_blob(util::as_bytes(read_file(repo / name)), blob(name)));
  }
  // Stored as-is, so the LF form does not match.
  EXPECT_FALSE(same_blob(util::as_bytes(std::string("one\ntwo\n")), blob("raw.txt")));
  EXPECT_FALSE(same_blob(util::as_bytes(std::string("one\ntwo\n\n")), blob("lf.txt")));
  // Only a CR directly before an LF goes.
  EXPECT_FALSE(same_blob(util::as_bytes(std::string("one\rtwo\n")), blob("lf.txt")));
  // Mixed endings work too: the one CR goes, the plain LF stays, and "one\ntwo\n" is left.
  EXPECT_TRUE(same_blob(util::as_bytes(std::string("one\r\ntwo\n")), blob("lf.txt")));
  // An empty blob, and a 64-digit id never matches.
  EXPECT_TRUE(same_blob({}, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"));
  EXPECT_FALSE(same_blob({}, std::string(64, '0')));
}

TEST(GitBlobs, HashFilesNamesExactlyEachFile) {
  TempDir tmp;
  auto repo = new_repo(tmp);
  // Names that a line-based reader could take for others.
  std::vector<std::string> names = {"a", "\"a\"", "new\nline", "ends\r", "back\\slash", "sp ace"};
  // Every file gets its own content, so an id that lands at the wrong index is noticed.
  for (size_t i = 0; i < names.size(); ++i)
    write_file(repo / names[i], fmt::format("content {}", i));
  auto ids = hash_files(repo, names);
  ASSERT_TRUE(ids) << ids.error().to_string();
  ASSERT_EQ(ids->size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_TRUE(same_blob(util::as_bytes(fmt::format("content {}", i)), (*ids)[i])) << names[i];
  }
  EXPECT_EQ((*ids)[0], sh_git(repo, "hash-object a"));

  // No git for no paths; lines lose a trailing CR.
  EXPECT_EQ(hash_files(repo, {}, with_program(tmp / "no-such-git")), std::vector<std::string>{});
  // Only line endings are taken off. The empty third line stays as an element, so two paths give
  // three results here.
  auto git = fake_git(tmp, "cat >/dev/null; printf 'id1\\r\\nid2\\n\\n'\n");
  EXPECT_EQ(hash_files(repo, {"x", "y"}, with_program(git)),
            (std::vector<std::string>{"id1", "id2", ""}));
  // One path that cannot be read fails the whole call; there is no partial list.
  auto missing = hash_files(repo, {"absent"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("git hash-object: "))
      << missing.error().to_string();
}

// ---------------------------------------------------------------- fetch

bool process_gone(pid_t pid) {
  // A killed process stays visible as a zombie, state Z, until its parent collects it. The helper
  // is no direct child of this process, which cannot do that, so a zombie counts as gone.
  std::string stat;
  try {
    stat = read_file(fmt::format("/proc/{}/stat", pid));
  } catch (const std::exception&) {
    return true;
  }
  // The program name stands in brackets and may hold spaces or brackets itself, so the last one is
  // searched for. In "12 (sleep) Z 1" the state letter is two characters after it.
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

TEST(GitFetch, BringsCommitsFromARemote) {
  TempDir tmp;
  auto origin = new_repo(tmp, "origin");
  commit_all(origin, "first");
  ASSERT_EQ(
      fernhold::testing::run("git clone -q " + origin.string() + " " + (tmp / "clone").string())
          .status,
      0);
  std::string next = commit_all(origin, "second");
  // Makes sure the commit was not there beforehand, so that the check after the fetch proves
  // something.
  EXPECT_FALSE(has_commit(tmp / "clone", next));
  auto r = fetch(tmp / "clone");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(has_commit(tmp / "clone", next));
}

TEST(GitFetch, FailureAndVerboseErrorOutput) {
  TempDir tmp;
  auto fails = fake_git(tmp, "echo 'fatal: unreachable' >&2; exit 128\n");
  auto r = fetch(tmp.path(), with_program(fails));
  ASSERT_FALSE(r);
  // Unlike the errors of git_ok, this message is fixed and leaves out what git printed.
  EXPECT_EQ(r.error().to_string(), "git fetch failed");

  // More error output than a pipe holds, then success: nothing waits for the deadline.
  auto chatty = fake_git(tmp, "head -c 2000000 /dev/zero >&2; exit 0\n");
  EXPECT_TRUE(fetch(tmp.path(), with_program(chatty)));
}

TEST(GitFetch, DeadlineKillsGitAndEverythingItStarted) {
  TempDir tmp;
  // The script starts a second process and waits for it, as git does with its transport helpers.
  // Killing only the script would leave the sleep running.
  auto hangs = fake_git(tmp, "sleep 300 &\necho $! > \"$(dirname \"$0\")/child.pid\"\nwait\n");
  Options opts = with_program(hangs);
  // Long enough for the script to write child.pid, which the test needs later, and far below the
  // 300 seconds of the sleep.
  opts.fetch_deadline = std::chrono::milliseconds(1000);
  auto r = fetch(tmp.path(), opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "git fetch timed out");

  // git itself was reaped: this process has no child left.
  int status;
  // -1 with ECHILD means there is no child of any kind. A git still running would give 0, and one
  // that had ended but was not collected would give its process id.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // The helper it started was killed with it.
  ASSERT_TRUE(fs::exists(tmp / "child.pid"));
  pid_t helper = std::stoi(read_file(tmp / "child.pid"));
  bool gone = false;
  // The kill takes effect on its own time, so this polls for up to 500 * 10 ms = 5 seconds before
  // it counts as a failure.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = process_gone(helper);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  // Keeps a failed test from leaving the sleep behind.
  if (!gone) ::kill(helper, SIGKILL);
}

// ---------------------------------------------------------------- move_branch

class MoveBranch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Commit b changes both a.txt and ":a.txt" compared with a. main ends up checked out at a, so
    // the files on disk hold a1 and s1 before each move.
    repo = new_repo(tmp);
    write_file(repo / "a.txt", "a1\n");
    write_file(repo / ":a.txt", "s1\n");
    write_file(repo / "keep.txt", "k1\n");
    a = commit_all(repo, "a");
    sh_git(repo, "checkout -q -b other");
    write_file(repo / "a.txt", "a2\n");
    write_file(repo / ":a.txt", "s2\n");
    b = commit_all(repo, "b");
    sh_git(repo, "checkout -q main");
  }
  std::string main_at() { return sh_git(repo, "rev-parse refs/heads/main"); }
  std::string last_reflog() { return sh_git(repo, "reflog -1 --format=%gs refs/heads/main"); }

  TempDir tmp;
  fs::path repo;
  std::string a, b;
};

TEST_F(MoveBranch, MovesResetsAndChecksOutExactlyTheListedPaths) {
  // The move takes three steps: the branch goes from a to b, the index is reset to match it, and
  // the listed paths are checked out.
  auto r = move_branch(repo, "main", a, b, "Fernhold: follow laptop", {":a.txt"});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(main_at(), b);
  EXPECT_EQ(last_reflog(), "Fernhold: follow laptop");
  EXPECT_EQ(has_staged_changes(repo), false);
  // The name is a literal path: as a path spec it would mean a.txt.
  EXPECT_EQ(read_file(repo / ":a.txt"), "s2\n");
  // a.txt also differs in b but was not listed, so it keeps its old content. Bringing unlisted
  // files up to date is left to the caller.
  EXPECT_EQ(read_file(repo / "a.txt"), "a1\n");
}

TEST_F(MoveBranch, BranchMovedMeanwhileIsLeftAlone) {
  // The ids are swapped: main is expected at b but is at a. git compares the old value as it
  // updates the reference, so a commit made in the meantime is not lost.
  auto r = move_branch(repo, "main", b, a, "Fernhold: follow laptop", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("git update-ref: fatal: "))
      << r.error().to_string();
  EXPECT_EQ(main_at(), a);
  // The expected old value must be a full id as well; a name such as HEAD is refused.
  EXPECT_FALSE(move_branch(repo, "main", "HEAD", b, "m", {}));
  EXPECT_EQ(main_at(), a);
}

TEST_F(MoveBranch, FailedResetPutsTheBranchBack) {
  // Only reset fails; every other subcommand goes on to the real git. The branch has therefore
  // already moved to b when the error comes and has to be moved back.
  auto git = fake_git(tmp,
                      "if [ \"$1\" = reset ]; then echo 'fatal: cannot reset' >&2; exit 128; fi\n"
                      "exec git \"$@\"\n");
  auto r =
      move_branch(repo, "main", a, b, "Fernhold: follow laptop", {":a.txt"}, with_program(git));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "git reset: fatal: cannot reset");
  EXPECT_EQ(main_at(), a);
  // The way back is a reference update of its own, with its own reflog message. The file below
  // still holds s1, because the checkout comes after the reset and was not reached.
  EXPECT_EQ(last_reflog(), "Fernhold: undo");
  EXPECT_EQ(read_file(repo / ":a.txt"), "s1\n");
}

TEST_F(MoveBranch, FailedCheckoutLeavesTheBranchMoved) {
  auto r = move_branch(repo, "main", a, b, "Fernhold: follow laptop", {"not-in-b.txt"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("git checkout: ")) << r.error().to_string();
  // By now the branch and the index agree on b, so a path that cannot be checked out is reported
  // without undoing the move.
  EXPECT_EQ(main_at(), b);
}

}  // namespace
}  // namespace fernhold::engine::git
