#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace fernhold::util {

// Lowercase hexadecimal, first byte first, high nibble first.
std::string to_hex(std::span<const uint8_t> bytes);

// Decodes hexadecimal digits of either case. Failures read "Odd number of
// digits" or "Invalid character 'x' at position N" (byte position).
[[nodiscard]] Result<std::vector<uint8_t>> from_hex(std::string_view text);

// Decodes exactly `out.size()` bytes. Checks run in this order: odd length
// ("Odd number of digits"), wrong length ("Invalid string length"), then each
// character.
[[nodiscard]] Result<void> from_hex_into(std::string_view text, std::span<uint8_t> out);

// A 32-byte hash from its hex text, forgivingly: byte i is read from the
// characters at 2i and 2i+1, and a pair that is missing or is not two hex
// digits gives 0 for that byte alone. Stored hashes are trusted to be well
// formed; a damaged one yields a hash that matches no content.
std::array<uint8_t, 32> parse_hash(std::string_view text);

}  // namespace fernhold::util
