#pragma once

// Starting a program that outlives us: it runs in a session of its own, with
// its standard streams on the null device, and is never waited for (it is
// not our child, so it leaves no zombie behind either).

#include <string>
#include <vector>

#include "util/error.h"

namespace fernhold::platform {

// Runs argv[0] (an absolute path) with `argv`. Fails when the program cannot
// be started; says nothing about how it ends.
[[nodiscard]] util::Result<void> start_detached(const std::vector<std::string>& argv);

}  // namespace fernhold::platform
