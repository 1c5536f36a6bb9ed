#pragma once

// The environment and the per-user folders the application keeps its files
// in.

#include <filesystem>
#include <optional>
#include <string>

namespace fernhold::platform {

// The value of an environment variable; nullopt when unset (an empty value
// counts as set).
std::optional<std::string> env_var(const char* name);

// The user's application-support folder: $XDG_DATA_HOME, else
// ~/.local/share; nullopt when there is no home folder.
std::optional<std::filesystem::path> app_support_dir();

// The system's temporary folder.
std::filesystem::path temp_dir();

}  // namespace fernhold::platform
