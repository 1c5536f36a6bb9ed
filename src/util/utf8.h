#pragma once

#include <string>
#include <string_view>

namespace fernhold::util {

// `bytes` as valid UTF-8: each maximal ill-formed subsequence becomes one
// U+FFFD, so file names that are not UTF-8 still give a usable text.
std::string utf8_lossy(std::string_view bytes);

}  // namespace fernhold::util
