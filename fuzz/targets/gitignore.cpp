// Ignore-rule files and the matcher built from them. The input is the rules
// text, a NUL byte, then paths to match, one a line ("/" at the end for a
// folder); the first byte says whether letters fold.

#include <cstdint>
#include <string>
#include <string_view>

#include "devfilter/gitignore.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fernhold::devfilter;
  fernhold::fuzz::Input in(data, size);
  const bool fold = in.byte() & 1;
  gitignore::Builder builder("sub/dir", fold);
  (void)builder.add_text(in.until(std::string_view("\0", 1)));
  auto matcher = builder.build();
  while (!in.empty()) {
    std::string_view line = in.until("\n");
    const bool is_dir = line.ends_with('/');
    if (is_dir) line.remove_suffix(1);
    auto match = matcher->matched("sub/dir/" + std::string(line), is_dir);
    // The deciding line lives as long as the matcher (a line of white space
    // other than spaces, such as a lone tab, is a pattern shown empty).
    if (match && match.rule.size() > size) __builtin_trap();
  }
  return 0;
}
