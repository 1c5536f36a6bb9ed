/*
 * Turns epoch milliseconds into text by flooring to seconds and then to days, which leaves a time
 * of day in [0, 86399] even before 1970.
 */
#include "util/stamp.h"

#include <fmt/format.h>

namespace fernhold::util {
namespace {

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Division truncates toward zero, so -1 / 1000 gives 0 with remainder -1; the differing signs
  // turn that into -1.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a calendar date, counted in 400-year eras of
// 146097 days from 0000-03-01.
CivilDate civil_from_days(int64_t days) {
  // Moves day zero from 1970-01-01 to 0000-03-01; with years starting in March, a leap day comes
  // last.
  days += 719468;
  const int64_t era = floor_div(days, 146097);
  const int64_t doe = days - era * 146097;                                    // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  // Months count from March: doy 306 gives mp 10, which is January, day 1.
  const int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace

std::string utc_stamp(int64_t ms) {
  const int64_t secs = floor_div(ms, 1000);
  const int64_t days = floor_div(secs, 86400);
  const int64_t of_day = secs - days * 86400;
  const CivilDate date = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02} {:02}{:02}{:02}Z", date.year, date.month, date.day,
                     of_day / 3600, of_day % 3600 / 60, of_day % 60);
}

}  // namespace fernhold::util
