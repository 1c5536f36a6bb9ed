#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "util/json.h"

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

// How vector a stands to vector b. The values are the stored codes.
enum class Order : uint8_t {
  equal = 0,       // every counter the same
  behind = 1,      // no counter larger, one smaller
  ahead = 2,       // no counter smaller, one larger
  concurrent = 3,  // one counter larger and another smaller
};

Order compare(const VersionVector& a, const VersionVector& b);

// The JSON form: an object of device id -> counter. Reading refuses anything
// but an object of unsigned integers with distinct ids.
void write_json(util::json::Writer& w, const VersionVector& v);
std::string to_json(const VersionVector& v);
[[nodiscard]] util::json::Result<VersionVector> from_json(const util::json::Value& v);

}  // namespace vv
}  // namespace fernhold::store
