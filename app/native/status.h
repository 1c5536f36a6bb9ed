#pragma once

// How each synced folder is doing, read without talking to any engine: from
// the folder's entry in the settings, its runner (alive, last failure) and
// what its engine and maintenance thread left in its state database. Also
// the merged activity feed, a folder's git repositories and the short text
// shown for a vault location.
//
// Callers: the `overview`, `activity` and `repos` commands, the tray
// refresher, the updater and the diagnostics report.
//
// Threads: any thread may call any function at any time, several at once.
// Nothing here holds a lock or keeps state between calls; each call opens
// its own connections to the state databases and closes them before it
// returns (the engines write meanwhile; SQLite's write-ahead log and busy
// timeout make that safe, so a call may wait up to 5 s on a busy database).
// Callers copy the settings' folder list under the settings mutex and
// release it before calling; `overview_of` then takes the runner table's
// mutex briefly per folder.
//
// Reading never creates anything: a folder whose state database does not
// exist yet (it never ran) is answered from its settings and runner alone.
// Nothing here fails: whatever cannot be read gives 0, null, an empty list
// or the state "error". Every text in the records is valid UTF-8 (path
// bytes and stored texts that are not are converted with U+FFFD), so the
// records always serialise.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/native/runners.h"
#include "app/native/settings.h"
#include "platform/user_env.h"
#include "util/clock.h"

namespace fernhold::engine {
class State;
}

namespace fernhold::app::status {

// An engine whose last status write is this old (or older) no longer counts
// as running.
inline constexpr int64_t kStaleHeartbeatMs = 45'000;

// The text shown when a folder's runner ended without a recorded failure.
inline constexpr std::string_view kEngineStopped = "the sync engine stopped";

enum class FolderState { synced, syncing, starting, paused, error };

// "synced", "syncing", "starting", "paused", "error".
std::string_view text(FolderState state);

// One folder's status; JSON keys in declaration order, camelCase.
struct FolderStatus {
  std::string path;                   // the configured path as text
  std::string name;                   // its last component; the whole path when it has none
  std::optional<std::string> device;  // this computer's device name for the folder
  std::optional<std::string> vault;   // display_location of the folder's vault
  FolderState state = FolderState::starting;
  std::optional<std::string> error;  // why the state is "error"
  uint64_t pending = 0;              // changed files still settling
  uint64_t uploading_files = 0;      // live files not confirmed uploaded (with a vault)
  uint64_t uploading_bytes = 0;
  uint64_t incoming = 0;                       // other devices' versions waiting to be applied
  uint64_t tracked_files = 0;                  // full detail only
  uint64_t tracked_bytes = 0;                  // full detail only
  std::vector<std::string> busy;               // projects held back because they change fast
  uint64_t conflicts = 0;                      // full detail only
  std::optional<uint64_t> vault_stored_bytes;  // full detail only
  std::optional<uint64_t> vault_live_bytes;    // full detail only
  uint64_t repos = 0;                          // full detail only
  uint64_t held = 0;                           // full detail only
  uint64_t repos_attention = 0;                // full detail only

  friend bool operator==(const FolderStatus&, const FolderStatus&) = default;
};

struct Overview {
  std::vector<FolderStatus> folders;  // in the settings' order
  FolderState state = FolderState::synced;

  friend bool operator==(const Overview&, const Overview&) = default;
};

// Another device's standing in one git repository.
struct RepoDevice {
  std::string device;
  std::optional<std::string> branch;
  std::string head;
  std::string state;  // "in sync", "ahead", "other branch", "waiting", "held"
  std::string note;

  friend bool operator==(const RepoDevice&, const RepoDevice&) = default;
};

// One git repository inside a synced folder.
struct RepoStatus {
  std::string repo;
  std::optional<std::string> branch;
  std::optional<std::string> head;
  std::optional<std::string> busy;
  std::vector<RepoDevice> devices;
  uint64_t held = 0;
  std::vector<std::string> held_why;

  friend bool operator==(const RepoStatus&, const RepoStatus&) = default;
};

// One row of the merged activity feed.
struct FeedItem {
  std::string folder;  // the folder's last path component; empty when none
  int64_t at_ms = 0;
  std::string kind;
  std::string path;
  std::string detail;

  friend bool operator==(const FeedItem&, const FeedItem&) = default;
};

// What the status code takes from the computer: the wall clock (the age of
// an engine's heartbeat) and the environment that places each folder's state
// database. Tests pass a manual clock and a made-up user.
struct Host {
  std::shared_ptr<const util::Clock> clock;
  std::shared_ptr<const platform::UserEnv> env;

  // Where the folder's state database lies; touches no file.
  std::filesystem::path state_path(const std::filesystem::path& folder) const;

  // The system clock and the process environment.
  static const Host& system();
};

// The status of every folder, in list order, and the overall state. Asks
// `runners` whether each folder's runner is alive and for its last failure.
// `full` adds the counts the tray does not need (tracked files, conflicts,
// vault sizes, repositories), which cost more queries.
Overview overview_of(const std::vector<FolderConfig>& folders, const Runners& runners, bool full,
                     const Host& host = Host::system());

// One folder's status from its settings (`paused`), its runner (`alive`,
// `failure`) and its state database, if that exists.
FolderStatus folder_status(const std::filesystem::path& folder, bool paused, bool alive,
                           std::optional<std::string> failure, bool full,
                           const Host& host = Host::system());

// The state of highest rank ("error", then "syncing" and "starting" alike,
// then "paused", then "synced"); the later folder wins a tie; "synced" for
// no folders.
FolderState overall_state(const std::vector<FolderStatus>& folders);

// The short text shown for a vault location: "bucket/prefix on AWS S3", or
// "bucket/prefix on {endpoint}" for an S3 location with an endpoint option
// (scheme and trailing "/" left out); any other location unchanged.
std::string display_location(std::string_view location);

// The newest activity-log rows of all folders (paused ones too), newest
// first, at most `limit`; rows of equal time keep the folders' order.
// Folders whose database does not exist or cannot be read add nothing.
std::vector<FeedItem> activity(const std::vector<FolderConfig>& folders, uint64_t limit,
                               const Host& host = Host::system());

// The git repositories of a folder, as its maintenance thread last wrote
// them; empty when the folder's database does not exist or cannot be read.
std::vector<RepoStatus> repos(const std::filesystem::path& folder,
                              const Host& host = Host::system());

// The same from an open state database: the status value "repos" read
// strictly (a missing required key, a key given twice or a value of the
// wrong type makes the whole value unreadable); empty when it is missing or
// unreadable.
std::vector<RepoStatus> repos_of(engine::State& state);

// The JSON the interface receives, keys in the order declared above.
void to_json(nlohmann::ordered_json& j, const FolderStatus& status);
void to_json(nlohmann::ordered_json& j, const Overview& overview);
void to_json(nlohmann::ordered_json& j, const RepoDevice& device);
void to_json(nlohmann::ordered_json& j, const RepoStatus& repo);
void to_json(nlohmann::ordered_json& j, const FeedItem& item);

}  // namespace fernhold::app::status
