#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fernhold::util {

// Lowercase hexadecimal, first byte first, high nibble first.
std::string to_hex(std::span<const uint8_t> bytes);

// Decodes hexadecimal digits of either case. Failures read "Odd number of
// digits" or "Invalid character 'x' at position N" (byte position).
std::expected<std::vector<uint8_t>, std::string> from_hex(std::string_view text);

// Decodes exactly `out.size()` bytes. Checks run in this order: odd length
// ("Odd number of digits"), wrong length ("Invalid string length"), then each
// character.
std::expected<void, std::string> from_hex_into(std::string_view text, std::span<uint8_t> out);

}  // namespace fernhold::util
