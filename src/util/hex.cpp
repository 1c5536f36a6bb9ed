/*
 * Turns bytes into hex text and back. The strict decoders check the length first and then share
 * decode_pairs, which stops at the first bad digit and reports it with its position. parse_hash is
 * the lenient counterpart: it passes over bad pairs and cannot fail.
 */
#include "util/hex.h"

#include <fmt/format.h>

namespace fernhold::util {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int digit_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The offending byte as a quoted character, taking the byte as a code point
// (as a byte-oriented decoder sees it) and escaping what would not print.
std::string quoted_char(uint8_t c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\0':
      return "'\\0'";
    default:
      break;
  }
  if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0xad) return fmt::format("'\\u{{{:x}}}'", c);
  std::string s = "'";
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else {
    // A code point from 0x80 to 0xff takes two bytes in UTF-8: 0xe9 becomes 0xc3 0xa9.
    s += static_cast<char>(0xc0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3f));
  }
  s += "'";
  return s;
}

// The text length must be even, since text[i + 1] is read unchecked, and `out` needs room for half
// as many bytes; both callers see to this. On failure the pairs before the bad one have already
// been written.
Result<void> decode_pairs(std::string_view text, uint8_t* out) {
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit_value(static_cast<uint8_t>(text[i]));
    if (hi < 0) {
      return fail(Error::invalid_input(fmt::format(
          "Invalid character {} at position {}", quoted_char(static_cast<uint8_t>(text[i])), i)));
    }
    int lo = digit_value(static_cast<uint8_t>(text[i + 1]));
    if (lo < 0) {
      return fail(Error::invalid_input(fmt::format("Invalid character {} at position {}",
                                                   quoted_char(static_cast<uint8_t>(text[i + 1])),
                                                   i + 1)));
    }
    // "3f" gives 3 << 4 | 15, which is 0x3f.
    out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return {};
}

}  // namespace

std::string to_hex(std::span<const uint8_t> bytes) {
  std::string s(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    s[2 * i] = kDigits[bytes[i] >> 4];
    s[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return s;
}

Result<std::vector<uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return fail(Error::invalid_input("Odd number of digits"));
  std::vector<uint8_t> out(text.size() / 2);
  if (auto r = decode_pairs(text, out.data()); !r) return fail(std::move(r.error()));
  return out;
}

Result<void> from_hex_into(std::string_view text, std::span<uint8_t> out) {
  if (text.size() % 2 != 0) return fail(Error::invalid_input("Odd number of digits"));
  if (text.size() / 2 != out.size()) return fail(Error::invalid_input("Invalid string length"));
  return decode_pairs(text, out.data());
}

std::array<uint8_t, 32> parse_hash(std::string_view text) {
  std::array<uint8_t, 32> out{};
  // Ends after 32 bytes or at the last whole pair, whichever comes first, so extra text and a
  // trailing odd digit are ignored.
  for (size_t i = 0; i < out.size() && 2 * i + 1 < text.size(); ++i) {
    int hi = digit_value(static_cast<uint8_t>(text[2 * i]));
    int lo = digit_value(static_cast<uint8_t>(text[2 * i + 1]));
    if (hi >= 0 && lo >= 0) out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace fernhold::util
