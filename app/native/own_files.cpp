/*
 * Compares a folder with the data home and the application-support folder, in both directions, and
 * words the reason when they overlap.
 */
#include "app/native/own_files.h"

#include <fmt/format.h>

#include "app/native/home.h"
#include "app/native/settings.h"
#include "util/utf8.h"

namespace fernhold::app {
namespace fs = std::filesystem;

std::optional<std::string> overlaps_own_files(const fs::path& folder,
                                              const platform::UserEnv& env) {
  const std::string key = normalized(folder);
  // The state databases lie under the application-support folder whatever
  // FERNHOLD_HOME says.
  for (const fs::path& own : {data_home(env), platform::app_data_dir(env)}) {
    // An empty FERNHOLD_HOME gives an empty path, which names no folder to compare.
    if (own.empty()) continue;
    const std::string own_key = normalized(own);
    // The message shows the paths as given, not the normalized keys that decide.
    const std::string shown = util::lossy_utf8(folder.native());
    const std::string dir = util::lossy_utf8(own.native());
    if (key_inside(key, own_key)) {
      return fmt::format("{} lies inside Fernhold's own folder {}", shown, dir);
    }
    if (key_inside(own_key, key))
      return fmt::format("{} holds Fernhold's own folder {}", shown, dir);
  }
  return std::nullopt;
}

}  // namespace fernhold::app
