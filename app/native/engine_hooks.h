#pragma once

// What a folder's runner does on each attempt in the application: reopen the
// folder's vault from its saved secrets, then run the folder's engine on the
// runner's thread until it is told to stop. The engine's activities of the
// logged kinds go to the application log; everything else it reports lands
// in the folder's state database, where the status overview reads it.

#include <memory>

#include "account/host.h"
#include "app/native/runners.h"
#include "util/clock.h"

namespace fernhold::app {

struct EngineSetup {
  // Where the folders' state databases and secrets lie, and the keyring that
  // unseals the secrets.
  account::Host host = account::Host::system();
  // The engines' wall and monotonic time, and their waits between retries;
  // tests put in a clock they move.
  std::shared_ptr<const util::Clock> clock = util::SystemClock::shared();
  std::shared_ptr<util::Sleeper> sleeper = util::RealSleeper::shared();
};

// The runners' hooks that run the real engine.
RunnerHooks engine_hooks(EngineSetup setup = {});

}  // namespace fernhold::app
