// Upload bookkeeping: what the writer did, and what it must be given again.

#include "engine/engine.h"

namespace fernhold::engine {

void Engine::pump_uploads() {}

void Engine::resend_unuploaded() {}

void Engine::finish_uploads() {
  if (maintenance) {
    maintenance->stop();
    maintenance.reset();
  }
}

}  // namespace fernhold::engine
