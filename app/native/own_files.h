#pragma once

// The folders of the application's own files: the data home (the settings
// file and the logs) and the folder that holds the folders' state databases.
// Neither may overlap a synced folder: its engine would capture its own
// database and log as they change, over and over.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/user_env.h"

namespace fernhold::app {

// Why `folder` cannot be synced because it lies inside one of the
// application's own folders, or holds one: "{folder} lies inside Fernhold's
// own folder {dir}" or "{folder} holds Fernhold's own folder {dir}". None
// when it does neither. Compares comparison keys (links are not followed);
// touches no file.
std::optional<std::string> overlaps_own_files(
    const std::filesystem::path& folder, const platform::UserEnv& env = *platform::system_env());

}  // namespace fernhold::app
