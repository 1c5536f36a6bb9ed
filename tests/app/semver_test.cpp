/*
 * Checks parse_semver and the comparison of its results: which texts are accepted, that accepted
 * text comes back unchanged, and how versions sort. Equality and order take in the build part too.
 */
#include "app/native/semver.h"

#include <gtest/gtest.h>

#include <compare>
#include <optional>
#include <string>

namespace fernhold::app {
namespace {

TEST(SemVer, ReadsOnlyTheStrictForm) {
  struct Case {
    const char* text;
    const char* normal;  // nullptr: refused
  };
  // The numbers must fit 64 unsigned bits: 18446744073709551615 is the largest accepted and one
  // more is refused. A leading zero is refused in 01.2.3 and -01, yet kept in the build part +001.
  const Case cases[] = {
      {"1.2.3", "1.2.3"},
      {"0.0.0", "0.0.0"},
      {"1.2.3-rc.1", "1.2.3-rc.1"},
      {"1.2.3-rc-1.x", "1.2.3-rc-1.x"},
      {"1.2.3+build.7", "1.2.3+build.7"},
      {"1.2.3-alpha+001", "1.2.3-alpha+001"},
      {"18446744073709551615.0.0", "18446744073709551615.0.0"},
      {"v1.2.3", nullptr},
      {"1.2", nullptr},
      {"1.2.3.4", nullptr},
      {"01.2.3", nullptr},
      {"1.2.3-01", nullptr},
      {"1.2.3-", nullptr},
      {"1.2.3+", nullptr},
      {"1.2.3-a..b", nullptr},
      {"1.2.3-a_b", nullptr},
      {" 1.2.3", nullptr},
      {"1.2.3 ", nullptr},
      {"18446744073709551616.0.0", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto v = parse_semver(c.text);
    if (!c.normal) {
      EXPECT_FALSE(v) << c.text;
      continue;
    }
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->to_string(), c.normal);
  }
}

// Number parts compare as numbers, so beta.2 is below beta.11, and a pre-release is below its
// release. Build metadata, which SemVer precedence ignores, breaks the tie here: 1.0.0 comes
// before 1.0.0+b.
TEST(SemVer, OrdersByPrecedenceThenBuild) {
  // Each version is lower than the next.
  const char* ascending[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.0+b",
      "1.0.0+b.1",   "1.0.1",         "1.1.0",
      "1.10.0",      "2.0.0-0",       "2.0.0",
      "10.0.0",
  };
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_semver(ascending[i]);
    auto b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_TRUE(*a < *b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(*b > *a) << ascending[i + 1] << " > " << ascending[i];
  }
}

// Build parts compare as text, so +001 and +1 differ.
TEST(SemVer, OnlyTheSameTextIsEqual) {
  EXPECT_EQ(*parse_semver("1.2.3"), *parse_semver("1.2.3"));
  EXPECT_EQ(*parse_semver("1.2.3-rc.1+x"), *parse_semver("1.2.3-rc.1+x"));
  EXPECT_NE(*parse_semver("1.2.3+001"), *parse_semver("1.2.3+1"));
  EXPECT_NE(*parse_semver("1.2.3+b"), *parse_semver("1.2.3"));
}

}  // namespace
}  // namespace fernhold::app
