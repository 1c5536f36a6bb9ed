#pragma once

// Where per-user data lives. Linux follows the XDG base-directory rules:
// $XDG_DATA_HOME when it names an absolute path, else ~/.local/share.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace fernhold::platform {

// Looks an environment variable up; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> process_env(std::string_view name);

// The user's data directory, none when neither $XDG_DATA_HOME nor a home
// directory can be found. The home directory is $HOME, else the password
// database's entry for the user.
std::optional<std::filesystem::path> user_data_dir(const EnvLookup& env = process_env);

}  // namespace fernhold::platform
