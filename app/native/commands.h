#pragma once

// Commands of the application core that act on the shared state.

#include "app/native/app_state.h"

namespace fernhold::app::commands {

// Pauses every folder when at least one runs, else resumes them all; saves
// the settings (a failure to save is logged; the runners and the settings
// in memory already hold the change). Holds the settings mutex throughout,
// taking the runner table's inside it.
void toggle_pause_all(AppState& state);

}  // namespace fernhold::app::commands
