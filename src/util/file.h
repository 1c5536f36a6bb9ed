#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

namespace fernhold::util {

struct ReadRegular {
  bool follow_links = true;
  size_t limit = std::numeric_limits<size_t>::max();  // bytes read at most
};

// Reads a small file whole, or its first `limit` bytes. It is opened without
// blocking and read only when it is a regular file (otherwise EINVAL), so
// that a pipe or device under the name cannot stall the caller.
std::expected<std::string, std::error_code> read_regular(const std::filesystem::path& path,
                                                         ReadRegular how = {});

// Replaces the file at `path` with `data` in one step: writes the temporary
// sibling `temp` (created or truncated), flushes it to disk and renames it
// over `path`. A reader sees the old content or the new, never a mix.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  const std::filesystem::path& temp,
                                                  std::string_view data);

}  // namespace fernhold::util
