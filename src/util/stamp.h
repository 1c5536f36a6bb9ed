#pragma once

#include <cstdint>
#include <string>

namespace fernhold::util {

// A time in epoch milliseconds as UTC text, "2025-01-31 235959Z": the time
// floored to whole seconds, the date in the proleptic Gregorian calendar.
// The stamp of log lines, crash reports, diagnostics and the names of
// conflict copies and restored versions.
std::string utc_stamp(int64_t ms);

}  // namespace fernhold::util
