#include "app/native/engine_hooks.h"

#include "account/connect.h"
#include "app/native/diag.h"
#include "app/native/own_files.h"
#include "engine/engine.h"

namespace fernhold::app {
namespace fs = std::filesystem;

RunnerHooks engine_hooks(EngineSetup setup) {
  auto shared = std::make_shared<const EngineSetup>(std::move(setup));
  RunnerHooks hooks;
  hooks.open_vault = [shared](const fs::path& folder) -> util::Result<std::optional<VaultLink>> {
    // A settings file may name such a folder from before the adds refused
    // it: its engine would capture its own database and log, over and over.
    if (auto own = overlaps_own_files(folder, *shared->host.env)) {
      return util::fail(util::Error(std::move(*own)));
    }
    auto c = account::connected(folder, shared->host);
    if (!c) return util::fail(std::move(c.error()));
    // A folder without a saved link syncs without a vault.
    if (!*c) return std::optional<VaultLink>{};
    return VaultLink{std::move((*c)->device_id), std::move((*c)->device_name),
                     std::move((*c)->repo)};
  };
  hooks.run_engine = [shared](const fs::path& folder, std::optional<VaultLink> link,
                              const std::shared_ptr<util::StopSignal>& stop) -> util::Result<void> {
    engine::Config config(folder);
    config.state_path = account::state_path(folder, shared->host);
    config.upload = std::move(link);
    config.clock = shared->clock;
    config.sleeper = shared->sleeper;
    return engine::run(std::move(config), stop,
                       [folder](const engine::Activity& a) { diag::activity(folder, a); });
  };
  return hooks;
}

}  // namespace fernhold::app
