#include "util/utf8.h"

#include <gtest/gtest.h>

namespace fernhold::util {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedPart) {
  struct Case {
    std::string input, expected;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", ""},
      {"plain/ascii", "plain/ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFFz", "a" + r + "z"},
      {"\xC3", r},                          // cut short at the end
      {"\xE2\x82z", r + "z"},               // one replacement for the valid beginning
      {"\xF0\x9F\x98", r},                  //
      {"\xC0\xAF", r + r},                  // overlong lead, then a stray continuation
      {"\xED\xA0\x80", r + r + r},          // surrogate: second byte out of range
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xE0\x80\x80", r + r + r},          // overlong three-byte form
      {"\x80\x80", r + r},
      {"x\xC3/y", "x" + r + "/y"},  // "/" never joins an ill-formed part
  };
  for (const auto& c : cases)
    EXPECT_EQ(utf8_lossy(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace fernhold::util
