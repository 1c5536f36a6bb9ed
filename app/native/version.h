#pragma once

#include <string_view>

namespace fernhold::app {

// The product's web site: update descriptions and the pages the interface
// opens lie there.
inline constexpr std::string_view kSite = "https://fernhold.app";

// This build's version, as "major.minor.patch".
std::string_view version();

// The operating system and processor this build is for: "linux" and
// "x86_64" or "aarch64".
inline constexpr std::string_view kOperatingSystem = "linux";
std::string_view architecture();

}  // namespace fernhold::app
