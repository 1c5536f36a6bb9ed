#pragma once

#include <string_view>
#include <vector>

namespace fernhold::util {

// The lines of a text: each ends at a line feed, which a carriage return
// before it joins; a final line feed starts no extra empty line, so "" has
// no lines and "a\n" one. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace fernhold::util
