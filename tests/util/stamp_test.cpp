#include "util/stamp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace fernhold::util {
namespace {

TEST(UtcStamp, CivilDatesAndFlooredSeconds) {
  struct Case {
    int64_t ms;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, "1970-01-01 000000Z"},
      {999, "1970-01-01 000000Z"},
      {1738367999000, "2025-01-31 235959Z"},
      {1738367999999, "2025-01-31 235959Z"},
      {1738368000000, "2025-02-01 000000Z"},
      {-1, "1969-12-31 235959Z"},  // floored, not truncated towards zero
      {-1000, "1969-12-31 235959Z"},
      {-1001, "1969-12-31 235958Z"},
      {951782400000, "2000-02-29 000000Z"},   // leap day of a 400-year leap year
      {4107542399000, "2100-02-28 235959Z"},  // 2100 is no leap year...
      {4107542400000, "2100-03-01 000000Z"},  // ...so March follows February 28
      {253402300799000, "9999-12-31 235959Z"},
      {-62167219200000, "0000-01-01 000000Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utc_stamp(c.ms), c.text) << c.ms;
}

TEST(UtcStamp, ExtremesDoNotOverflow) {
  EXPECT_FALSE(utc_stamp(std::numeric_limits<int64_t>::min()).empty());
  EXPECT_FALSE(utc_stamp(std::numeric_limits<int64_t>::max()).empty());
}

}  // namespace
}  // namespace fernhold::util
