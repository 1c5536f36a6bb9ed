#pragma once

// The running program as the system sees it.

#include <filesystem>

#include "util/error.h"

namespace fernhold::platform {

// The running program's executable, links resolved.
[[nodiscard]] util::Result<std::filesystem::path> executable_path();

// This process's id.
int process_id();

}  // namespace fernhold::platform
