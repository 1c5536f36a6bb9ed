#pragma once

// Semantic versions ("1.4.0-beta.2+build.7") and their total order:
// precedence as Semantic Versioning 2.0.0 defines it (major, minor, patch,
// pre-release), with build metadata as the final tie-break, so that two
// different texts never compare equal.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fernhold::app {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers
  std::vector<std::string> build;  // dot-separated build identifiers

  // The normal text form: "1.2.3", "-" and the pre-release, "+" and the build.
  std::string to_string() const;

  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }
};

// Reads a version in the strict form of Semantic Versioning 2.0.0 (no
// leading zeros in numbers, no empty identifiers, nothing around it).
std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace fernhold::app
