#pragma once

// How a command's argument that is not what it needs is described in the
// answer: what the JSON value was ("null", "integer `-1`", ...) against what
// was expected. Shared by the dispatcher's plain arguments and the record
// arguments' readers. Pure functions; any thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "util/json.h"

namespace fernhold::app {

// `text` in double quotes, with quotes, backslashes and control characters
// escaped.
std::string debug_quote(std::string_view text);

// What a value was: "null", "boolean `true`", "integer `-1`", "floating
// point `1.5`", "string \"x\"", "sequence", "map".
std::string found(const util::json::Value& v);

// "invalid type: {found}, expected {expected}".
std::string invalid_type(const util::json::Value& v, std::string_view expected);

// What numbers of each width are called in reasons.
inline constexpr std::string_view kUnsigned64 = "an unsigned 64-bit integer";
inline constexpr std::string_view kUnsigned32 = "an unsigned 32-bit integer";

// An unsigned integer no greater than `max`. Every other value, a negative
// number, a fraction and a number too large included, fails with the one
// wording "invalid type: {found}, expected {expected}".
std::expected<uint64_t, std::string> unsigned_at_most(const util::json::Value& v, uint64_t max,
                                                      std::string_view expected);

}  // namespace fernhold::app
