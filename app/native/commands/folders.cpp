/*
 * Keeps three records of a synced folder in step: its entry in the settings, the link to its vault
 * in its state database, and its runner. Adding checks the folder and the vault under the settings
 * mutex, lets go of it to connect, then enters and starts the folder through start_syncing, which
 * takes the mutex again. Removing runs the other way: runner stopped, link dropped, entry erased.
 * The check functions take no lock themselves, and they learn a folder's vault from its database,
 * not from the settings.
 */
#include "app/native/commands/folders.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "app/native/own_files.h"
#include "engine/state/state.h"
#include "platform/paths.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace fernhold::app::commands {
namespace fs = std::filesystem;

namespace {

// The pointer leads into config.folders, so it holds only while the settings mutex is held and the
// list neither grows nor shrinks.
FolderConfig* configured(Config& config, const fs::path& folder) {
  auto found = std::ranges::find_if(
      config.folders, [&](const FolderConfig& f) { return same_path(f.path, folder); });
  return found == config.folders.end() ? nullptr : &*found;
}

}  // namespace

std::optional<std::string> typed_device_name(std::string_view typed) {
  std::string_view name = util::trim_white_space(typed);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> recorded_location(const Accounts& accounts, const fs::path& folder) {
  auto state = engine::State::open_existing(accounts.state_path(folder));
  if (!state) return std::nullopt;
  auto recorded = state->meta("repo_location");
  if (!recorded) return std::nullopt;
  return std::move(*recorded);
}

bool same_vault(const Accounts& accounts, const fs::path& folder, std::string_view location) {
  const std::optional<std::string> recorded = recorded_location(accounts, folder);
  if (!recorded) return false;
  if (location.starts_with("s3://") || !platform::paths_ignore_case) return *recorded == location;
  return util::ascii::iequals(*recorded, location);
}

util::Result<void> check_new_folder(const Config& config, const fs::path& folder) {
  const std::string key = normalized(folder);
  const std::string shown = path_text(folder);
  // The whole list is searched for an equal path before nesting is looked at, so adding a
  // configured folder again gets the plainer message.
  for (const FolderConfig& f : config.folders) {
    if (normalized(f.path) == key) return refuse("that folder is already syncing");
  }
  // Two engines on nested folders would each upload the inner files, into
  // two vaults, and apply each other's changes to them twice.
  for (const FolderConfig& f : config.folders) {
    // The inner path comes first in key_inside. With /home/a configured, /home/a/docs is refused
    // here, and /home by the next loop, which swaps the two.
    if (key_inside(key, normalized(f.path))) {
      return refuse(fmt::format("{} is already syncing, or inside a folder that is", shown));
    }
  }
  for (const FolderConfig& f : config.folders) {
    if (key_inside(normalized(f.path), key)) {
      return refuse(fmt::format("{} contains a folder that already syncs", shown));
    }
  }
  if (auto own = overlaps_own_files(folder)) return refuse(std::move(*own));
  return {};
}

util::Error vault_taken(const fs::path& folder) {
  return util::Error(fmt::format(
      "{} already syncs with this vault, and a vault holds one folder. Choose \"Same storage as "
      "another folder\" to give this one its own vault beside it.",
      path_text(folder)));
}

util::Result<void> check_vault_free(const Config& config, const Accounts& accounts,
                                    std::string_view location) {
  for (const FolderConfig& f : config.folders) {
    // The folder named in the message is the one that holds the vault, not the one being added.
    if (same_vault(accounts, f.path, location)) return std::unexpected(vault_taken(f.path));
  }
  return {};
}

util::Result<void> start_syncing(AppState& state, const Accounts& accounts, const fs::path& folder,
                                 std::string_view location) {
  // Held until the return, so a caller must not hold the mutex already.
  std::lock_guard lock(state.config_mu);
  // Checked again under the hold that appends: another add may have taken
  // the folder or the vault while this one was connecting.
  if (auto ok = check_new_folder(state.config, folder); !ok) return ok;
  if (auto ok = check_vault_free(state.config, accounts, location); !ok) return ok;
  state.config.folders.push_back(FolderConfig{folder, false});
  if (auto saved = save(state.config); !saved) return saved;
  state.runners.start(folder);
  return {};
}

util::Result<void> add_folder(AppState& state, Accounts& accounts, const AddFolder& request) {
  // Made absolute first, because the checks compare whole paths and the settings keep this form.
  auto absolute = account::make_absolute(request.folder);
  if (!absolute) return refuse(err(absolute.error()));
  const fs::path folder(*absolute);
  std::string location;
  {
    // The first round of checks refuses a hopeless request before the vault is contacted. The
    // block ends the hold, so the slow connection does not keep others from the settings.
    std::lock_guard lock(state.config_mu);
    if (auto ok = check_new_folder(state.config, folder); !ok) return ok;
    auto storage = request.storage.storage();
    if (!storage) return refuse(chain(storage.error()));
    location = storage->location;
    if (auto ok = check_vault_free(state.config, accounts, location); !ok) return ok;
  }
  const std::optional<std::string> device = typed_device_name(request.device_name);
  const account::Unlock unlock = request.recovery_key
                                     ? account::Unlock::recovery_key(*request.recovery_key)
                                     : account::Unlock::passphrase(request.passphrase);
  auto storage = request.storage.storage();
  if (!storage) return refuse(chain(storage.error()));
  auto connected = accounts.connect_with(folder, *storage, unlock, device);
  if (!connected) return refuse(chain(connected.error()));
  return start_syncing(state, accounts, folder, storage->location);
}

util::Result<void> remove_folder(AppState& state, Accounts& accounts, const fs::path& folder) {
  fs::path stored;
  {
    std::lock_guard lock(state.config_mu);
    FolderConfig* found = configured(state.config, folder);
    if (!found) return refuse("not a synced folder");
    // Copied, since the pointer may dangle once the mutex is released. From here on the path as
    // the settings spell it is used, not the caller's.
    stored = found->path;
  }
  // Waited for without any lock: the engine may take a while to stop (its
  // final flush, an upload in flight).
  if (auto thread = state.runners.stop(stored)) thread->wait();
  // Done after the runner's thread has ended, so no engine is still using the link. On failure the
  // entry stays in the settings, and the removal can be asked for again.
  if (auto gone = accounts.disconnect(stored); !gone) return refuse(chain(gone.error()));
  std::lock_guard lock(state.config_mu);
  // Searched for by path again: the list may have changed while the mutex was free. Finding
  // nothing is no error.
  std::erase_if(state.config.folders,
                [&](const FolderConfig& f) { return same_path(f.path, stored); });
  if (auto saved = save(state.config); !saved) return saved;
  return {};
}

util::Result<void> set_paused(AppState& state, const fs::path& folder, bool paused) {
  std::lock_guard lock(state.config_mu);
  FolderConfig* found = configured(state.config, folder);
  if (!found) return refuse("not a synced folder");
  found->paused = paused;
  if (auto saved = save(state.config); !saved) return saved;
  if (paused) {
    // The engine finishes on its runner's thread; nobody waits for it here.
    (void)state.runners.stop(found->path);
  } else {
    state.runners.start(found->path);
  }
  return {};
}

util::Result<void> rename_device(Accounts& accounts, const std::string& folder,
                                 std::string_view name) {
  std::string_view trimmed = util::trim_white_space(name);
  // Unlike in add_folder, a blank name does not fall back to the computer's name.
  if (trimmed.empty()) return refuse("enter a name");
  if (auto renamed = accounts.rename_device(folder, trimmed); !renamed) {
    return refuse(chain(renamed.error()));
  }
  return {};
}

}  // namespace fernhold::app::commands
