/*
 * Switches all folders between paused and running: one flag worked out from the list drives each
 * folder's setting and its runner, then the settings are saved.
 */
#include "app/native/commands.h"

#include <algorithm>

#include "app/native/diag.h"

namespace fernhold::app::commands {

void toggle_pause_all(AppState& state) {
  std::lock_guard lock(state.config_mu);
  std::vector<FolderConfig>& folders = state.config.folders;
  // Decided before the loop, which overwrites the flags it reads; an empty list gives false.
  const bool pause = std::ranges::any_of(folders, [](const auto& f) { return !f.paused; });
  for (FolderConfig& folder : folders) {
    folder.paused = pause;
    if (pause) {
      // The thread finishes on its own; nobody waits for it here.
      (void)state.runners.stop(folder.path);
    } else {
      state.runners.start(folder.path);
    }
  }
  if (auto saved = state.config.save_to(Config::file()); !saved) {
    diag::log("saving the settings: " + saved.error().to_string());
  }
}

}  // namespace fernhold::app::commands
