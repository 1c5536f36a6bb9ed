/*
 * Pins down which rule wins when several apply to the same entry. One test walks a tree full of
 * conflicts and compares the whole ordered list of kept and skipped entries with their reasons.
 * The other opens a single level, passes its entries one by one to `decide` and checks whether a
 * kept entry was kept by a whitelist rule or by default.
 */
#include "devfilter/decide.h"

#include <gtest/gtest.h>

#include "tree.h"

namespace fernhold::devfilter {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(Decide, RuleOrder) {
  TempDir tmp;
  const fs::path& root = tmp.path();
  write_file(root / ".gitignore", "*.log\n*.tmp\ndist/\n");
  // These rules outrank .gitignore files even from higher up: `build/` here beats `!build/` in
  // lib/.gitignore. `!node_modules/` likewise lifts the built-in rule for generated directories.
  write_file(root / ".fernholdignore", "build/\n!node_modules/\n");
  write_file(root / ".git/HEAD", "ref: refs/heads/main\n");
  // `!keep.tmp` overrides both the root's `*.tmp` and the built-in clutter rule. Its neighbour
  // other.tmp is reported as clutter, so that rule comes before a plain git ignore.
  write_file(root / "lib/.gitignore", "!build/\n!keep.tmp\n");
  write_file(root / "web/package.json", "{}");
  // A .git file starts a work tree of its own, where the outer .gitignore has no say: wt/a.log is
  // kept despite `*.log`.
  write_file(root / "wt/.git", "gitdir: elsewhere\n");
  // Some names have the wrong type on purpose: node_modules as a file and .DS_Store as a directory
  // are both kept.
  test::make_tree(root, {"app.log", "npm-debug.log", "node_modules/pkg/index.js", "web/dist/out.js",
                         "web/node_modules/x.js", "lib/build/a.o", "lib/keep.tmp", "lib/other.tmp",
                         "wt/a.log", "misc/node_modules", "misc/.DS_Store/x", "links/target/f"});
  // As a link, this .git is skipped for being a link, which is tested before the name.
  fs::create_symlink("target", root / "links/.git");

  // A skipped directory gives one line and is not entered, so .git/HEAD does not appear.
  EXPECT_EQ(test::walk_lines(root),
            (std::vector<std::string>{
                "file .fernholdignore 22",
                "skip .git/ git's own database; history lives on the git remote",
                "file .gitignore 18",
                "skip app.log matches `*.log` in .gitignore",
                "file lib/.gitignore 18",
                "skip lib/build/ matches `build/` in .fernholdignore",
                "file lib/keep.tmp 12",
                "skip lib/other.tmp OS or editor clutter",
                "skip links/.git links are not followed",
                "file links/target/f 14",
                "file misc/.DS_Store/x 16",
                "file misc/node_modules 17",
                "file node_modules/pkg/index.js 25",
                "skip npm-debug.log OS or editor clutter",
                "skip web/dist/ output of the node project next to it",
                "file web/node_modules/x.js 21",
                "file web/package.json 2",
                "skip wt/.git git's own database; history lives on the git remote",
                "file wt/a.log 8",
            }));
}

TEST(Decide, WhitelistFlag) {
  TempDir tmp;
  const fs::path& root = tmp.path();
  write_file(root / ".fernholdignore", "!node_modules/\n!.git\n!ln\n");
  write_file(root / ".gitignore", "!dist/\n");
  write_file(root / "package.json", "{}");
  // A trailing slash makes a directory instead of a file, which the rules ending in a slash need
  // in order to match.
  test::make_tree(root, {"node_modules/", ".git/", "dist/", "src/"});
  fs::create_symlink("src", root / "ln");
  auto level = Level::open(root, {});
  ASSERT_TRUE(level);
  auto whitelisted = [&](std::string_view name) -> std::optional<bool> {
    for (const Entry& e : level->entries) {
      if (e.display_name != name) continue;
      Decision d = decide((root / e.name).native(), e, level->rules);
      if (d.skip()) return std::nullopt;
      // `keep()` is read only once `skip()` has been ruled out.
      return d.keep()->whitelisted;
    }
    // Without this failure a mistyped name would return nullopt, which is also the expected answer
    // for a skipped entry.
    ADD_FAILURE() << name;
    return std::nullopt;
  };
  EXPECT_EQ(whitelisted("node_modules"), true);
  // An explicit `!.git` overrides even the built-in skip of git's database.
  EXPECT_EQ(whitelisted(".git"), true);
  EXPECT_EQ(whitelisted("dist"), true);  // a git whitelist keeps generated output
  EXPECT_EQ(whitelisted("src"), false);
  EXPECT_EQ(whitelisted("ln"), std::nullopt);  // links never sync
}

}  // namespace
}  // namespace fernhold::devfilter
