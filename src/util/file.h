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

// Replaces `path` with `content` in one step: written to a new hidden
// sibling with `mode`, flushed, then renamed over the target, so that
// readers see the old text or the new, never a part.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  std::string_view content, unsigned mode = 0644);

}  // namespace fernhold::util
