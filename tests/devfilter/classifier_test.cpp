/*
 * Runs a path classifier against real temporary trees and checks both its verdicts and which
 * directory listings it keeps. The fixture owns a temporary directory, a root inside it and one
 * classifier for that root; a verdict is flattened to a string so that a test can compare kind,
 * size and reason at once. Cache tests count directory listings around a call, then report a
 * change with `forget` or `invalidate` and count again. A change on disk alone does not alter
 * cached answers, so the tests write first, report second and ask third.
 */
#include "devfilter/classifier.h"

#include <gtest/gtest.h>

#include "tree.h"

namespace fernhold::devfilter {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::string show(const Result<Class>& c, const fs::path& root) {
  if (!c) return "error " + c.error().message();
  if (auto* f = std::get_if<Class::File>(&c->value)) return "file " + std::to_string(f->size);
  if (std::holds_alternative<Class::Dir>(c->value)) return "dir";
  if (std::holds_alternative<Class::Gone>(c->value)) return "gone";
  // The last alternative is fetched without a test: std::get throws if the variant ever gains
  // another one, so extend the chain above first.
  auto& x = std::get<Class::Excluded>(c->value);
  return "excluded at " + x.at.lexically_relative(root).string() + ": " + x.reason.to_string();
}

class ClassifierTest : public ::testing::Test {
 protected:
  std::string classify(std::string_view rel) {
    // An empty `rel` stands for the root itself; joining an empty path would add a trailing
    // separator.
    return show(c.classify(rel.empty() ? root : root / rel), root);
  }
  // Directories listed while running `f`.
  template <class F>
  uint64_t listings(F&& f) {
    // The counter belongs to the class and not to one classifier, so only the difference around
    // `f` means anything.
    uint64_t before = Level::listings();
    f();
    return Level::listings() - before;
  }
  TempDir tmp;
  // Members are built in this order: `root` needs `tmp`, and `c` needs `root`. The directory is
  // not created here; a test's first write does that.
  fs::path root = tmp / "root";
  Classifier c{root};
};

TEST_F(ClassifierTest, Classes) {
  // `!cache/` lifts the tag rule for that directory. `cache` and `other` hold the same tag file,
  // but only `other` ends up excluded.
  write_file(root / ".gitignore", "*.log\n!cache/\n");
  write_file(root / "cache/CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55");
  write_file(root / "other/CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55");
  test::make_tree(root, {"src/main.c", "a.log", "node_modules/x/y.js", "cache/f", "other/f"});
  fs::create_symlink("src", root / "ln");

  // The tree helper fills a file with its own relative path, so the size is the length of the
  // name: "src/main.c" has 10 characters.
  EXPECT_EQ(classify("src/main.c"), "file 10");
  EXPECT_EQ(classify("src"), "dir");
  EXPECT_EQ(classify("a.log"), "excluded at a.log: matches `*.log` in .gitignore");
  EXPECT_EQ(classify("node_modules/x/y.js"),
            "excluded at node_modules: node_modules is generated wherever it appears");
  // The excluded ancestor decides before the file is looked for, so a missing file below it is not
  // "gone".
  EXPECT_EQ(classify("node_modules/x/missing"),
            "excluded at node_modules: node_modules is generated wherever it appears");
  EXPECT_EQ(classify("ln"), "excluded at ln: links are not followed");
  EXPECT_EQ(classify("ln/main.c"), "excluded at ln: links are not followed");
  EXPECT_EQ(classify("cache/f"), "file 7");
  EXPECT_EQ(classify("other/f"),
            "excluded at other: contains CACHEDIR.TAG, which marks the directory as generated");
  EXPECT_EQ(classify("src/missing.c"), "gone");
  EXPECT_EQ(classify("gone/missing.c"), "gone");
  // A regular file in the middle of the path counts as a missing parent, not as an error.
  EXPECT_EQ(classify("src/main.c/x"), "gone");
  EXPECT_EQ(classify(""), "dir");

  // Asking for the directory state of a regular file succeeds and answers Gone.
  auto s = c.state(root / "src/main.c");
  ASSERT_TRUE(s);
  EXPECT_TRUE(std::holds_alternative<DirState::Gone>(s->value));

  // A relative path, a sibling and an ancestor all fail. "rootx" shares its first letters with
  // "root", so comparing plain text prefixes would wrongly let it in.
  for (fs::path outside : {fs::path("root/src"), tmp / "elsewhere", tmp / "rootx/a", fs::path("/")})
    EXPECT_EQ(show(c.classify(outside), root), "error path is not inside the root") << outside;
}

TEST_F(ClassifierTest, FailuresAreNotRemembered) {
  // The root has not been created yet, but it is still called a directory, without anything being
  // cached. The failed listing for "a" must leave no entry either, or the file made below would
  // stay unseen.
  EXPECT_EQ(classify(""), "dir");
  EXPECT_EQ(classify("a"), "error No such file or directory (os error 2)");
  EXPECT_EQ(c.cached(), 0u);
  test::make_tree(root, {"a"});
  EXPECT_EQ(classify("a"), "file 1");
}

TEST_F(ClassifierTest, CacheSavesListings) {
  test::make_tree(root, {"a/b/x.txt", "a/b/y.txt", "c/z.txt"});
  EXPECT_EQ(listings([&] { classify("a/b/x.txt"); }), 3u);  // root, a, a/b
  EXPECT_EQ(listings([&] { EXPECT_EQ(classify("a/b/y.txt"), "file 9"); }), 0u);
  EXPECT_EQ(listings([&] { classify("c/z.txt"); }), 1u);
  // Forgetting "a" takes "a/b" with it, hence two listings next time, while root and "c" stay
  // cached.
  c.forget(root / "a");
  EXPECT_EQ(listings([&] { classify("a/b/y.txt"); }), 2u);
  EXPECT_EQ(listings([&] { classify("c/z.txt"); }), 0u);
}

TEST_F(ClassifierTest, InvalidateDropsWhatAChangeCanAffect) {
  test::make_tree(root, {"a/b/x.txt", "a/dist/x.txt", "c/z.txt"});
  auto warm = [&] {
    classify("a/b/x.txt");
    classify("a/dist/x.txt");
    classify("c/z.txt");
  };
  warm();
  ASSERT_EQ(c.cached(), 5u);  // root, a, a/b, a/dist, c

  // A new rule file changes nothing until it is reported.
  write_file(root / "a/.gitignore", "x.txt\n");
  EXPECT_EQ(classify("a/b/x.txt"), "file 9");
  EXPECT_EQ(listings([&] { c.invalidate(root / "a/.gitignore"); }), 0u);
  EXPECT_EQ(c.cached(), 2u);  // root and c stay
  EXPECT_EQ(classify("a/b/x.txt"), "excluded at a/b/x.txt: matches `x.txt` in .gitignore");

  // A project marker beside a directory makes it output.
  warm();
  write_file(root / "a/package.json", "{}");
  c.invalidate(root / "a/package.json");
  // The marker changes how a's children are judged, so a, a/b and a/dist go, and root and c
  // remain.
  EXPECT_EQ(c.cached(), 2u);
  EXPECT_EQ(classify("a/dist/x.txt"), "excluded at a/dist: output of the node project next to it");

  // An ordinary file drops nothing but itself.
  warm();
  size_t before = c.cached();
  c.invalidate(root / "a/b/x.txt");
  EXPECT_EQ(c.cached(), before);
  c.invalidate(root / "a/b");
  // Reporting a directory drops its own listing; nothing cached lies below a/b, so the count falls
  // by one.
  EXPECT_EQ(c.cached(), before - 1);

  // A work tree's exclude file reaches the whole tree.
  warm();
  write_file(root / ".git/info/exclude", "z.txt\n");
  c.invalidate(root / ".git/info/exclude");
  EXPECT_EQ(c.cached(), 0u);
  // Rules from the exclude file are reported under the name .gitignore too.
  EXPECT_EQ(classify("c/z.txt"), "excluded at c/z.txt: matches `z.txt` in .gitignore");
}

TEST(Explain, Answers) {
  TempDir tmp;
  test::make_tree(tmp.path(), {"node_modules/x/y.js", "src/a.c"});
  auto ex = [&](std::string_view rel) { return explain(tmp.path(), tmp / rel); };
  EXPECT_EQ(ex("src/a.c"), Explanation{Explanation::Included{}});
  EXPECT_EQ(ex("src"), Explanation{Explanation::Included{}});
  EXPECT_EQ(ex("src/none.c"), Explanation{Explanation::Missing{}});
  // The parentheses keep the commas inside the braces from being read as further macro arguments.
  EXPECT_EQ(ex("node_modules/x/y.js"),
            (Explanation{
                Explanation::Excluded{Reason::everywhere("node_modules"), tmp / "node_modules"}}));
  // A path outside the root is an error, distinct from Missing, which is a successful answer.
  auto outside = explain(tmp.path(), "/etc/passwd");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().code(), std::errc::invalid_argument);
}

}  // namespace
}  // namespace fernhold::devfilter
