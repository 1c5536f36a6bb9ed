#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>

#include "devfilter/classifier.h"
#include "devfilter/entry.h"
#include "devfilter/error.h"
#include "devfilter/level.h"
#include "devfilter/reason.h"

namespace fernhold::devfilter {

// What a walk reports about one entry. The path, the walked directory's path
// joined with the entry names as the file system's bytes, is lent for the
// duration of the callback.
struct Event {
  // An entry that syncs and is not a directory.
  struct File {
    const std::string& path;
    uint64_t size;
    util::FileTime mtime;
  };
  // An entry that does not sync; a skipped directory is not entered.
  struct Skipped {
    const Reason& reason;
    const std::string& path;
    uint64_t size;  // 0 for a directory
    bool is_dir;
  };
  // A directory that cannot be listed; it is not entered.
  struct Error {
    const std::string& path;
    const devfilter::Error& error;
  };
  std::variant<File, Skipped, Error> value;
};

// Walks a whole folder with a fresh classifier.
void walk(const std::filesystem::path& root, const WalkCallback& callback);

// Reports the entries of `level`, the listing of `dir`, and descends into the
// subdirectories that sync.
void walk_level(const std::filesystem::path& dir, const Level& level, const WalkCallback& callback);

struct DirSize {
  uint64_t bytes = 0;
  uint64_t files = 0;
  friend bool operator==(const DirSize&, const DirSize&) = default;
};

// The total length and number of the regular files in the tree at `path`,
// without rules and without following links; what cannot be read is left out.
DirSize dir_size(const std::filesystem::path& path);

}  // namespace fernhold::devfilter
