// The vault link: connecting at start and polling the other devices.

#include "engine/engine.h"

namespace fernhold::engine {

util::Result<void> Engine::start_remote() {
  return {};
}

void Engine::poll_if_due() {}

}  // namespace fernhold::engine
