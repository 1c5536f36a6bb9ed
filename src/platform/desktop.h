#pragma once

// Handing a link or a path to the desktop: the user's default program for it
// opens it (a web page in the browser, a folder in the file manager).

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

}  // namespace fernhold::platform
