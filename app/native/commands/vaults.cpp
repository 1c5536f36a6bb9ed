/*
 * Answers requests about vaults by combining the storage backend, `Accounts` and the configured
 * folders in `AppState`, and renders the results as JSON. Failures from those layers are turned
 * into refusals whose text can be shown directly. Storage is reached outside `config_mu`, and the
 * lock is taken around the short comparisons with configured folders. A preview from
 * `vault_beside` reserves nothing, so `add_folder_beside` resolves the vault and checks it again
 * before joining and starting to sync.
 */
#include "app/native/commands/vaults.h"

#include <fmt/format.h>

#include <mutex>

#include "account/recovery.h"
#include "app/native/commands/folders.h"
#include "app/native/status.h"
#include "platform/private_file.h"
#include "util/json.h"
#include "util/utf8.h"

namespace fernhold::app::commands {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConfigObject = "config.json";

// A location as the interface shows it.
std::string shown(std::string_view location) {
  // Invalid bytes are replaced before formatting, so the result is text for display and must not
  // be used to reach the vault.
  return status::display_location(util::lossy_utf8(location));
}

}  // namespace

// ---- Vaults ----

util::Result<bool> vault_exists(const StorageInput& input) {
  auto storage = input.storage();
  if (!storage) return refuse(chain(storage.error()));
  auto backend = store::backend::open(storage->location, storage->s3);
  if (!backend) return refuse(backend.error().to_string());
  auto exists = (*backend)->exists(kConfigObject);
  // A failed lookup stays an error, because answering false would make an unreachable storage look
  // like one without a vault.
  if (!exists) return refuse(exists.error().to_string());
  return *exists;
}

util::Result<std::string> create_vault(const StorageInput& input, std::string_view passphrase) {
  auto storage = input.storage();
  if (!storage) return refuse(chain(storage.error()));
  auto id = account::create_vault(*storage, passphrase);
  if (!id) return refuse(chain(id.error()));
  return std::move(*id);
}

util::Result<std::vector<VaultHere>> vaults_beside(AppState& state, Accounts& accounts,
                                                   const fs::path& from) {
  auto locations = accounts.vaults_beside(from);
  if (!locations) return refuse(chain(locations.error()));
  // The loop compares against its own list, so `config_mu` is not held here across the calls to
  // `same_vault`.
  const std::vector<FolderConfig> folders = state.folders();
  std::vector<VaultHere> out;
  for (const std::string& location : *locations) {
    VaultHere here{util::lossy_utf8(location), util::lossy_utf8(account::vault_name(location)),
                   shown(location), std::nullopt};
    // The search stops at the first folder in configuration order: if the second and fourth
    // folders are both tied to this vault, `used_by` names the second. With no match it stays
    // nullopt.
    for (const FolderConfig& f : folders) {
      if (same_vault(accounts, f.path, location)) {
        here.used_by = path_text(f.path);
        break;
      }
    }
    out.push_back(std::move(here));
  }
  return out;
}

util::Result<VaultBeside> vault_beside(AppState& state, Accounts& accounts, const fs::path& from,
                                       std::string_view name) {
  auto beside = accounts.vault_beside(from, name);
  if (!beside) return refuse(chain(beside.error()));
  const std::string& location = beside->storage.location;
  {
    // The vault was already resolved above, so no storage request is waited for while other
    // threads need the settings.
    std::lock_guard lock(state.config_mu);
    for (const FolderConfig& f : state.config.folders) {
      if (same_vault(accounts, f.path, location)) {
        return refuse(
            fmt::format("{} already uses that vault: choose another name", path_text(f.path)));
      }
    }
  }
  // An existing vault is a normal answer here, not a refusal: a folder may join it as long as no
  // configured folder uses it.
  return VaultBeside{shown(location), beside->exists};
}

