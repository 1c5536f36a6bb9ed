#pragma once

// The commands about vaults before and after a folder syncs with one: is
// there a vault at a storage location, make one, the vaults beside a synced
// folder's vault (same storage, same key pair, same master key) and adding a
// folder to one of them; then the keys of a synced folder's vault: its
// recovery key, shown or saved to a file, and a new passphrase.
//
// Threads and locks: every command here runs on the worker pool and blocks
// there (storage, network, key derivation, the login keyring). The settings
// mutex is held only to read the configured folders (and their state
// databases' vault links) and, in `add_folder_beside`, inside
// `start_syncing`; never while a vault is reached. A failure is one error
// whose whole text is what the interface shows.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/native/app_state.h"
#include "app/native/commands/arguments.h"
#include "app/native/commands/common.h"
#include "util/error.h"

namespace fernhold::app::commands {

// ---- Vaults ----

// Whether the storage holds a vault ("config.json" at its root). Reads no
// vault record and needs no passphrase; an unreachable storage or refused
// credentials are the store's error, never false.
[[nodiscard]] util::Result<bool> vault_exists(const StorageInput& storage);

// Makes a new empty vault under a fresh master key wrapped under the
// passphrase (at least 8 characters); answers its id. Nothing is written on
// this computer and no folder is connected.
[[nodiscard]] util::Result<std::string> create_vault(const StorageInput& storage,
                                                     std::string_view passphrase);

// A vault beside a synced folder's vault.
struct VaultHere {
  std::string location;                // handed back to `add_folder_beside` unchanged
  std::string name;                    // the location's last component
  std::string vault;                   // the location as shown to people
  std::optional<std::string> used_by;  // the configured folder tied to it

  friend bool operator==(const VaultHere&, const VaultHere&) = default;
};

// The vaults beside `from`'s vault that open with its master key, in the
// storage's listing order, each with the first configured folder tied to it.
[[nodiscard]] util::Result<std::vector<VaultHere>> vaults_beside(AppState& state,
                                                                 Accounts& accounts,
                                                                 const std::filesystem::path& from);

// What a name would give beside `from`'s vault.
struct VaultBeside {
  std::string vault;  // the sibling location as shown to people
  bool exists = false;

  friend bool operator==(const VaultBeside&, const VaultBeside&) = default;
};

// Previews the vault beside `from`'s vault for `name`; refused ("{} already
// uses that vault: choose another name") when a configured folder is tied
// to it.
[[nodiscard]] util::Result<VaultBeside> vault_beside(AppState& state, Accounts& accounts,
                                                     const std::filesystem::path& from,
                                                     std::string_view name);

struct AddFolderBeside {
  std::string from;                     // a synced folder, used as given
  std::optional<std::string> location;  // a `VaultHere` location; none: by `name`
  std::string name;
  std::string folder;      // the folder to add
  std::string passphrase;  // only for a vault that does not exist yet
  std::string device_name;
};

// Ties `folder` to the vault beside `from`'s vault (at `location`, else the
// one `name` gives), creating that vault under `from`'s master key when it
// does not exist, then starts syncing the folder. A folder that is, holds
// or lies inside a synced folder (or the application's own files) is
// refused before any storage is reached; a vault a configured folder is
// tied to is refused before the folder is connected.
[[nodiscard]] util::Result<void> add_folder_beside(AppState& state, Accounts& accounts,
                                                   const AddFolderBeside& request);

// ---- Keys ----

// The recovery key of the folder's vault, which is opened with the saved key
// (so the storage must be reachable).
[[nodiscard]] util::Result<std::string> recovery_key(Accounts& accounts,
                                                     const std::filesystem::path& folder);

// Writes the recovery key file for the folder's vault at `path`: readable by
// its owner only, replacing any file there whole or not at all.
[[nodiscard]] util::Result<void> save_recovery_key(Accounts& accounts,
                                                   const std::filesystem::path& folder,
                                                   const std::filesystem::path& path);

// Wraps the folder's vault's master key under a new passphrase (at least 8
// characters). The recovery key, the vaults beside it and the computers
// already connected are not affected.
[[nodiscard]] util::Result<void> change_passphrase(Accounts& accounts,
                                                   const std::filesystem::path& folder,
                                                   std::string_view passphrase);

// ---- Answers as the interface receives them ----

std::string to_json(const VaultHere& vault);
std::string to_json(const std::vector<VaultHere>& vaults);
std::string to_json(const VaultBeside& vault);

}  // namespace fernhold::app::commands
