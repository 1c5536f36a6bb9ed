#include "util/utf8.h"

#include <gtest/gtest.h>

namespace fernhold::util {
namespace {

TEST(Utf8, LossyReplacesMaximalInvalidSequences) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string_view in;
    std::string out;
  };
  const Case cases[] = {
      {"plain.txt", "plain.txt"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xFF\xFE.txt", r + r + ".txt"},
      {"a\xE2\x82"
       "b",
       "a" + r + "b"},              // truncated three-byte form
      {"\xF0\x9F\x98", r},          // truncated at the end
      {"\xED\xA0\x80", r + r + r},  // a surrogate
      {"a\xC0\xAF"
       "b",
       "a" + r + r + "b"},                  // an overlong slash
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(FirstChars, CountsCharactersNotBytes) {
  EXPECT_EQ(first_chars("0123456789abcdef", 10), "0123456789");
  EXPECT_EQ(first_chars("abc", 10), "abc");
  EXPECT_EQ(first_chars("", 3), "");
  EXPECT_EQ(first_chars("abc", 0), "");
  // Two-, three- and four-byte characters are never cut.
  EXPECT_EQ(first_chars("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80x", 3),
            "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"  a b \t\n", "a b"},
      {"\xC2\xA0\xE3\x80\x80name\xE2\x80\xA8", "name"},  // NBSP, ideographic, line sep
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                // zero-width space is not White_Space
      {" \xFF ", "\xFF"},                                // ill-formed bytes stay
      {"\xC2x\xA0", "\xC2x\xA0"},                        // so do broken sequences
      {" \t ", ""},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(CountChars, CountsScalarValues) {
  EXPECT_EQ(count_chars(""), 0u);
  EXPECT_EQ(count_chars("abc"), 3u);
  EXPECT_EQ(count_chars("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(count_chars("a\xFF\xFE"
                        "b"),
            4u);  // each invalid byte is one
}

}  // namespace
}  // namespace fernhold::util
