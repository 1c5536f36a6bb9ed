#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fernhold::util {

// Room for any stamp `utc_stamp_to` can write, the terminating zero included.
inline constexpr size_t kUtcStampMax = 32;

// Epoch milliseconds as UTC text, "2025-01-31 235959Z": floored to whole
// seconds, proleptic Gregorian date, no colons (the stamp goes into file
// names). Used for conflict copies, log lines and crash reports.
std::string utc_stamp(int64_t ms);

// The same text written into `out` (at least kUtcStampMax bytes) and
// terminated with a zero; returns its length. Allocates nothing and calls
// nothing, so a fatal-signal handler may use it.
size_t utc_stamp_to(char* out, int64_t ms);

}  // namespace fernhold::util
