#pragma once

#include <compare>
#include <cstdint>

namespace fernhold::util {

// A file's modification time: seconds and nanoseconds since the Unix epoch;
// (0, 0) when not known.
struct FileTime {
  int64_t sec = 0;
  uint32_t nsec = 0;

  // Signed nanoseconds since the epoch.
  int64_t ns() const { return sec * 1'000'000'000 + nsec; }
  friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

}  // namespace fernhold::util
