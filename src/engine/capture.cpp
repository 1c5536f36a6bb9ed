// Capture of settled files.

#include "engine/engine.h"

namespace fernhold::engine {

void Engine::capture_due() {}

}  // namespace fernhold::engine