util::Result<void> add_folder_beside(AppState& state, Accounts& accounts,
                                     const AddFolderBeside& request) {
  // The folder is made absolute first, so the overlap check and everything after it work on the
  // same full path.
  auto absolute = account::make_absolute(request.folder);
  if (!absolute) return refuse(err(absolute.error()));
  const fs::path folder(*absolute);
  {
    std::lock_guard lock(state.config_mu);
    if (auto ok = check_new_folder(state.config, folder); !ok) return ok;
  }
  const fs::path from(request.from);
  // A given location wins and `name` is then ignored; the name is used only when no location was
  // sent.
  auto target = request.location ? accounts.vault_at(from, *request.location)
                                 : accounts.vault_beside(from, request.name);
  if (!target) return refuse(chain(target.error()));
  const std::string location = target->storage.location;
  {
    // The lock was released while the vault was being resolved, and the location was unknown at
    // the first check, so this test needs its own turn under the lock.
    std::lock_guard lock(state.config_mu);
    if (auto ok = check_vault_free(state.config, accounts, location); !ok) return ok;
  }
  // Joining comes before syncing: if it fails, `start_syncing` is never reached. Both locks above
  // are scoped because `start_syncing` takes the settings mutex itself and would block forever if
  // it were still held here.
  auto joined = accounts.join_beside(*target, from, folder, request.passphrase,
                                     typed_device_name(request.device_name));
  if (!joined) return refuse(chain(joined.error()));
  return start_syncing(state, accounts, folder, location);
}

// ---- Keys ----

util::Result<std::string> recovery_key(Accounts& accounts, const fs::path& folder) {
  auto key = accounts.recovery_key(folder);
  if (!key) return refuse(chain(key.error()));
  return std::move(*key);
}

util::Result<void> save_recovery_key(Accounts& accounts, const fs::path& folder,
                                     const fs::path& path) {
  auto key = recovery_key(accounts, folder);
  // The error is already a refusal with its full text, so it is passed on without being wrapped
  // again.
  if (!key) return util::fail(std::move(key.error()));
  // A location that cannot be read leaves the vault's line empty.
  const std::string vault = shown(recorded_location(accounts, folder).value_or(""));
  // The whole text is built before `path` is touched, so failing to obtain the key leaves an
  // existing file as it was.
  const std::string text = account::recovery::file_text(*key, vault);
  // The key opens the vault: the file is never readable by others, nor
  // left half written.
  if (auto written = platform::write_private_file(path, util::as_bytes(text)); !written) {
    return refuse(err(written.error()));
  }
  return {};
}

util::Result<void> change_passphrase(Accounts& accounts, const fs::path& folder,
                                     std::string_view passphrase) {
  if (auto changed = accounts.change_passphrase(folder, passphrase); !changed) {
    return refuse(chain(changed.error()));
  }
  return {};
}

// ---- Answers ----

namespace {

// Shared by the single and list forms below so that both give a vault the same shape. The `usedBy`
// key is present even without a folder, with null as its value.
void write(util::json::Writer& out, const VaultHere& vault) {
  out.begin_object();
  out.key("location").string(vault.location);
  out.key("name").string(vault.name);
  out.key("vault").string(vault.vault);
  out.key("usedBy").nullable_string(vault.used_by);
  out.end_object();
}

}  // namespace

std::string to_json(const VaultHere& vault) {
  util::json::Writer out;
  write(out, vault);
  return out.take();
}

// An empty list gives an empty array, not null.
std::string to_json(const std::vector<VaultHere>& vaults) {
  util::json::Writer out;
  out.begin_array();
  for (const VaultHere& vault : vaults)
    write(out, vault);
  out.end_array();
  return out.take();
}

std::string to_json(const VaultBeside& vault) {
  util::json::Writer out;
  out.begin_object();
  out.key("vault").string(vault.vault);
  out.key("exists").boolean(vault.exists);
  out.end_object();
  return out.take();
}

}  // namespace fernhold::app::commands
