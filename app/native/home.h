#pragma once

// The folder of the application's own files: the settings file, and the logs
// folder beside it.

#include <filesystem>

#include "platform/user_env.h"

namespace fernhold::app {

// $FERNHOLD_HOME when it is set (even empty), else the application-support
// folder's "Fernhold". Touches no file.
std::filesystem::path data_home(const platform::UserEnv& env = *platform::system_env());

}  // namespace fernhold::app
