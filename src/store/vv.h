#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace fernhold::store {

// Device id -> counter, kept in ascending byte order of the ids. A device
// without an entry counts as 0 everywhere.
using VersionVector = std::map<std::string, uint64_t>;

namespace vv {

// The device's counter becomes max(old + 1, floor); a negative floor counts
// as 0 and a counter at the largest value stays there.
VersionVector bump(const VersionVector& v, std::string_view device, int64_t floor);

// Every device of either vector with the larger of its two counters.
VersionVector merge(const VersionVector& a, const VersionVector& b);

// 0 equal, 1 a is behind b, 2 a is ahead of b, 3 concurrent.
uint8_t compare(const VersionVector& a, const VersionVector& b);

}  // namespace vv
}  // namespace fernhold::store
