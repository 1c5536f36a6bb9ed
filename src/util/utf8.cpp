#include "util/utf8.h"

#include <cstdint>

namespace fernhold::util {

namespace {

// Length of the well-formed sequence at the front of `s`, or, when it is
// ill-formed, minus the length of its maximal invalid subpart (at least 1).
int sequence_length(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t lead = b(0);
  if (lead < 0x80) return 1;
  int need;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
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
    if (static_cast<size_t>(i) >= s.size()) return -i;
    uint8_t c = b(i);
    uint8_t min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
    if (c < min || c > max) return -i;
  }
  return need;
}

// The UTF-8 forms of the white-space characters beyond ASCII.
constexpr std::string_view kWideSpaces[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

// The length of the white-space character at the start or the end of
// `text`; 0 when there is none.
size_t space_length(std::string_view text, bool at_end) {
  if (text.empty()) return 0;
  char c = at_end ? text.back() : text.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view w : kWideSpaces) {
    if (at_end ? text.ends_with(w) : text.starts_with(w)) return w.size();
  }
  return 0;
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
      out.append("\xEF\xBF\xBD");
      i += static_cast<size_t>(-n);
    }
  }
  return out;
}

std::string_view first_chars(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a continuation byte.
    if ((static_cast<uint8_t>(text[i]) & 0xC0) != 0x80 && count++ == n) break;
  }
  return text.substr(0, i);
}

std::string_view trim(std::string_view text) {
  while (size_t n = space_length(text, /*at_end=*/false))
    text.remove_prefix(n);
  while (size_t n = space_length(text, /*at_end=*/true))
    text.remove_suffix(n);
  return text;
}

}  // namespace fernhold::util
