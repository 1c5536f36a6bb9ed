/*
 * Checks what one directory listing yields: its sorted entries and the ignore rules in force
 * there. Tests build a real tree in a temporary folder, open a level with either empty rules or
 * the rules of the level above, and read the result. Passing a parent's rules down by hand
 * imitates the descent of a walk, so inheritance can be tested without walking. Rule tests mostly
 * go through a helper that turns the decision about a path into text, which shows both the outcome
 * and which rule file caused it.
 */
#include "devfilter/level.h"

#include <gtest/gtest.h>

#include "devfilter/decide.h"
#include "tree.h"

namespace fernhold::devfilter {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Keeps the order of the entries, so one comparison checks both the sorting and the text form of
// the names.
std::vector<std::string> names(const Level& level) {
  std::vector<std::string> out;
  for (const Entry& e : level.entries)
    out.push_back(e.display_name);
  return out;
}

// The verdict about `rel` (below `dir`) under the level's rules.
std::string verdict(const fs::path& dir, const Level& level, std::string_view rel) {
  // The result has two layers: the outer one is empty on an error, the inner one when nothing
  // exists at that path. Both must hold before the entry can be used.
  auto e = Entry::stat(dir / rel);
  EXPECT_TRUE(e && *e) << rel;
  Decision d = decide((dir / rel).native(), **e, level.rules);
  if (auto* s = d.skip()) return s->reason.to_string();
  return d.keep()->whitelisted ? "kept, whitelisted" : "kept";
}

TEST(Level, SortsByDisplayNameBytes) {
  TempDir tmp;
  test::make_tree(tmp.path(), {"b", "B", "a", "A.txt", "a.txt",
                               "\xFF"
                               "x"});
  auto level = Level::open(tmp.path(), {});
  ASSERT_TRUE(level);
  // Capitals come first because `B` (0x42) is below `a` (0x61), and `a` precedes `a.txt` as its
  // prefix. The byte 0xFF is not valid UTF-8, so it is displayed as U+FFFD (EF BF BD), which sorts
  // after ASCII.
  EXPECT_EQ(names(*level),
            (std::vector<std::string>{"A.txt", "B", "a", "a.txt", "b", "\xEF\xBF\xBDx"}));
  // The raw name keeps its original byte; the replacement character would not lead back to the
  // file on disk.
  EXPECT_EQ(level->entries.back().name, "\xFFx");
}

TEST(Level, EntryKinds) {
  TempDir tmp;
  write_file(tmp / "f", "12345");
  fs::create_directory(tmp / "d");
  fs::create_symlink("nowhere", tmp / "dangling");
  auto level = Level::open(tmp.path(), {});
  ASSERT_TRUE(level);
  const auto& e = level->entries;  // d, dangling, f
  ASSERT_EQ(e.size(), 3u);
  EXPECT_TRUE(e[0].is_dir);
  // Directories report 0 whatever size the file system gives them.
  EXPECT_EQ(e[0].size, 0u);
  EXPECT_TRUE(e[1].is_symlink);
  EXPECT_FALSE(e[1].is_dir);
  EXPECT_EQ(e[2].size, 5u);
  EXPECT_GT(e[2].mtime.sec, 1600000000);

  // The link's target does not exist, so this succeeds only if the link itself is examined and not
  // what it points to.
  auto dangling = Entry::stat(tmp / "dangling");
  ASSERT_TRUE(dangling && *dangling);
  EXPECT_TRUE((*dangling)->is_symlink);
  EXPECT_EQ((*dangling)->name, "dangling");
  auto missing = Entry::stat(tmp / "missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(Entry::stat(tmp / "f/below"));  // not a directory: an error, not "missing"
}

TEST(Level, ListingFailures) {
  TempDir tmp;
  write_file(tmp / "f", "");
  auto missing = Level::open(tmp / "missing", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  // Opening a regular file as a level must fail differently from a missing path, so that callers
  // can tell "gone" from "not a directory".
  auto file = Level::open(tmp / "f", {});
  ASSERT_FALSE(file);
  EXPECT_FALSE(file.error().not_found());
}

TEST(Level, GitRulesRestartInEachWorkTree) {
  TempDir tmp;
  const fs::path& root = tmp.path();
  write_file(root / ".gitignore", "*.x\n");
  write_file(root / ".fernholdignore", "*.own\n");
  write_file(root / "plain/.gitignore", "*.y\n");
  write_file(root / "wt/.git", "gitdir: elsewhere\n");  // a linked work tree
  write_file(root / "wt/.gitignore", "*.y\n");
  test::make_tree(root, {"plain/a.x", "plain/a.y", "wt/a.x", "wt/a.y", "wt/a.own"});

  auto top = Level::open(root, {});
  ASSERT_TRUE(top);
  EXPECT_EQ(top->rules.git.size(), 1u);
  EXPECT_EQ(top->rules.own.size(), 1u);

  // An ordinary subdirectory adds its own rule set after the inherited one: index 0 stays the
  // root's `*.x`, index 1 is the new `*.y`.
  auto plain = Level::open(root / "plain", top->rules);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->rules.git.size(), 2u);
  EXPECT_EQ(plain->rules.git[0], top->rules.git[0]);  // shared, not copied
  EXPECT_EQ(verdict(root / "plain", *plain, "a.x"), "matches `*.x` in .gitignore");
  EXPECT_EQ(verdict(root / "plain", *plain, "a.y"), "matches `*.y` in .gitignore");

  auto wt = Level::open(root / "wt", top->rules);
  ASSERT_TRUE(wt);
  // The `.git` entry makes `wt` a work tree of its own, so the root's git rules are dropped and
  // `a.x` is kept. The rules from `.fernholdignore` do not restart, which is why `a.own` is still
  // skipped below.
  EXPECT_EQ(wt->rules.git.size(), 1u);
  EXPECT_EQ(verdict(root / "wt", *wt, "a.x"), "kept");
  EXPECT_EQ(verdict(root / "wt", *wt, "a.y"), "matches `*.y` in .gitignore");
  EXPECT_EQ(verdict(root / "wt", *wt, "a.own"), "matches `*.own` in .fernholdignore");
  EXPECT_EQ(verdict(root / "wt", *wt, ".git"),
            "git's own database; history lives on the git remote");
}

TEST(Level, ExcludeLinesComeAfterTheTopLevelGitignore) {
  TempDir tmp;
  const fs::path& root = tmp.path();
  write_file(root / ".gitignore", "*.log\n");
  write_file(root / ".git/info/exclude", "!keep.log\nsecret\n");
  test::make_tree(root, {"keep.log", "other.log", "secret"});
  auto level = Level::open(root, {});
  ASSERT_TRUE(level);
  // Both files end up in a single rule set. The exclude lines come last, so `!keep.log` overrides
  // `*.log`, and a match from them is also reported as coming from .gitignore.
  ASSERT_EQ(level->rules.git.size(), 1u);
  EXPECT_EQ(verdict(root, *level, "keep.log"), "kept, whitelisted");
  EXPECT_EQ(verdict(root, *level, "other.log"), "matches `*.log` in .gitignore");
  EXPECT_EQ(verdict(root, *level, "secret"), "matches `secret` in .gitignore");
}

TEST(Level, RuleFiles) {
  TempDir tmp;
  const fs::path& root = tmp.path();
  // The unclosed bracket is a malformed pattern; it must not cost the file its other line.
  write_file(root / "rules.txt", "*.a\n[broken\n");
  fs::create_directories(root / "linked");
  fs::create_symlink(root / "rules.txt", root / "linked/.gitignore");
  write_file(root / "upper/.GITIGNORE", "*.a\n");  // names are exact on this platform
  // A directory with the name of a rule file contributes no rules, and opening the level still
  // succeeds.
  fs::create_directories(root / "dir/.gitignore");
  test::make_tree(root, {"linked/x.a", "upper/x.a", "dir/x.a"});

  auto linked = Level::open(root / "linked", {});
  ASSERT_TRUE(linked);
  EXPECT_EQ(verdict(root / "linked", *linked, "x.a"), "matches `*.a` in .gitignore");
  auto upper = Level::open(root / "upper", {});
  ASSERT_TRUE(upper);
  EXPECT_TRUE(upper->rules.git.empty());
  auto dir = Level::open(root / "dir", {});
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->rules.git.empty());

  constexpr std::string_view none[] = {"nothing", "nothing/else"};
  // With none of the listed files present the result is null and not an empty rule set, so a level
  // has nothing to append.
  EXPECT_EQ(load_rules(root, none), nullptr);
}

}  // namespace
}  // namespace fernhold::devfilter
