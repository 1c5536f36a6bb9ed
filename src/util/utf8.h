#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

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

// The character at the front of non-empty `text`: its code point and its
// length in bytes. An ill-formed sequence reads as U+FFFD, as long as its
// maximal invalid subpart.
std::pair<char32_t, size_t> front_char(std::string_view text);

// Whether the code point has the Unicode property White_Space.
bool is_white_space(char32_t cp);

// `text` without white space (in the Unicode sense) at either end.
std::string_view trim_white_space(std::string_view text);

// How many characters (Unicode scalar values) the text holds; each
// ill-formed sequence counts as one.
size_t count_chars(std::string_view text);

}  // namespace fernhold::util
