/*
 * Cuts a text into views by searching for the next line feed and dropping what has been consumed.
 */
#include "util/lines.h"

namespace fernhold::util {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      // An unterminated last line stays whole, trailing carriage return included.
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace fernhold::util
