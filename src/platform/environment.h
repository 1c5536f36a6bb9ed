#pragma once

// What the running program learns from its environment: variables, the
// user's base folders and where its own executable lies.

#include <filesystem>
#include <optional>
#include <string>

#include "util/error.h"

namespace fernhold::platform {

// The value of an environment variable, or nullopt when it is unset.
std::optional<std::string> env_var(const char* name);

// The user's home folder: $HOME when set, else the password database's
// entry; nullopt without either.
std::optional<std::filesystem::path> home_dir();

// The base folders of the XDG base directory rules: the variable when it
// holds an absolute path, else the default under the home folder.
std::optional<std::filesystem::path> config_home();  // $XDG_CONFIG_HOME, ~/.config
std::optional<std::filesystem::path> cache_home();   // $XDG_CACHE_HOME, ~/.cache

// The running program's executable, links resolved.
[[nodiscard]] util::Result<std::filesystem::path> executable_path();

// This process's id.
int process_id();

}  // namespace fernhold::platform
