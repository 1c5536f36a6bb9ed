#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devfilter/entry.h"
#include "devfilter/error.h"
#include "devfilter/gitignore.h"
#include "devfilter/presets.h"
#include "devfilter/reason.h"

namespace fernhold::devfilter {

using MatcherRef = std::shared_ptr<const gitignore::Matcher>;

// What decides about the entries of one directory.
struct Rules {
  std::vector<MatcherRef> own;          // from ".fernholdignore" files, outermost first
  std::vector<MatcherRef> git;          // from git's rule files, outermost first
  Markers mask;                         // this directory's presets; never inherited
  std::vector<std::string> conditions;  // this directory's condition files, lower-cased
};

// One listed directory.
struct Level {
  Rules rules;
  std::vector<Entry> entries;  // by display name, in byte order

  // Lists `dir` and works out its rules: the inherited matchers plus those of
  // its own rule files, and its presets. Fails on the first I/O error of the
  // listing; rule files that cannot be read only contribute nothing. Only a
  // folder's root may be a symbolic link to follow (`follow`); below it a
  // directory that became a link since its parent was listed is refused.
  [[nodiscard]] static Result<Level> open(const std::filesystem::path& dir, const Rules& inherited,
                                          bool follow = true);

  // How many directories this process has listed so far.
  static uint64_t listings();

  // The signature that marks this level's directory `dir` as generated.
  std::optional<Reason> signature(const std::filesystem::path& dir) const;
};

// One matcher rooted at `dir` from those of the named files (relative paths)
// that are regular files, later files' lines after earlier ones; none when no
// name is a file.
MatcherRef load_rules(const std::filesystem::path& dir, std::span<const std::string_view> names);

// The lines of a rules text that cannot be used, numbered from 1; empty when
// every line is accepted.
std::vector<gitignore::Problem> check_rules(std::string_view text);

}  // namespace fernhold::devfilter
