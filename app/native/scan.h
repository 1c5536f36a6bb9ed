#pragma once

// What of a folder syncs, what is skipped and why, and how large each part
// is: one walk of the folder through the folder filter, with the rules the
// engine applies. A quick report leaves skipped folders unmeasured (it never
// reads inside them); a measured one walks each skipped folder once more to
// size it.
//
// Threads: any thread, several scans at once (also of one folder); a scan
// reads only the file system, takes no lock and keeps nothing between calls.
// It blocks for as long as the walk takes: callers run it on the worker
// pool. It never fails: what cannot be read counts nowhere.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "devfilter/reason.h"

namespace fernhold::app::scan {

struct Tally {
  uint64_t files = 0;
  uint64_t bytes = 0;
  friend bool operator==(const Tally&, const Tally&) = default;
};

// One skip label's, or one top-level folder's, share of the folder.
struct Group {
  std::string label;
  Tally synced;
  Tally skipped;
  friend bool operator==(const Group&, const Group&) = default;
};

// A skipped folder, or a synced file worth a second look.
struct Item {
  std::string path;   // shown relative to the folder
  std::string label;  // the skip label, or "large" / "binary"
  uint64_t bytes = 0;
  uint64_t files = 0;
  friend bool operator==(const Item&, const Item&) = default;
};

// At most this many biggest skipped folders and suspect files are listed.
inline constexpr size_t kListed = 12;

struct Report {
  Tally synced;
  Tally skipped;  // skipped folders count only when measured
  uint64_t skipped_folders = 0;
  bool measured = false;
  std::vector<Group> reasons;  // by skipped bytes, then files, then label
  std::vector<Group> folders;  // by synced plus skipped bytes, then name
  std::vector<Item> biggest_skipped;
  std::vector<Item> suspects;
  double seconds = 0;  // the whole scan's wall time
};

Report scan(const std::filesystem::path& folder, bool measure);

// The short label a skip reason is grouped under ("node_modules", "Build
// output (rust)", "Ignored by .gitignore", ...).
std::string friendly(const devfilter::Reason& reason);

// `path` relative to `folder` (the whole path when it does not lie under
// it), as text with "/" between names.
std::string shown_path(const std::filesystem::path& folder, const std::filesystem::path& path);

// The top-level folder of the folder that `path` lies in, or "(files at the
// top)" for what lies directly in the folder.
std::string top_group(const std::filesystem::path& folder, const std::filesystem::path& path);

// The report as the interface receives it (camelCase keys, in order).
std::string to_json(const Report& report);

}  // namespace fernhold::app::scan
