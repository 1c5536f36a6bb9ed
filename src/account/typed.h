#pragma once

// Codes the user types or pastes (recovery keys, setup codes) are read
// alike: dashes and white space between the characters do not count, and
// lowercase ASCII letters count as capitals.

#include <string_view>

#include "util/utf8.h"

namespace fernhold::account {

// Calls `f(cp, raw)` for each character of `text` that counts, with its code
// point (ASCII letters as capitals) and its bytes as typed; stops once `f`
// answers false.
template <class F>
void each_typed_char(std::string_view text, F&& f) {
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = util::front_char(text.substr(i));
    std::string_view raw = text.substr(i, len);
    i += len;
    if (cp == '-' || util::is_white_space(cp)) continue;
    if (cp >= 'a' && cp <= 'z') cp -= 'a' - 'A';
    if (!f(cp, raw)) return;
  }
}

}  // namespace fernhold::account
