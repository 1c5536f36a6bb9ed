#pragma once

// Folders that hold one user's downloads and unpacked programs. Another user
// must not be able to read, plant or swap anything in them.

#include <filesystem>

#include "util/error.h"

namespace fernhold::platform {

// Creates `path` and its missing parents with mode 0700. The folder itself
// must be a real folder (not a link) owned by this user; a mode that lets
// others in is narrowed to 0700.
[[nodiscard]] util::Result<void> make_private_dir(const std::filesystem::path& path);

}  // namespace fernhold::platform
