#pragma once

// Starting at login: an XDG autostart entry that runs the installed program
// with "--hidden" when the user logs in. Only an installed program (one in a
// "bin" folder, see update::installed_folder) writes or removes it; any other
// copy leaves the entry alone. The entry takes effect at the next login.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/user_env.h"
#include "util/error.h"

namespace fernhold::app::autostart::imp {

// The entry's name without ".desktop": the application's identifier.
inline constexpr std::string_view kLabel = "app.fernhold.desktop";

// The running executable when it belongs to an install; nullopt otherwise.
std::optional<std::filesystem::path> installed_exe();

// $XDG_CONFIG_HOME/autostart/app.fernhold.desktop.desktop; nullopt without a
// home folder.
std::optional<std::filesystem::path> agent_file(
    const platform::UserEnv& env = *platform::system_env());

// The entry's text for an executable.
std::string agent(const std::filesystem::path& executable);

// Turns starting at login on (writes the entry unless it already holds
// exactly the right text) or off (removes it; a missing entry is fine).
// Without an installed executable or an entry path it does nothing.
[[nodiscard]] util::Result<void> set(bool on);
[[nodiscard]] util::Result<void> set(bool on, const std::optional<std::filesystem::path>& exe,
                                     const std::optional<std::filesystem::path>& file);

}  // namespace fernhold::app::autostart::imp
