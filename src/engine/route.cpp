// The folder scan and the routing of watched changes.

#include "engine/engine.h"

namespace fernhold::engine {

void Engine::run_rescans() {}

void Engine::scan(const std::filesystem::path& dir, bool as_changes) {
  (void)dir;
  (void)as_changes;
}

void Engine::on_change(Change change) {
  (void)change;
}

}  // namespace fernhold::engine
