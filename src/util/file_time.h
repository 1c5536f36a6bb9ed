#pragma once

#include <compare>
#include <cstdint>
#include <limits>

namespace fernhold::util {

// A file's modification time: seconds and nanoseconds since the Unix epoch;
// (0, 0) when not known.
struct FileTime {
  int64_t sec = 0;
  uint32_t nsec = 0;

  // Signed nanoseconds since the epoch; a time beyond their range (before
  // 1678 or after 2262) gives the nearest end of it.
  int64_t ns() const {
    int64_t out;
    if (__builtin_mul_overflow(sec, int64_t{1'000'000'000}, &out) ||
        __builtin_add_overflow(out, int64_t{nsec}, &out)) {
      return sec < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return out;
  }
  friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

}  // namespace fernhold::util
