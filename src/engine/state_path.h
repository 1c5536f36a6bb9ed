#pragma once

// Where a synced folder's own files lie on this computer: its state
// database, and beside it the staging folder and the sealed secrets file.

#include <filesystem>

#include "platform/user_env.h"

namespace fernhold::engine {

// The program's data folder (platform::app_data_dir) joined with a key of
// the folder's path and "state.db". The key is the first 16 hex digits of
// the BLAKE3 hash of the path's text, rebuilt from its components (repeated
// separators, inner "." components and a trailing separator disappear), so
// two spellings of one path share a database. Paths are compared exactly on
// this platform, so the text is not lower-cased. Touches no file.
std::filesystem::path default_state_path(const std::filesystem::path& root,
                                         const platform::UserEnv& env = *platform::system_env());

}  // namespace fernhold::engine
