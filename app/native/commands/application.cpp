/*
 * Carries out the interface's and the tray's requests by joining the shared record to the layers
 * that do the work. Status requests pass a copy of the folder list on, so the settings mutex is
 * free again before the slow reading starts. Requests that change a setting alter the record in
 * memory and save it under that same mutex. Paths to open or reveal first pass one common check,
 * and the openers receive the path it returns instead of the caller's. Some answers are finally
 * turned into JSON objects.
 */
#include "app/native/commands/application.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/native/autostart.h"
#include "app/native/commands/common.h"
#include "app/native/diag.h"
#include "app/native/report.h"
#include "app/native/version.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/private_file.h"
#include "util/json.h"
#include "util/utf8.h"

namespace fernhold::app::commands {
namespace fs = std::filesystem;

void toggle_pause_all(AppState& state) {
  std::lock_guard lock(state.config_mu);
  std::vector<FolderConfig>& folders = state.config.folders;
  // One running folder among three gives true, so all three are paused and the two already paused
  // get a second stop; only when all are paused does the loop start them. The flag is fixed before
  // the loop because the loop changes what it was read from.
  const bool pause = std::ranges::any_of(folders, [](const auto& f) { return !f.paused; });
  for (FolderConfig& folder : folders) {
    folder.paused = pause;
    if (pause) {
      // The thread finishes on its own; nobody waits for it here.
      (void)state.runners.stop(folder.path);
    } else {
      state.runners.start(folder.path);
    }
  }
  // Saved while the mutex is still held, so no other change to the settings can come between the
  // loop and the file.
  if (auto saved = save(state.config); !saved) {
    diag::log("saving the settings: " + saved.error().to_string());
  }
}

// ---- The folders' status ----

status::Overview overview(AppState& state, const status::Host& host) {
  // `folders()` locks and unlocks within its own call, so this must not be called with the
  // settings mutex already held. The flag is the only difference from the quick form.
  return status::overview_of(state.folders(), state.runners, true, host);
}

status::Overview quick_overview(AppState& state, const status::Host& host) {
  return status::overview_of(state.folders(), state.runners, false, host);
}

bool all_settled(const status::Overview& overview) {
  return overview.state == status::FolderState::synced ||
         overview.state == status::FolderState::paused;
}

std::vector<status::FeedItem> activity(AppState& state, uint64_t limit, const status::Host& host) {
  // A limit of 20 stays 20, while 2000 becomes 500.
  return status::activity(state.folders(), std::min(limit, kMaxActivity), host);
}

// ---- The application ----

AppInfo app_info() {
  // The paths are made fit for display, with invalid UTF-8 replaced, so they may not name the same
  // folder if turned back into a path.
  return AppInfo{std::string(version()), path_text(Config::file().parent_path()),
                 path_text(diag::dir()), diag::crash_reports().size()};
}

util::Result<void> save_diagnostics(AppState& state, const fs::path& path,
                                    const status::Host& host) {
  Config config;
  {
    // The inner block ends the lock once the copy is made; the report reads databases and logs and
    // would otherwise hold up every command that needs the settings. The runners are passed by
    // reference since they have their own mutex.
    std::lock_guard lock(state.config_mu);
    config = state.config;
  }
  const std::string text = diag::report(config, state.runners, version(), host);
  // Whole or not at all: a failed write never leaves a cut-off report in
  // place of a file the user chose to replace.
  return platform::write_private_file(path, util::as_bytes(text));
}

util::Result<void> open_logs() {
  const fs::path dir = diag::dir();
  std::error_code ec;
  // An existing folder is no error here, so this also serves the usual case.
  fs::create_directories(dir, ec);
  if (ec) return util::fail(util::Error::from_code(ec));
  return platform::open_with_default(dir.string());
}

util::Result<void> open_site(std::string_view page) {
  // An exact match, made before the address is built, so no other text from the caller ends up in
  // it.
  if (page != "contact.html")
    return util::fail(util::Error(fmt::format("{} isn't a Fernhold page", page)));
  return platform::open_with_default(fmt::format("{}/{}", kSite, page));
}

// With /home/u/Docs synced, /home/u/Docs/a/../b gives /home/u/Docs/b, while /home/u/Docs/../x
// becomes /home/u/x and is refused unless another synced folder holds it. A relative path is taken
// from the process's working folder.
util::Result<fs::path> inside_synced(AppState& state, const fs::path& path) {
  if (path.empty()) return util::fail(util::Error("cannot make an empty path absolute"));
  std::error_code ec;
  fs::path whole = fs::absolute(path, ec);
  if (ec) return util::fail(util::Error::from_code(ec));
  // What is opened is what was checked: ".." taken back by name, so that a
  // link inside a synced folder cannot lead the opener out of it.
  whole = whole.lexically_normal();
  const util::Error refused("only files in synced folders can be opened");
  // The opener's argument ends at a NUL byte, so "a/..\0" would open a's
  // parent after passing as a name inside a.
  if (whole.native().contains('\0')) return util::fail(refused);
  // Taken only for the lookup, after the work on the path itself, and released on return, so it is
  // not held while an outside program is started.
  std::lock_guard lock(state.config_mu);
  if (!state.config.owner_of(whole)) return util::fail(refused);
  return whole;
}

util::Result<void> open_path(AppState& state, const fs::path& path) {
  auto inside = inside_synced(state, path);
  if (!inside) return util::fail(std::move(inside.error()));
  return platform::open_with_default(inside->string());
}

util::Result<void> reveal_path(AppState& state, const fs::path& path) {
  auto inside = inside_synced(state, path);
  if (!inside) return util::fail(std::move(inside.error()));
  // The item must be there; what is shown is the path that was checked, not
  // where a link in it leads.
  std::error_code ec;
  (void)fs::canonical(*inside, ec);
  if (ec) return util::fail(util::Error::from_errno(ec.value()));
  return platform::reveal_in_file_manager(*inside);
}

// ---- Starting at login ----

Autostart autostart() {
  return autostart(autostart::imp::installed_exe(), autostart::imp::agent_file());
}

Autostart autostart(const std::optional<fs::path>& exe, const std::optional<fs::path>& file) {
  Autostart a;
  // Set before the early return, so an installed program without an entry path still reports as
  // installed, with `enabled` left false.
  a.installed = exe.has_value();
  if (!exe || !file) return a;
  const std::string text = autostart::imp::agent(*exe);
  auto have = platform::read_regular(*file, {.limit = text.size() + 1});
  // An entry that exists but differs, such as one naming a program that has since moved, counts as
  // off; turning it on again rewrites it.
  a.enabled = have && *have == text;
  return a;
}

util::Result<void> set_autostart(AppState& state, bool on) {
  return set_autostart(state, on, autostart::imp::installed_exe(), autostart::imp::agent_file());
}

util::Result<void> set_autostart(AppState& state, bool on, const std::optional<fs::path>& exe,
                                 const std::optional<fs::path>& file) {
  // Done before the mutex is taken, so the entry's file work does not block other commands, and a
  // failure returns before the settings are touched.
  if (auto set = autostart::imp::set(on, exe, file); !set) return set;
  std::lock_guard lock(state.config_mu);
  state.config.start_at_login = on;
  return save(state.config);
}

// ---- Updates ----

UpdateStatus update_status(AppState& state) {
  UpdateStatus s;
  // Before start-up sets the updater, the status keeps its default value. The updater is asked
  // before the settings mutex is taken, so its own locks are never waited for while holding that
  // one.
  if (state.updater) s.status = state.updater->status();
  std::lock_guard lock(state.config_mu);
  s.auto_update = state.config.auto_update.value_or(true);
  return s;
}

util::Result<void> update_install(AppState& state) {
  if (!state.updater) return util::fail(util::Error("no update is ready"));
  return state.updater->install();
}

util::Result<void> set_auto_update(AppState& state, bool on) {
  std::lock_guard lock(state.config_mu);
  // Turns an unset switch into an explicit choice, after which the fallback to on in
  // `update_status` no longer applies.
  state.config.auto_update = on;
  return save(state.config);
}

// ---- Answers ----

std::string to_json(const AppInfo& info) {
  util::json::Writer out;
  out.begin_object();
  out.key("version").string(info.version);
  out.key("dataDir").string(info.data_dir);
  out.key("logsDir").string(info.logs_dir);
  out.key("crashes").u64(info.crashes);
  out.end_object();
  return out.take();
}

std::string to_json(const Autostart& autostart) {
  util::json::Writer out;
  out.begin_object();
  out.key("installed").boolean(autostart.installed);
  out.key("enabled").boolean(autostart.enabled);
  out.end_object();
  return out.take();
}

std::string to_json(const UpdateStatus& status) {
  util::json::Writer out;
  out.begin_object();
  // Adds its fields to the object already begun, so "auto" stands beside them and not in a nested
  // object; it must stay between the begin and end calls.
  update::write_fields(out, status.status);
  out.key("auto").boolean(status.auto_update);
  out.end_object();
  return out.take();
}

}  // namespace fernhold::app::commands
