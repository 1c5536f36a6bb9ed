#include "engine/config.h"

#include "platform/inotify.h"

namespace fernhold::engine {

Config::Config(std::filesystem::path root_path)
    : root(std::move(root_path)),
      state_path(default_state_path(root)),
      watch(platform::start_watching) {}

}  // namespace fernhold::engine
