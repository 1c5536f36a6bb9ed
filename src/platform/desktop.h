#pragma once

// Handing a link or a path to the desktop: the user's default program for it
// opens it (a web page in the browser, a folder in the file manager), or the
// file manager shows an item selected in its folder.
//
// Both calls may come from any thread; each returns once the desktop has
// taken the request (it does not wait for a window).

#include <filesystem>
#include <string>

#include "util/error.h"

namespace fernhold::platform {

// Starts the desktop's opener (xdg-open) for `target`, detached, and returns
// once it has started. Fails when it cannot be started.
[[nodiscard]] util::Result<void> open_with_default(const std::string& target);

// Tests replace the opener to see what would be opened; nullptr restores the
// desktop's.
using Opener = util::Result<void> (*)(const std::string& target);
Opener set_opener(Opener opener);

// Shows `item` selected in a file-manager window: asks the session's file
// manager over D-Bus (org.freedesktop.FileManager1, ShowItems); when no file
// manager answers there, opens the folder that holds `item` with
// `open_with_default` instead.
[[nodiscard]] util::Result<void> reveal_in_file_manager(const std::filesystem::path& item);

// Tests replace the file manager the same way; nullptr restores it.
using Revealer = util::Result<void> (*)(const std::filesystem::path& item);
Revealer set_revealer(Revealer revealer);

}  // namespace fernhold::platform
