// Applying the versions other devices recorded.

#include "engine/engine.h"

namespace fernhold::engine {

void Engine::apply_inbox() {}

}  // namespace fernhold::engine
