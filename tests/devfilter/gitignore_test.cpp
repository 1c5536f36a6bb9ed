/*
 * Tests the parsing and matching of gitignore rules, mostly on path text alone. Rule lines go into
 * a builder, which reports unusable lines and then yields a matcher; a query gives the verdict
 * together with the text of the deciding rule. Tables of rules and paths cover the pattern syntax,
 * while separate tests cover case folding, the root boundary, patterns with many stars, reading
 * from a file and the problem reports.
 */
#include "devfilter/gitignore.h"

#include <gtest/gtest.h>

#include "devfilter/level.h"
#include "testing/temp_dir.h"

namespace fernhold::devfilter::gitignore {
namespace {

// "ignore RULE", "whitelist RULE" or "none" for `rel` below root "/r".
std::string query(const Matcher& m, std::string_view rel, bool is_dir) {
  // The path is absolute and `is_dir` comes from the caller, so "/r" need not exist on disk.
  Match match = m.matched("/r/" + std::string(rel), is_dir);
  switch (match.kind) {
    case Match::Kind::None:
      return "none";
    case Match::Kind::Ignore:
      return "ignore " + std::string(match.rule);
    case Match::Kind::Whitelist:
      return "whitelist " + std::string(match.rule);
  }
  // Reached only if `kind` holds a value that has no case above.
  return "?";
}

// Expects the text to have no unusable line, so a typo in a table fails here and not just as an
// odd verdict.
std::shared_ptr<const Matcher> matcher(std::string_view text, bool fold = false) {
  Builder b("/r", fold);
  EXPECT_TRUE(b.add_text(text).empty()) << text;
  return b.build();
}

// Views are enough here because the table below consists of string literals, which outlive it.
struct Case {
  std::string_view rules;
  std::string_view path;
  bool is_dir;
  std::string_view want;
};

// The last matching line wins: with `*.txt`, `!keep.txt`, `keep*` the file keep.txt is ignored by
// the third. A slash at the start or in the middle ties a pattern to the root, while one at the
// end merely limits it to directories.
TEST(Gitignore, Patterns) {
  // Only the path itself is judged, not its parents: `/dq*` would match the directory dqx, yet
  // dqx/y gives "none". Callers have to apply an ignored directory to what lies below it.
  const Case cases[] = {
      {"*.log", "a.log", false, "ignore *.log"},
      {"*.log", "d/e/a.log", false, "ignore *.log"},
      {"*.log", "a.logx", false, "none"},
      {"*.LOG", "a.log", false, "none"},
      {"/build", "build", true, "ignore /build"},
      {"/build", "x/build", true, "none"},
      {"build/", "x/build", true, "ignore build/"},
      {"build/", "build", false, "none"},
      {"doc/*.txt", "doc/a.txt", false, "ignore doc/*.txt"},
      {"doc/*.txt", "doc/x/a.txt", false, "none"},
      {"doc/*.txt", "x/doc/a.txt", false, "none"},
      {"**/foo", "a/b/foo", false, "ignore **/foo"},
      {"**/foo", "foo", false, "ignore **/foo"},
      {"**/foo/bar", "x/foo/bar", false, "ignore **/foo/bar"},
      {"abc/**", "abc/x/y", false, "ignore abc/**"},
      {"abc/**", "abc", true, "none"},
      {"a/**/b", "a/b", false, "ignore a/**/b"},
      {"a/**/b", "a/x/y/b", false, "ignore a/**/b"},
      {"a/**/b", "a/xb", false, "none"},
      {"a/**/b/**/c", "a/b/c", false, "ignore a/**/b/**/c"},
      {"a/**/b/**/c", "a/bc", false, "none"},
      {"a**b", "axxb", false, "ignore a**b"},
      {"/a**b", "ax/yb", false, "none"},
      // After a literal beginning "**" crosses directories, as in git.
      {"/dq**", "dqx/y", false, "ignore /dq**"},
      {"/dq*", "dqx/y", false, "none"},
      {"x/*/z", "x/y/z", false, "ignore x/*/z"},
      {"x/*/z", "x/y/w/z", false, "none"},
      {"?.c", "a.c", false, "ignore ?.c"},
      {"?.c", "ab.c", false, "none"},
      {"x?y", "x/y", false, "none"},
      {"[a-c]x", "bx", false, "ignore [a-c]x"},
      {"[a-c]x", "dx", false, "none"},
      {"[!a-c]y", "dy", false, "ignore [!a-c]y"},
      {"[^a-c]y", "by", false, "none"},
      {"[]]q", "]q", false, "ignore []]q"},
      {"[a-]q", "-q", false, "ignore [a-]q"},
      {"[[:digit:]]n", "7n", false, "ignore [[:digit:]]n"},
      {"[[:digit:]]n", "xn", false, "none"},
      {"[\\]]e", "]e", false, "ignore [\\]]e"},
      {"\\#hash", "#hash", false, "ignore \\#hash"},
      {"#hash", "#hash", false, "none"},
      {"\\!bang", "!bang", false, "ignore \\!bang"},
      {"qq\\*", "qq*", false, "ignore qq\\*"},
      {"qq\\*", "qqx", false, "none"},
      {"sp\\ ", "sp ", false, "ignore sp\\ "},
      {"sp  \t", "sp  \t", false, "ignore sp"},  // a tab stays in the pattern
      {"sp   ", "sp", false, "ignore sp"},
      {"*.txt\n!keep.txt", "keep.txt", false, "whitelist !keep.txt"},
      {"*.txt\n!keep.txt\nkeep*", "keep.txt", false, "ignore keep*"},
      {"!keep.txt\n*.txt", "keep.txt", false, "ignore *.txt"},
      {"*.o\ndir/\n!*.o", "dir", true, "ignore dir/"},
      {"*.o\ndir/\n!*.o", "a.o", false, "whitelist !*.o"},
      {"!\n/\n", "x", true, "none"},
      {"\xef\xbb\xbfx", "x", false, "none"},  // a BOM belongs to files only
  };
  for (const Case& c : cases) {
    auto m = matcher(c.rules);
    EXPECT_EQ(query(*m, c.path, c.is_dir), c.want) << c.rules << " / " << c.path;
  }
}

TEST(Gitignore, FoldsCaseWhenAsked) {
  auto m = matcher("*.LOG\nBuild/\n/Doc/*.TXT", true);
  EXPECT_EQ(query(*m, "a.log", false), "ignore *.LOG");
  EXPECT_EQ(query(*m, "x/BUILD", true), "ignore Build/");
  EXPECT_EQ(query(*m, "doc/A.txt", false), "ignore /Doc/*.TXT");
}

TEST(Gitignore, OnlyBelowRoot) {
  auto m = matcher("*");
  // "/rx" begins with the letters of "/r" but is not below it, so the boundary must fall on a
  // separator.
  EXPECT_EQ(m->matched("/rx/a", false).kind, Match::Kind::None);
  // The root itself is never matched, even by `*`.
  EXPECT_EQ(m->matched("/r", true).kind, Match::Kind::None);
  EXPECT_EQ(m->matched("/r/a", false).kind, Match::Kind::Ignore);
}

// Plain backtracking tries exponentially many ways to place the stars
// before it can say that a name or path does not match; the answers still
// come at once, and the same as git's.
TEST(Gitignore, ManyStarsBeforeAMissAreAnsweredQuickly) {
  std::string stars;
  for (int i = 0; i < 16; ++i)
    stars += "*a";
  // Sixteen `*a` pairs can be spread over these 60 letters in a vast number of ways, and without a
  // "b" in the name each of them fails.
  const std::string name(60, 'a');
  std::string double_stars = "a/";
  for (int i = 0; i < 20; ++i)
    double_stars += "**/x*/";
  double_stars += "end";
  std::string zero_dirs;
  for (int i = 0; i < 12; ++i)
    zero_dirs += "**/";
  std::string deep = "a";
  for (int i = 0; i < 60; ++i)
    deep += "/xy";
  // These texts are joined at run time, so the struct must own them; views would point into
  // destroyed temporaries.
  struct Owned {
    std::string rules, path;
    bool is_dir;
    std::string want;
  };
  const Owned cases[] = {
      {stars + "*b*c", name + "c", false, "none"},
      {stars + "*b*c", name + "bc", false, "ignore " + stars + "*b*c"},
      {"/" + stars + "/*b*c", name + "/" + name + "c", false, "none"},
      {"/**/" + stars + "*b*c", name + "/" + name + "c", false, "none"},
      {double_stars, deep + "/nope", false, "none"},
      {double_stars, deep + "/end", false, "ignore " + double_stars},
      {"a/" + zero_dirs + "x*z/q", deep + "/q", false, "none"},
      {zero_dirs + zero_dirs + zero_dirs + "q*/*", deep + "/main.c", false, "none"},
      {zero_dirs + zero_dirs + zero_dirs + "x*/*", deep + "/main.c", false,
       "ignore " + zero_dirs + zero_dirs + zero_dirs + "x*/*"},
  };
  for (const Owned& c : cases) {
    auto m = matcher(c.rules);
    EXPECT_EQ(query(*m, c.path, c.is_dir), c.want) << c.rules << " / " << c.path;
  }
}

TEST(Gitignore, FileLines) {
  testing::TempDir tmp;
  // Covers what a file adds to plain text: a byte order mark, CRLF endings, spaces before the CR
  // and a last line without a newline.
  testing::write_file(tmp / "rules", "\xef\xbb\xbf*.a\r\n[oops\r\n!keep.a   \r\nlast.b");
  Builder b(tmp.path().string(), false);
  auto problems = b.add_file(tmp / "rules");
  ASSERT_TRUE(problems);
  // Line numbers start at 1, and a bad line is reported without stopping the read: the other three
  // lines still become rules.
  EXPECT_EQ(*problems, (std::vector<Problem>{{2, "unclosed character class"}}));
  auto m = b.build();
  EXPECT_EQ(m->size(), 3u);
  EXPECT_EQ(m->matched((tmp / "x.a").string(), false).kind, Match::Kind::Ignore);
  // The returned rule has lost both its CR and the spaces before it.
  EXPECT_EQ(m->matched((tmp / "keep.a").string(), false).rule, "!keep.a");
  EXPECT_EQ(m->matched((tmp / "last.b").string(), false).rule, "last.b");

  Builder missing(tmp.path().string(), false);
  // A missing file and a directory are failures of the call itself, unlike a readable file with
  // bad lines, which succeeds and lists them.
  EXPECT_FALSE(missing.add_file(tmp / "nothing"));
  EXPECT_FALSE(missing.add_file(tmp.path()));
}

TEST(CheckRules, ReportsUnusableLines) {
  EXPECT_TRUE(check_rules("").empty());
  EXPECT_TRUE(check_rules("build/\r\n\r\n# note\r\n").empty());
  // Of these seven lines only the final lone backslash is a problem. `[a-]` and `[]]` are complete
  // classes, and a bare `!` or a blank line is passed over silently.
  EXPECT_TRUE(check_rules("[a-]\n\\[\n[]]\n**/x/**\n!\n \n\\").size() == 1);
  // A `]` directly after `[` or `[!` is a member of the class, so `[]` and `[!]` are still open at
  // the end of the line. In the last line the open class is reported rather than the backslash
  // inside it.
  EXPECT_EQ(check_rules("ok\n[abc\nfoo\\\n[[:nope:]]\n[]\n[!]\nx[\\"),
            (std::vector<Problem>{{2, "unclosed character class"},
                                  {3, "trailing backslash escapes nothing"},
                                  {4, "unknown character class"},
                                  {5, "unclosed character class"},
                                  {6, "unclosed character class"},
                                  {7, "unclosed character class"}}));
}

}  // namespace
}  // namespace fernhold::devfilter::gitignore
