#pragma once

// The commands that put a folder under syncing and take it out again:
// `add_folder` ties a folder to a vault and starts its runner,
// `remove_folder` stops it and forgets its vault link, `set_paused` pauses or
// resumes it, `rename_device` renames this computer in the folder's vault.
// Also the two helpers every way of adding a folder shares: the checks of a
// new folder against the configured ones, and `start_syncing`.
//
// A folder's vault link (meta "repo_location", the device id and name in its
// state database, the secrets file beside it) is written before the folder
// enters the settings and removed before it leaves them.
//
// Threads and locks: `add_folder`, `remove_folder` and `rename_device` run
// on the worker pool and block there (vault, key derivation, keyring, a
// runner thread's end); `set_paused` runs on the main thread and never
// waits for an engine. The settings mutex is held only for checks and
// changes, never while a vault or a runner thread is waited on; the runner
// table's mutex is taken inside it. A failure is one error whose whole
// chain is the text the interface shows.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/native/app_state.h"
#include "app/native/commands/arguments.h"
#include "app/native/commands/common.h"
#include "util/error.h"

namespace fernhold::app::commands {

struct AddFolder {
  std::string folder;
  StorageInput storage;
  std::string passphrase;
  // Present (even empty): the vault is unlocked with it, not the passphrase.
  std::optional<std::string> recovery_key;
  // Blank: the device is named after the computer.
  std::string device_name;
};

// Ties `folder` to the vault and starts syncing it. Refused before any
// account call: a folder already configured ("that folder is already
// syncing"), one inside a configured folder or holding one, one that
// overlaps the application's own files, a storage that cannot be read, and a
// vault a configured folder already records.
[[nodiscard]] util::Result<void> add_folder(AppState& state, Accounts& accounts,
                                            const AddFolder& request);

// Stops the folder's runner and waits for its thread to end (for as long as
// its engine takes to stop), forgets its vault link and secrets, then
// removes it from the settings. The folder, its files and its state
// database's history and device id stay.
[[nodiscard]] util::Result<void> remove_folder(AppState& state, Accounts& accounts,
                                               const std::filesystem::path& folder);

// Pauses (stops its runner, without waiting) or resumes (starts it) the
// configured folder that is the same as `folder`, after saving the
// settings. When they cannot be saved the flag holds in memory and the
// runner is left as it was.
[[nodiscard]] util::Result<void> set_paused(AppState& state, const std::filesystem::path& folder,
                                            bool paused);

// Registers this computer under `name` (trimmed; blank: "enter a name") in
// the vault of `folder`, taken exactly as received.
[[nodiscard]] util::Result<void> rename_device(Accounts& accounts, const std::string& folder,
                                               std::string_view name);

// The device name typed for a folder, trimmed; none when blank (the device
// is then named after the computer).
std::optional<std::string> typed_device_name(std::string_view typed);

// The vault location the folder's state database records (meta
// "repo_location"); none when it has no database, records none or cannot be
// read. Never creates a database.
std::optional<std::string> recorded_location(const Accounts& accounts,
                                             const std::filesystem::path& folder);

// Whether the folder's state database records exactly the vault at
// `location`: byte for byte for an S3 location; for a folder location, the
// same text (a platform whose paths ignore case would also ignore the case
// of ASCII letters). Never creates a database; any obstacle answers false.
bool same_vault(const Accounts& accounts, const std::filesystem::path& folder,
                std::string_view location);

// Why `folder` (absolute) may not be added beside the configured folders:
// it is one of them, lies inside one, holds one, or overlaps the
// application's own files. The caller holds the settings mutex.
[[nodiscard]] util::Result<void> check_new_folder(const Config& config,
                                                  const std::filesystem::path& folder);

// The refusal of a vault that `folder` is already tied to: "{} already
// syncs with this vault, and a vault holds one folder. ...".
util::Error vault_taken(const std::filesystem::path& folder);

// Why a folder may not be tied to the vault at `location`: a configured
// folder records it ("{} already syncs with this vault, and a vault holds
// one folder. ..."). The caller holds the settings mutex.
[[nodiscard]] util::Result<void> check_vault_free(const Config& config, const Accounts& accounts,
                                                  std::string_view location);

// Enters a folder just tied to the vault at `location` into the settings
// and starts its runner, all under one hold of the settings mutex. The
// checks of a new folder are made again inside that hold, so two adds in
// flight never add one folder twice or tie two folders to one vault. A
// failed save keeps the entry in memory and starts no runner.
[[nodiscard]] util::Result<void> start_syncing(AppState& state, const Accounts& accounts,
                                               const std::filesystem::path& folder,
                                               std::string_view location);

}  // namespace fernhold::app::commands
