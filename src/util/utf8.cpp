/*
 * Checks, repairs, decodes and measures UTF-8. One sequence scanner decides what is well formed,
 * and its signed result tells callers both the verdict and how many bytes to step over. Decoding
 * builds on it, and trimming and counting build on decoding, so ill-formed input still advances by
 * at least one byte. Cutting to a number of characters looks only at byte patterns instead.
 */
#include "util/utf8.h"

#include <cstdint>

namespace fernhold::util {

namespace {

// Length of the well-formed sequence at the front of `s`, or, when it is
// ill-formed, minus the length of its maximal invalid subpart (at least 1).
int sequence_length(std::string_view s) {
  // `s` must not be empty, since the lead byte is read unchecked.
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t lead = b(0);
  if (lead < 0x80) return 1;
  int need;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    // The narrowed second byte rules out overlong forms (E0, F0), surrogates (ED) and values above
    // U+10FFFF (F4).
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i < need; ++i) {
    // Input ending early counts as ill-formed: a final E2 82 gives -2.
    if (static_cast<size_t>(i) >= s.size()) return -i;
    uint8_t c = b(i);
    uint8_t min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
    if (c < min || c > max) return -i;
  }
  return need;
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    int n = sequence_length(bytes.substr(i));
    if (n < 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  size_t i = 0;
  while (i < bytes.size()) {
    int n = sequence_length(bytes.substr(i));
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    } else {
      // U+FFFD stands once for each invalid subpart, so "a", E2 82, "b" yields a single
      // replacement between the letters.
      out.append("\xEF\xBF\xBD");
      i += static_cast<size_t>(-n);
    }
  }
  return out;
}

std::string_view first_chars(std::string_view text, size_t n) {
  size_t i = 0;
  // Stops at the start of character n + 1, so the continuation bytes of the last kept character
  // stay with it.
  for (size_t count = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a continuation byte.
    if ((static_cast<uint8_t>(text[i]) & 0xC0) != 0x80 && count++ == n) break;
  }
  return text.substr(0, i);
}

std::pair<char32_t, size_t> front_char(std::string_view text) {
  int n = sequence_length(text);
  if (n < 0) return {U'\uFFFD', static_cast<size_t>(-n)};
  auto b = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  // The shifted mask strips the length bits from the lead byte: for E2 82 AC it leaves 2, and the
  // loop builds 0x20AC.
  char32_t cp = n == 1 ? b(0) : b(0) & (0x7F >> n);
  for (int k = 1; k < n; ++k)
    cp = (cp << 6) | (b(static_cast<size_t>(k)) & 0x3F);
  return {cp, static_cast<size_t>(n)};
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    auto [cp, len] = front_char(text.substr(start));
    if (!is_white_space(cp)) break;
    start += len;
  }
  // Walk forward so that ill-formed bytes never have to be parsed backwards.
  size_t end = start;
  // `end` moves only past characters that are not white space, so inner gaps stay and an all-white
  // text gives an empty view.
  for (size_t i = start; i < text.size();) {
    auto [cp, len] = front_char(text.substr(i));
    i += len;
    if (!is_white_space(cp)) end = i;
  }
  return text.substr(start, end - start);
}

size_t count_chars(std::string_view text) {
  // An invalid subpart counts as one character, matching the replacements lossy_utf8 would insert.
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count)
    i += front_char(text.substr(i)).second;
  return count;
}

}  // namespace fernhold::util
