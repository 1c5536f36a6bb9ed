/*
 * Checks the stream of events a walk produces: files, skipped items with their reasons, and
 * errors, in a fixed order. Tests build a tree, walk it with a callback and compare the collected
 * lines, so order and completeness are checked together. Three entry points are covered: a walk
 * from a root, a walk continued from a level opened earlier, and a classifier that can start at
 * any directory below its root. The total size of a directory is counted separately and ignores
 * the skip rules.
 */
#include "devfilter/walk.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "testing/permissions.h"
#include "tree.h"

namespace fernhold::devfilter {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using Lines = std::vector<std::string>;

TEST(Walk, DepthFirstInByteOrder) {
  TempDir tmp;
  test::make_tree(tmp.path(), {"b.txt", "a.txt", "A/x", "A/node_modules/m.js", ".DS_Store"});
  fs::create_symlink("A", tmp / "ln");
  // Byte order puts `.` (0x2E) before `A` (0x41) and `A` before `a` (0x61). A directory's contents
  // appear at its own place in the order, and inside `A` the name `node_modules` precedes `x`.
  // File sizes are the lengths of the paths, since `make_tree` writes each path into its file:
  // `A/x` gives 3.
  EXPECT_EQ(test::walk_lines(tmp.path()),
            (Lines{
                "skip .DS_Store OS or editor clutter",
                "skip A/node_modules/ node_modules is generated wherever it appears",
                "file A/x 3",
                "file a.txt 5",
                "file b.txt 5",
                "skip ln links are not followed",
            }));
}

TEST(Walk, EventDetails) {
  TempDir tmp;
  write_file(tmp / ".DS_Store", "1234567");
  test::make_tree(tmp.path(), {"node_modules/x"});
  ASSERT_EQ(mkfifo((tmp / "pipe").c_str(), 0600), 0);
  fs::create_symlink(tmp / ".DS_Store", tmp / "ln");

  std::vector<std::string> seen;
  walk(tmp.path(), [&](const Event& e) {
    // The pipe is the only item that arrives as a file here. It is reported with size 0 and a
    // default time, not with values from the file system.
    if (auto* f = std::get_if<Event::File>(&e.value)) {
      EXPECT_EQ(f->path, (tmp / "pipe").native());
      EXPECT_EQ(f->size, 0u);
      EXPECT_EQ(f->mtime, util::FileTime{});
      seen.push_back("file");
    } else if (auto* s = std::get_if<Event::Skipped>(&e.value)) {
      seen.push_back(fs::path(s->path).filename().string() + " " + std::to_string(s->size) +
                     (s->is_dir ? " dir" : " nondir"));
    }
  });
  // A skipped file reports its real size, 7 bytes. The link reports 0 and not the 7 bytes of its
  // target, and a skipped directory reports 0 because it is not entered.
  EXPECT_EQ(seen, (Lines{".DS_Store 7 nondir", "ln 0 nondir", "node_modules 0 dir", "file"}));
}

TEST(Walk, SignedDirectories) {
  TempDir tmp;
  const std::string tag = "Signature: 8a477f597d28d172789f06886806bc55";
  write_file(tmp / "out/CACHEDIR.TAG", tag);
  write_file(tmp / "keep/CACHEDIR.TAG", tag);
  // The negated pattern whitelists `keep`, and that outranks the tag inside it. `out` has the same
  // tag and no such rule, so it is skipped.
  write_file(tmp / ".gitignore", "!keep/\n");
  write_file(tmp / "CACHEDIR.TAG", tag);  // the root itself is never tested
  EXPECT_EQ(test::walk_lines(tmp.path()),
            (Lines{
                "file .gitignore 7",
                "file CACHEDIR.TAG 43",
                "file keep/CACHEDIR.TAG 43",
                "skip out/ contains CACHEDIR.TAG, which marks the directory as generated",
            }));
}

TEST(Walk, ErrorsDoNotStopTheWalk) {
  TempDir tmp;
  // A root that cannot be opened gives one error event for the root itself, whose path relative to
  // itself is `.`.
  EXPECT_EQ(test::walk_lines(tmp / "missing"), (Lines{"error ."}));

  test::make_tree(tmp.path(), {"a/x", "b/y", "c/z", "d/w", "e/v"});
  // The level is read before the tree is changed, so the walk below works from outdated entries.
  // This reproduces, without any timing, what happens when files change during a walk.
  auto level = Level::open(tmp.path(), {});
  ASSERT_TRUE(level);
  // After their parent was listed, b vanishes, c becomes a file and d a link.
  fs::remove_all(tmp / "b");
  fs::remove_all(tmp / "c");
  write_file(tmp / "c", "");
  fs::remove_all(tmp / "d");
  // Following this link would list `a/x` a second time. The walk must refuse to enter it, which
  // shows up as "Not a directory" for `d`.
  fs::create_directory_symlink(tmp / "a", tmp / "d");
  std::vector<std::string> seen;
  walk_level(tmp.path(), *level, [&](const Event& e) {
    if (auto* x = std::get_if<Event::Error>(&e.value)) {
      seen.push_back("error " + fs::path(x->path).filename().string() + " " + x->error.message());
    } else if (auto* f = std::get_if<Event::File>(&e.value)) {
      seen.push_back("file " + fs::path(f->path).filename().string());
    }
  });
  EXPECT_EQ(seen, (Lines{"file x", "error b No such file or directory (os error 2)",
                         "error c Not a directory (os error 20)",
                         "error d Not a directory (os error 20)", "file v"}));
}

TEST(Walk, UnreadableDirectory) {
  TempDir tmp;
  test::make_tree(tmp.path(), {"a/x", "b/y", "c/z", "d/w"});
  fs::permissions(tmp / "b", fs::perms::none);
  // Listable, but its entries cannot be looked up: no file of size 0 for w.
  fs::permissions(tmp / "d", fs::perms::owner_read);
  Lines lines;
  // Runs the walk where file modes take effect and returns false if that cannot be arranged, since
  // a privileged user can read the directories regardless.
  bool bound = testing::with_modes_binding([&] { lines = test::walk_lines(tmp.path()); });
  // The modes are restored before the skip and the comparison, so the tree can be deleted on
  // either way out.
  fs::permissions(tmp / "b", fs::perms::owner_all);
  fs::permissions(tmp / "d", fs::perms::owner_all);
  if (!bound) GTEST_SKIP() << "cannot make file modes bind here";
  EXPECT_EQ(lines, (Lines{"file a/x 3", "error b", "file c/z 3", "error d"}));
}

// Starting below the root must give the same verdicts as a full walk. `node_modules/m` yields
// nothing because its parent is skipped, although no rule names `m`. A missing start or a plain
// file also yields nothing, not even an error, unlike a missing root.
TEST(Walk, Subtrees) {
  TempDir tmp;
  const fs::path& root = tmp.path();
  test::make_tree(root, {"src/a/x.c", "src/b.c", "node_modules/m/i.js", "other.c"});
  Classifier c(root);
  EXPECT_EQ(test::walk_lines(c, root / "src"), (Lines{"file src/a/x.c 9", "file src/b.c 7"}));
  EXPECT_EQ(test::walk_lines(c, root / "src/a"), (Lines{"file src/a/x.c 9"}));
  EXPECT_EQ(test::walk_lines(c, root / "node_modules"), Lines{});
  EXPECT_EQ(test::walk_lines(c, root / "node_modules/m"), Lines{});
  EXPECT_EQ(test::walk_lines(c, root / "gone"), Lines{});
  EXPECT_EQ(test::walk_lines(c, root / "other.c"), Lines{});
}

TEST(Walk, NamesThatAreNotUtf8KeepTheirBytes) {
  TempDir tmp;
  const std::string name = "caf\xE9.txt";  // Latin-1
  write_file(tmp / name, "x");
  std::vector<fs::path> files;
  walk(tmp.path(), [&](const Event& e) {
    if (auto* f = std::get_if<Event::File>(&e.value)) files.push_back(f->path);
  });
  ASSERT_EQ(files.size(), 1u);
  // 0xE9 alone is not valid UTF-8. Event paths must carry the raw byte, because a path with a
  // replacement character would name a file that does not exist.
  EXPECT_EQ(files[0].filename().native(), name);
  EXPECT_TRUE(fs::exists(files[0]));
}

TEST(DirSize, CountsRegularFilesWithoutFollowingLinks) {
  TempDir tmp;
  EXPECT_EQ(dir_size(tmp / "missing"), (DirSize{0, 0}));
  write_file(tmp / "big", std::string(100000, 'x'));
  test::make_tree(tmp / "t", {"a", ".git/HEAD", "node_modules/m/index.js"});
  fs::create_symlink(tmp / "big", tmp / "t/link");
  // The link leads to a folder that contains `t` itself, so following it would count `big` and run
  // in a circle.
  fs::create_directory_symlink(tmp.path(), tmp / "t/loop");
  ASSERT_EQ(mkfifo((tmp / "t/pipe").c_str(), 0600), 0);
  // The lengths of the three paths: `a` is 1, `.git/HEAD` 9 and `node_modules/m/index.js` 23.
  // Links and the pipe add neither bytes nor files, while `.git` and `node_modules` are counted
  // like any other directory.
  EXPECT_EQ(dir_size(tmp / "t"), (DirSize{1 + 9 + 23, 3}));
}

}  // namespace
}  // namespace fernhold::devfilter
