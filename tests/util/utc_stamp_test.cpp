/*
 * Checks that millisecond counts from the Unix epoch become UTC text in whole seconds, and that
 * the buffer-filling and string-returning forms agree at both int64_t limits.
 */
#include "util/utc_stamp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace fernhold::util {
namespace {

TEST(UtcStamp, Table) {
  struct Case {
    int64_t ms;
    const char* stamp;
  };
  // Negative times round down, not towards zero: -1 and -1000 both fall in second 59, -1001 in
  // second 58.
  const Case cases[] = {
      {0, "1970-01-01 000000Z"},
      {999, "1970-01-01 000000Z"},
      {-1, "1969-12-31 235959Z"},
      {-1000, "1969-12-31 235959Z"},
      {-1001, "1969-12-31 235958Z"},
      {1738367999000, "2025-01-31 235959Z"},
      {1738368000000, "2025-02-01 000000Z"},
      {951782400000, "2000-02-29 000000Z"},   // leap day of a 400-year leap year
      {4107542400000, "2100-03-01 000000Z"},  // 2100 is not a leap year
      {-62135596800000, "0001-01-01 000000Z"},
      {253402300799999, "9999-12-31 235959Z"},
      {253402300800000, "10000-01-01 000000Z"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(utc_stamp(c.ms), c.stamp) << c.ms;
}

TEST(UtcStamp, ExtremesFitTheBuffer) {
  for (int64_t ms : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    char buf[kUtcStampMax];
    size_t n = utc_stamp_to(buf, ms);
    // Strictly less, so the longest text still leaves a byte of the buffer over.
    EXPECT_LT(n, kUtcStampMax);
    EXPECT_EQ(std::string(buf, n), utc_stamp(ms));
  }
}

}  // namespace
}  // namespace fernhold::util
