#include "util/hex.h"

#include <gtest/gtest.h>

#include <array>

namespace fernhold::util {
namespace {

TEST(Hex, RoundTripsLowercase) {
  std::vector<uint8_t> bytes{0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa0ff");
  EXPECT_EQ(from_hex("000FA0ff").value(), bytes);
  EXPECT_EQ(from_hex("").value(), std::vector<uint8_t>{});
}

TEST(Hex, DecodeErrors) {
  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {"abc", "Odd number of digits"},
      {"g0", "Invalid character 'g' at position 0"},
      {"0g", "Invalid character 'g' at position 1"},
      {"00 01", "Odd number of digits"},
      {"00 1", "Invalid character ' ' at position 2"},
      {"0 ab", "Invalid character ' ' at position 1"},
      {"'0", "Invalid character '\\'' at position 0"},
      {"\n0", "Invalid character '\\n' at position 0"},
      {"\xc3\xa9", "Invalid character '\xc3\x83' at position 0"},
  };
  for (const auto& c : cases) {
    auto r = from_hex(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

TEST(Hex, FixedLengthChecksOddThenLengthThenCharacters) {
  std::array<uint8_t, 4> out{};
  EXPECT_EQ(from_hex_into("zzz", out).error(), "Odd number of digits");
  EXPECT_EQ(from_hex_into("zzzz", out).error(), "Invalid string length");
  EXPECT_EQ(from_hex_into("0000000z", out).error(), "Invalid character 'z' at position 7");
  ASSERT_TRUE(from_hex_into("DEADbeef", out));
  EXPECT_EQ(out, (std::array<uint8_t, 4>{0xde, 0xad, 0xbe, 0xef}));
}

}  // namespace
}  // namespace fernhold::util
