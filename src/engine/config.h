#pragma once

// The settings of one folder's engine. Every duration and limit is built in;
// nothing reads them from a file. Tests change them, and inject their own
// clock and watcher.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/settle.h"
#include "gentle/read.h"
#include "platform/user_env.h"
#include "platform/watch.h"
#include "store/gc.h"
#include "store/repo.h"
#include "util/clock.h"

namespace fernhold::engine {

using util::Millis;

// The vault link of a connected folder.
struct Upload {
  std::string device_id;  // 16 lowercase hex digits
  std::string device_name;
  store::RepoPtr repo;
};

// Reads a file of the folder into a sink without disturbing it (the careful
// reader); tests put their own in to make reads fail.
using ReadFile =
    std::function<util::Result<gentle::Outcome>(const std::filesystem::path&, gentle::Sink&)>;

// What the maintenance thread is given whole.
struct MaintenanceBlock {
  // Journal segments after the newest checkpoint before the journal is folded.
  uint64_t compact_after = 500;
  // How often the engine lists condemned packs.
  Millis cleanup_check_every{300'000};
  // History pruning, device registration and vault cleanup.
  Millis cleanup_every{21'600'000};
  Millis compact_every{600'000};
  // The vault cleanup policy: undo_override, repack_ratio, repack_min_dead,
  // repack_max, orphan_grace (half of it is the writer's listing window) and
  // min_pack_age.
  store::gc::Policy policy;
};

struct Config {
  // The defaults for the synced folder at `root`; touches no file.
  explicit Config(std::filesystem::path root);

  std::filesystem::path root;
  std::filesystem::path state_path;
  std::optional<Upload> upload;

  // Longest wait before pending versions are committed.
  Millis commit_every{2'000};
  // How long the writer may take to finish when the engine stops.
  Millis finish_wait{30'000};
  // Base interval of polling the other devices.
  Millis poll_every{10'000};
  // How many versions of another device's checkpoint a poll takes in at
  // once: what bounds a poll's memory, whatever the folder's size.
  size_t journal_part = store::repo::kJournalPart;
  // The git follower's re-check period, and its least interval between two
  // fetches of one repository.
  Millis follow_wait{10'000};
  Millis fetch_every{120'000};

  SettleSettings settle;
  MaintenanceBlock maintenance_block;

  // Wall and monotonic time.
  std::shared_ptr<const util::Clock> clock = util::SystemClock::shared();
  // The waits of the writer's retries and of the maintenance thread.
  std::shared_ptr<util::Sleeper> sleeper = util::RealSleeper::shared();
  // Starts the folder's file-system watcher.
  platform::StartWatch watch;
  // Reads the files that capture takes.
  ReadFile read_file = [](const std::filesystem::path& path, gentle::Sink& sink) {
    return gentle::read(path, sink);
  };
};

// The key of a folder's state directory: the first 16 hex digits of the
// BLAKE3 hash of the folder path rebuilt from its components (repeated
// separators, inner "." components and a trailing separator go). Folders
// that differ only in letter case have different keys where the file system
// tells them apart.
std::string state_key(const std::filesystem::path& root);

// "state.db" in the folder's state directory under `data_dir`.
std::filesystem::path state_path_under(const std::filesystem::path& data_dir,
                                       const std::filesystem::path& root);

// Where the folder's state database lies: under the user's data directory
// (the temporary directory when there is none), whatever FERNHOLD_HOME says.
// The staging directory and the secrets file lie beside it. Touches no file.
std::filesystem::path default_state_path(const std::filesystem::path& root,
                                         const platform::UserEnv& env = *platform::system_env());

}  // namespace fernhold::engine
