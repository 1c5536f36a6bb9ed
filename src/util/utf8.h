#pragma once

#include <string>
#include <string_view>

namespace fernhold::util {

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text for display and name tests: every maximal invalid
// sequence becomes one U+FFFD, as the Unicode standard recommends.
std::string lossy_utf8(std::string_view bytes);

// The first `n` characters of UTF-8 text (all of it when shorter), cut only
// between characters.
std::string_view first_chars(std::string_view text, size_t n);

// `text` without the white space (in the Unicode sense, U+0009..U+000D and
// U+0020 included) at either end. Bytes that are not well-formed UTF-8 are
// never white space, so any input is safe.
std::string_view trim(std::string_view text);

}  // namespace fernhold::util
