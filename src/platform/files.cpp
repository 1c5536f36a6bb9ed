/*
 * Renames with RENAME_NOREPLACE, so that checking for an existing target and renaming are one step
 * in the kernel; an existing target comes back as an error.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "util/os_error.h"

namespace fernhold::platform {

std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(util::os_error(errno));
  }
  return {};
}

}  // namespace fernhold::platform
