#pragma once

#include <string_view>

namespace fernhold::app {

// This build's version, as "major.minor.patch".
std::string_view version();

}  // namespace fernhold::app
