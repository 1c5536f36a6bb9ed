/*
 * Writes a UTC stamp from epoch milliseconds straight into a caller's buffer. The time is floored
 * to seconds and split into days and second of day, the days become a calendar date, and each
 * field is appended at the running length. The string version wraps the same routine around a
 * stack buffer.
 */
#include "util/utc_stamp.h"

namespace fernhold::util {
namespace {

// Floor division for the negative times before the epoch.
constexpr int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Appends `v` in decimal, padded with zeros to `width` digits (after a sign).
size_t put_number(char* out, int64_t v, int width) {
  size_t n = 0;
  // Negating in unsigned arithmetic keeps INT64_MIN from overflowing.
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  if (v < 0) {
    out[n++] = '-';
    // The sign uses one place of the width: -5 at width 4 gives "-005".
    --width;
  }
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (int i = count; i < width; ++i)
    out[n++] = '0';
  while (count > 0)
    out[n++] = digits[--count];
  return n;
}

}  // namespace

size_t utc_stamp_to(char* out, int64_t ms) {
  const int64_t secs = floor_div(ms, 1000);
  const int64_t days = floor_div(secs, 86400);
  const int64_t sod = secs - days * 86400;

  // Civil date from days since 1970-01-01, on 400-year eras counted from
  // 0000-03-01.
  const int64_t z = days + 719468;
  // For ms 0, z is 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, hence 1970-01-01.
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  size_t n = put_number(out, year, 4);
  out[n++] = '-';
  n += put_number(out + n, month, 2);
  out[n++] = '-';
  n += put_number(out + n, day, 2);
  out[n++] = ' ';
  n += put_number(out + n, sod / 3600, 2);
  n += put_number(out + n, sod / 60 % 60, 2);
  n += put_number(out + n, sod % 60, 2);
  out[n++] = 'Z';
  out[n] = '\0';
  return n;
}

std::string utc_stamp(int64_t ms) {
  // The longest stamp, with a signed nine-digit year, takes 24 characters plus the zero.
  char buf[kUtcStampMax];
  return std::string(buf, utc_stamp_to(buf, ms));
}

}  // namespace fernhold::util
