#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "devfilter/error.h"
#include "platform/files.h"
#include "util/file_time.h"

namespace fernhold::devfilter {

// One directory entry as the filter sees it.
struct Entry {
  std::string name;          // the bytes the file system holds; used to build paths
  std::string display_name;  // UTF-8 with U+FFFD for invalid bytes; used for name tests
  util::FileTime mtime;      // regular files only
  uint64_t size = 0;         // regular files only
  bool is_dir = false;       // links are not followed
  bool is_symlink = false;

  // An entry from its name, its type and, for a regular file, its metadata
  // when that could be read.
  static Entry make(std::string name, platform::FileType type,
                    const platform::FileStatus* metadata);

  // The entry at `path`, not following a final link; none when nothing is
  // there.
  [[nodiscard]] static Result<std::optional<Entry>> stat(const std::filesystem::path& path);
};

}  // namespace fernhold::devfilter
