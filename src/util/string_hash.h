#pragma once

#include <functional>
#include <string_view>

namespace fernhold::util {

// Lets hashed containers keyed by std::string be searched with a string_view.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace fernhold::util
