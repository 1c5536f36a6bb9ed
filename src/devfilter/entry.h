#pragma once

#include <sys/stat.h>

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "devfilter/error.h"

namespace fernhold::devfilter {

// A modification time: seconds and nanoseconds since the Unix epoch.
struct Mtime {
  int64_t sec = 0;
  uint32_t nsec = 0;
  friend auto operator<=>(const Mtime&, const Mtime&) = default;
};

// One directory entry as the filter sees it.
struct Entry {
  std::string name;          // the bytes the file system holds; used to build paths
  std::string display_name;  // UTF-8 with U+FFFD for invalid bytes; used for name tests
  Mtime mtime;               // regular files only
  uint64_t size = 0;         // regular files only
  bool is_dir = false;       // links are not followed
  bool is_symlink = false;

  // An entry from its name, its file-type bits (S_IFMT part of a mode) and,
  // for a regular file, its metadata when that could be read.
  static Entry make(std::string name, mode_t type, const struct stat* metadata);

  // The entry at `path`, not following a final link; none when nothing is
  // there.
  static Result<std::optional<Entry>> stat(const std::filesystem::path& path);
};

}  // namespace fernhold::devfilter
