// Housekeeping of each pass: condemned packs, git heads, and the notes of the
// maintenance thread.

#include "engine/engine.h"

namespace fernhold::engine {

void Engine::maintain() {}

}  // namespace fernhold::engine
