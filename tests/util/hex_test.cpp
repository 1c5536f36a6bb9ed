/*
 * Checks hex encoding and its three decoders, which differ in strictness. from_hex and
 * from_hex_into refuse bad text with an exact message, the second also requiring the length to fit
 * its array, while parse_hash returns 32 bytes whatever the text holds.
 */
#include "util/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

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
  // An odd length is reported before any bad character, so "00 01" with its five characters never
  // gets as far as the space. In the last case the offending byte 0xC3 is shown as the character
  // U+00C3, whose UTF-8 form is the two bytes C3 83.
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
    EXPECT_EQ(r.error().to_string(), c.error) << c.input;
  }
}

TEST(Hex, FixedLengthChecksOddThenLengthThenCharacters) {
  std::array<uint8_t, 4> out{};
  // This text breaks all three rules at once, so the message shows which check comes first; four
  // characters then pass the odd check but cannot fill four bytes, which need eight.
  EXPECT_EQ(from_hex_into("zzz", out).error().to_string(), "Odd number of digits");
  EXPECT_EQ(from_hex_into("zzzz", out).error().to_string(), "Invalid string length");
  EXPECT_EQ(from_hex_into("0000000z", out).error().to_string(), "Invalid character 'z' at position 7");
  ASSERT_TRUE(from_hex_into("DEADbeef", out));
  EXPECT_EQ(out, (std::array<uint8_t, 4>{0xde, 0xad, 0xbe, 0xef}));
}

TEST(Hex, ParseHashIsForgivingPerByte) {
  const std::string full = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1eff";
  std::array<uint8_t, 32> expected{};
  for (size_t i = 0; i < 31; ++i)
    expected[i] = static_cast<uint8_t>(i);
  expected[31] = 0xff;
  EXPECT_EQ(parse_hash(full), expected);
  EXPECT_EQ(parse_hash(""), (std::array<uint8_t, 32>{}));

  struct Case {
    std::string text;
    std::array<uint8_t, 3> first;  // the first three bytes; the rest are 0
  };
  const std::vector<Case> cases = {
      {"ABcd", {0xab, 0xcd, 0}},
      {"zz01", {0, 0x01, 0}},       // a pair that is not hex is 0 alone
      {"0g01ff", {0, 0x01, 0xff}},  // one bad digit spoils its pair only
      {"010", {0x01, 0, 0}},        // a half pair is missing
      {"\u00e9\u00e901", {0, 0, 0x01}},
  };
  for (const auto& c : cases) {
    auto h = parse_hash(c.text);
    EXPECT_EQ((std::array<uint8_t, 3>{h[0], h[1], h[2]}), c.first) << c.text;
    for (size_t i = 3; i < h.size(); ++i)
      EXPECT_EQ(h[i], 0) << c.text;
  }
  // Text past 64 characters is not read.
  EXPECT_EQ(parse_hash(full + "12"), expected);
}

}  // namespace
}  // namespace fernhold::util
