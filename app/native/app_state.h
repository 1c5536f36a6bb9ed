#pragma once

// The application's one shared record: made once at start-up, then reached by
// every command, the tray and the window code for the life of the process.
//
// Threads and locks: `config` is guarded by `config_mu`, the settings mutex;
// `runners` has its own mutex inside. Code that needs both takes the
// settings mutex first. `shown` is written on the main thread and read from
// any thread. `updater` has locks of its own.
//
// Members that commands own (the opened setup text, the history cache, the
// running copy) have types of their own in headers that do not include this
// one, each with its own lock, so that the commands that use them can
// include this header without a cycle.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "app/native/runners.h"
#include "app/native/settings.h"
#include "app/native/update.h"

namespace fernhold::app {

struct AppState {
  AppState(Config loaded, RunnerHooks hooks,
           std::shared_ptr<util::Sleeper> sleeper = util::RealSleeper::shared())
      : config(std::move(loaded)), runners(std::move(hooks), std::move(sleeper)) {}

  std::mutex config_mu;
  Config config;
  Runners runners;
  // The self-updater; set once by start-up, before commands can reach it.
  std::unique_ptr<update::Updater> updater;
  // The main window is visible.
  std::atomic<bool> shown{false};

  // A copy of the folder list, taken under the settings mutex.
  std::vector<FolderConfig> folders() {
    std::lock_guard lock(config_mu);
    return config.folders;
  }
};

}  // namespace fernhold::app
