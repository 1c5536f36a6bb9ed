#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "devfilter/entry.h"
#include "devfilter/reason.h"
#include "util/string_hash.h"

namespace fernhold::devfilter {

// One kind of project: the markers that show it is present in a directory and
// the subdirectories it generates there.
//
// A marker is a plain name (a non-directory entry), "*.ext" (a non-directory
// entry with that extension), "*.ext/" (a subdirectory with that extension),
// "name/" (a subdirectory; a row's several such markers must all be present)
// or "@name" (the directory's own name). A generated entry is a directory name,
// optionally followed by "!" and "|"-separated condition files whose presence
// beside it suspends the entry.
struct Preset {
  std::string_view name;
  std::span<const std::string_view> markers;
  std::span<const std::string_view> generated;
};

extern const std::array<Preset, 80> PRESETS;
// Directory names generated wherever they appear: "*x" matches names ending
// in x, "x*" names beginning with x, anything else the exact name.
extern const std::array<std::string_view, 91> ALWAYS_GENERATED;

// The presets present in one directory; bit i is row i of PRESETS.
struct Markers {
  unsigned __int128 bits = 0;

  // The presets that a directory named `dir_name` holding `entries` shows.
  static Markers detect(std::string_view dir_name, std::span<const Entry> entries);

  bool empty() const { return bits == 0; }
  bool has(size_t row) const { return (bits >> row) & 1; }
  Markers& operator|=(Markers o) {
    bits |= o.bits;
    return *this;
  }
  friend bool operator==(Markers, Markers) = default;
};

// Lookup tables built once from PRESETS; every key is lower-case ASCII.
struct Index {
  using Map = std::unordered_map<std::string, Markers, util::StringHash, std::equal_to<>>;
  using Set = std::unordered_set<std::string, util::StringHash, std::equal_to<>>;

  Map file_names;  // plain-name marker
  Map file_exts;   // "*.ext" marker, by extension
  Set dir_names;   // "name/" marker
  Map dir_exts;    // "*.ext/" marker, by extension
  Map own_names;   // "@name" marker
  Set conditions;  // every condition file name

  // The presets that one non-directory entry, named `lowered_name`, marks.
  Markers marks(std::string_view lowered_name) const;
};

namespace presets {

// The process's index, built on first use.
const Index& index();

// The compact JSON form of presets, as the built-in rules are shown:
// {"name":...,"markers":[...],"generated":[...]} per preset.
std::string to_json(const Preset& preset);
std::string to_json(std::span<const Preset> presets);

}  // namespace presets

// The lower-cased names of those entries that are preset condition files, in
// entry order.
std::vector<std::string> conditions_present(std::span<const Entry> entries);

// Why a subdirectory named `name` is generated, given its directory's markers
// and present condition files; none when it is not.
std::optional<Reason> generated_dir(std::string_view name, Markers mask,
                                    std::span<const std::string> conditions);

// Whether an entry of this name takes part in classifying its siblings, so
// that its change makes the decisions about its directory stale.
bool shapes_rules(std::string_view name);

}  // namespace fernhold::devfilter
