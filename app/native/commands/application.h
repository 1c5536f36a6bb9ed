#pragma once

// Commands of the application core that act on the shared state: the tray's
// pause-all action, and the interface's commands that read the folders'
// status, look after the application itself (facts, diagnostics, logs, the
// web site, opening and revealing files), the login item and the updater.
//
// Threads: any thread may call these; they reach shared data only through
// `AppState`. Readers of the folders' status copy the folder list under the
// settings mutex and release it before any database is opened. Those that
// change the settings hold the settings mutex while they change and save
// them, and take the runner table's mutex inside it. A failure is one
// error whose whole chain is the text the interface shows.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/native/app_state.h"
#include "app/native/status.h"
#include "app/native/update.h"
#include "util/error.h"

namespace fernhold::app::commands {

// Pauses every folder when at least one runs, else resumes them all; saves
// the settings (a failure to save is logged; the runners and the settings
// in memory already hold the change). Holds the settings mutex throughout,
// taking the runner table's inside it.
void toggle_pause_all(AppState& state);

// ---- The folders' status ----

// The most feed entries `activity` answers, whatever limit is asked for.
inline constexpr uint64_t kMaxActivity = 500;

// Every folder's status with full detail, for the interface.
status::Overview overview(AppState& state, const status::Host& host = status::Host::system());

// Every folder's status without full detail: what the tray and the updater
// read every few seconds.
status::Overview quick_overview(AppState& state, const status::Host& host = status::Host::system());

// Whether a restart would interrupt nothing: every folder synced or paused.
bool all_settled(const status::Overview& overview);

// The newest activity of all folders, newest first, at most
// min(limit, kMaxActivity) entries.
std::vector<status::FeedItem> activity(AppState& state, uint64_t limit,
                                       const status::Host& host = status::Host::system());

// ---- The application ----

struct AppInfo {
  std::string version;
  std::string data_dir;  // the settings file's folder; empty when it has none
  std::string logs_dir;
  uint64_t crashes = 0;  // crash reports in the logs folder

  friend bool operator==(const AppInfo&, const AppInfo&) = default;
};
AppInfo app_info();

// Writes the diagnostics report to `path`, replacing any file there whole
// or not at all. Reads every folder's database and both logs: for the
// worker pool, not the main thread.
[[nodiscard]] util::Result<void> save_diagnostics(
    AppState& state, const std::filesystem::path& path,
    const status::Host& host = status::Host::system());

// Creates the logs folder when missing and opens it in the file manager.
[[nodiscard]] util::Result<void> open_logs();

// Opens a page of the web site in the browser; "contact.html" is the only
// page there is.
[[nodiscard]] util::Result<void> open_site(std::string_view page);

// `path` made absolute (".." taken back lexically), when it is a synced
// folder or lies inside one (paused folders count); else why not.
[[nodiscard]] util::Result<std::filesystem::path> inside_synced(AppState& state,
                                                                const std::filesystem::path& path);

// Opens a file or folder inside a synced folder with its default program.
[[nodiscard]] util::Result<void> open_path(AppState& state, const std::filesystem::path& path);

// Shows a file or folder inside a synced folder selected in the file
// manager. The item must exist.
[[nodiscard]] util::Result<void> reveal_path(AppState& state, const std::filesystem::path& path);

// ---- Starting at login ----

struct Autostart {
  bool installed = false;  // an installed program, the only kind that can start at login
  bool enabled = false;    // its login entry holds exactly the text written for it now

  friend bool operator==(const Autostart&, const Autostart&) = default;
};
Autostart autostart();
// The same for a given executable (nullopt: not installed) and entry path.
Autostart autostart(const std::optional<std::filesystem::path>& exe,
                    const std::optional<std::filesystem::path>& file);

// Turns starting at login on or off, then records the choice in the
// settings. When the login entry cannot be changed the settings stay as
// they were; when they cannot be saved the choice holds in memory.
[[nodiscard]] util::Result<void> set_autostart(AppState& state, bool on);
[[nodiscard]] util::Result<void> set_autostart(AppState& state, bool on,
                                               const std::optional<std::filesystem::path>& exe,
                                               const std::optional<std::filesystem::path>& file);

// ---- Updates ----

struct UpdateStatus {
  update::Status status;
  bool auto_update = true;  // the settings' switch; unset counts as on

  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};
UpdateStatus update_status(AppState& state);

// Installs the ready update; the application then quits.
[[nodiscard]] util::Result<void> update_install(AppState& state);

// Records whether updates install by themselves; a failed save keeps the
// choice in memory.
[[nodiscard]] util::Result<void> set_auto_update(AppState& state, bool on);

// ---- Answers as the interface receives them ----

std::string to_json(const AppInfo& info);
std::string to_json(const Autostart& autostart);
std::string to_json(const UpdateStatus& status);

}  // namespace fernhold::app::commands
