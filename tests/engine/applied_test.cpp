// The rules every device applies alike: which of two concurrent versions
// keeps the file's name, conflict-copy names, paths refused from the vault,
// and three-way merges of small texts.

#include <gtest/gtest.h>

#include <string>

#include "engine/applied.h"
#include "engine/merge.h"
#include "util/hex.h"

namespace fernhold::engine {
namespace {

util::ByteView bytes(const std::string& s) {
  return util::as_bytes(s);
}

// Turns the merge result into text for comparison; an empty result means the merge was refused,
// which differs from a merge to an empty text.
std::optional<std::string> merged(const std::string& base, const std::string& ours,
                                  const std::string& theirs) {
  auto out = merge::merge(bytes(base), bytes(ours), bytes(theirs));
  if (!out) return std::nullopt;
  return std::string(out->begin(), out->end());
}

TEST(TheirsKeepsTheName, Table) {
  // The last field is the blob. It is what makes a version count as committed; `on_head` below has
  // the same commit but no blob.
  const GitTag committed{"", "main", "1111111111111111111111111111111111111111",
                         "2222222222222222222222222222222222222222"};
  const GitTag on_head{"", "main", "1111111111111111111111111111111111111111", std::nullopt};
  struct Case {
    const char* what;
    int64_t theirs_ms;
    std::string theirs_author;
    std::optional<GitTag> theirs_git;
    int64_t ours_ms;
    std::string ours_author;
    std::optional<GitTag> ours_git;
    bool theirs_keep;
  };
  // The rules apply in this order. If exactly one version is committed, the other keeps the name,
  // even when it is far older. Otherwise the later time wins, and at equal times the larger
  // author. With everything equal the answer is false, so ours keeps the name.
  const Case cases[] = {
      {"later theirs", 2000, "aa", {}, 1000, "bb", {}, true},
      {"later ours", 1000, "bb", {}, 2000, "aa", {}, false},
      {"times compared signed", -5, "bb", {}, -7, "aa", {}, true},
      {"equal times, larger theirs", 1000, "bb", {}, 1000, "aa", {}, true},
      {"equal times, smaller theirs", 1000, "aa", {}, 1000, "bb", {}, false},
      {"equal times, equal authors", 1000, "aa", {}, 1000, "aa", {}, false},
      {"a proper prefix is smaller", 1000, "aa", {}, 1000, "aab", {}, false},
      {"committed theirs yields even when later", 9000, "bb", committed, 1000, "aa", {}, false},
      {"committed ours yields even when later", 1000, "aa", {}, 9000, "bb", committed, true},
      {"both committed: time decides", 2000, "aa", committed, 1000, "bb", committed, true},
      {"a tag without a blob is not committed", 1000, "aa", on_head, 2000, "bb", {}, false},
  };
  for (const Case& c : cases) {
    FileVersion theirs;
    theirs.at_ms = c.theirs_ms;
    theirs.author = c.theirs_author;
    theirs.git = c.theirs_git;
    // The two vectors share no entry, so neither version includes the other. Equal vectors would
    // be decided by the content hash, which the next test covers.
    theirs.vv = {{"t", 1}};
    Record ours;
    ours.origin.at_ms = c.ours_ms;
    ours.origin.author = c.ours_author;
    ours.origin.git = c.ours_git;
    ours.origin.vv = {{"o", 1}};
    EXPECT_EQ(sync::theirs_keeps_the_name(theirs, ours), c.theirs_keep) << c.what;
  }
}

// Under one vector only the contents decide, whatever the times, authors
// and tags say.
TEST(TheirsKeepsTheName, UnderOneVectorTheLargerHashKeeps) {
  const GitTag committed{"", "main", "1111111111111111111111111111111111111111",
                         "2222222222222222222222222222222222222222"};
  // Time, author and tag all favor ours here: 9000 against 1000, `bb` against `aa`, and theirs is
  // the committed one. The turn in which theirs has the larger hash can therefore pass only if
  // those are ignored.
  for (bool theirs_larger : {true, false}) {
    FileVersion theirs;
    theirs.vv = {{"a", 2}, {"b", 1}};
    theirs.hash = std::string(64, theirs_larger ? 'b' : 'a');
    theirs.at_ms = 1000;
    theirs.author = "aa";
    theirs.git = committed;
    Record ours;
    ours.origin.vv = theirs.vv;
    // Theirs carries its hash as hex text and ours as a parsed value, so the comparison has to
    // bring both into one form. 64 hex digits stand for 32 bytes.
    ours.hash = util::parse_hash(std::string(64, theirs_larger ? 'a' : 'b'));
    ours.origin.at_ms = 9000;
    ours.origin.author = "bb";
    EXPECT_EQ(sync::theirs_keeps_the_name(theirs, ours), theirs_larger);
  }
}

TEST(ConflictName, Table) {
  struct Case {
    std::string path;
    std::string device;
    int64_t ms;
    std::string name;
  };
  // The label goes before the last extension of the file name, and the directory part is
  // untouched. A leading dot does not begin an extension, so `.bashrc` gets the label at its end,
  // while `.env.local` is split before `.local`. In the device name, the space and both
  // parentheses of `Lab Mac (2)` each become a dash, giving `Lab-Mac--2-`; an underscore stays.
  // The literal with \xff is split because the `b` would otherwise be read as another hex digit.
  const Case cases[] = {
      {"src/app.py", "Lab Mac (2)", 1738367999000,
       "src/app (conflict Lab-Mac--2- 2025-01-31 235959Z).py"},
      {"Makefile", "Lab Mac (2)", 1738367999000,
       "Makefile (conflict Lab-Mac--2- 2025-01-31 235959Z)"},
      {"dist/archive.tar.gz", "desk", 0, "dist/archive.tar (conflict desk 1970-01-01 000000Z).gz"},
      {".bashrc", "desk", 0, ".bashrc (conflict desk 1970-01-01 000000Z)"},
      {"a/b/.env.local", "desk", 0, "a/b/.env (conflict desk 1970-01-01 000000Z).local"},
      {"notes.", "desk", 0, "notes (conflict desk 1970-01-01 000000Z)."},
      {"x.txt", "under_score.dot", -1, "x (conflict under_score-dot 1969-12-31 235959Z).txt"},
      // Letters and digits of any script stay, in any locale; each other
      // character (a malformed byte too) becomes one "-".
      {"x.txt", "Jörg's Büro ٣", 0, "x (conflict Jörg-s-Büro-٣ 1970-01-01 000000Z).txt"},
      {"x.txt", "東京🙂", 0, "x (conflict 東京- 1970-01-01 000000Z).txt"},
      {"x.txt",
       "a\xff"
       "b",
       0, "x (conflict a-b 1970-01-01 000000Z).txt"},
      {"x.txt", "", 0, "x (conflict  1970-01-01 000000Z).txt"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sync::conflict_name(c.path, c.device, c.ms), c.name) << c.path << " " << c.device;
}

TEST(NumberedName, Table) {
  // The number is placed by the same rule as the conflict label: before the last extension, or at
  // the end if there is none. A name that already has a label thus gets the number right after the
  // closing parenthesis.
  EXPECT_EQ(sync::numbered_name("src/m (conflict desk 1970-01-01 000000Z).txt", 2),
            "src/m (conflict desk 1970-01-01 000000Z) 2.txt");
  EXPECT_EQ(sync::numbered_name("Makefile (conflict desk 1970-01-01 000000Z)", 3),
            "Makefile (conflict desk 1970-01-01 000000Z) 3");
  EXPECT_EQ(sync::numbered_name("dist/archive.tar.gz", 2), "dist/archive.tar 2.gz");
  EXPECT_EQ(sync::numbered_name(".bashrc", 2), ".bashrc 2");
}

TEST(UtcStamp, Table) {
  EXPECT_EQ(sync::utc_stamp(1738367999000), "2025-01-31 235959Z");
  // Milliseconds are dropped, not rounded, or this would already be the next day and month.
  EXPECT_EQ(sync::utc_stamp(1738367999999), "2025-01-31 235959Z");
  EXPECT_EQ(sync::utc_stamp(0), "1970-01-01 000000Z");
  // Times before 1970 round down to the earlier second. Plain integer division would turn -1 into
  // 0 and give 1970.
  EXPECT_EQ(sync::utc_stamp(-1), "1969-12-31 235959Z");
  // 2000 is divisible by 400 and so has a leap day, unlike most century years.
  EXPECT_EQ(sync::utc_stamp(951782400000), "2000-02-29 000000Z");
}

TEST(UnsyncableHere, RefusesPathsThatAreNoPlainNamesBelowTheFolder) {
  // Dots are refused only when they make up a whole component, `.` or `..`; as part of a longer
  // name they are fine. A backslash is an ordinary character here, not a separator.
  for (std::string_view path : {"a.txt", "src/a.txt", ".hidden", "a/.b/c", "..a", "a..", "a\\b"})
    EXPECT_EQ(sync::unsyncable_here(path), std::nullopt) << path;
  using namespace std::string_view_literals;
  // The `sv` suffix keeps the full length of `a\0b`. Built from a plain C string, the view would
  // end at the NUL and test the harmless name `a`. Empty components are refused as well, whether
  // leading, doubled or trailing.
  for (std::string_view path : {""sv, "/etc/passwd"sv, ".."sv, "../x"sv, "a/../../x"sv, "a/.."sv,
                                "."sv, "./a"sv, "a/./b"sv, "a//b"sv, "a/"sv, "a\0b"sv})
    EXPECT_EQ(sync::unsyncable_here(path), "not a safe path") << path;
}

TEST(Merge, NonOverlappingEditsMerge) {
  EXPECT_EQ(merged("1\n2\n3\n4\n5\n", "one\n2\n3\n4\n5\n", "1\n2\n3\n4\nfive\n"),
            "one\n2\n3\n4\nfive\n");
  // Only one side changed.
  EXPECT_EQ(merged("a\n", "a\n", "b\n"), "b\n");
}

TEST(Merge, OverlappingEditsDoNot) {
  EXPECT_EQ(merged("1\n2\n3\n", "1\nours\n3\n", "1\ntheirs\n3\n"), std::nullopt);
}

TEST(Merge, OnlySmallTextsMerge) {
  const std::string base = "1\n2\n3\n4\n5\n";
  const std::string ours = "one\n2\n3\n4\n5\n";
  const std::string theirs = "1\n2\n3\n4\nfive\n";
  // Puts a NUL into one of the three texts per turn while the other two stay intact. These edits
  // merge without it, so a refusal shows that each input is examined, the base included.
  for (int which = 0; which < 3; ++which) {
    std::string b = base, o = ours, t = theirs;
    (which == 0 ? b : which == 1 ? o : t)[2] = '\0';
    EXPECT_EQ(merged(b, o, t), std::nullopt) << which;
  }
  // A NUL after the first 8000 bytes does not count.
  std::string late(8000, 'x');
  // The two bytes put in front, such as `a\n`, push the 8000 letters to offsets 2 to 8001. The
  // newline follows at 8002 and the NUL at 8003, outside the range that is searched.
  late += "\n";
  late += '\0';
  late += "\n";
  EXPECT_TRUE(merged("a\n" + late, "b\n" + late, "a\n" + late));
  // Exactly 4 MiB may merge, a byte more may not.
  std::string big(merge::kMaxMerge - 2, 'x');
  EXPECT_TRUE(merged("a\n" + big, "b\n" + big, "a\n" + big));
  // Only the base is one byte too long, so the limit holds for each text by itself and not just
  // for the two edited sides.
  EXPECT_EQ(merged("a\n" + big + "y", "b\n" + big, "a\n" + big), std::nullopt);
}

}  // namespace
}  // namespace fernhold::engine
