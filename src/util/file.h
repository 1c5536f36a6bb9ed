#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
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

}  // namespace fernhold::util
