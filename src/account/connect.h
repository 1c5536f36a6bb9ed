#pragma once

// Tying a synced folder to its vault. What a folder keeps on this computer:
// meta "repo_location", "device_id" and "device_name" in its state database
// (engine::default_state_path) and the sealed "secrets.bin" beside it.
//
// Every function here is synchronous, opens its own state-database
// connection and vault handle, keeps nothing between calls and starts no
// thread; calls for the same or different folders may run at once on
// different threads. They block on the state database (SQLite's busy
// timeout, 5 s), on the login keyring (a D-Bus round trip) and on the
// vault's storage (network for S3); the passphrase ones also on Argon2id.
// The commands call them on their blocking workers.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "account/error.h"
#include "account/host.h"
#include "account/storage.h"
#include "store/repo.h"

namespace fernhold::account {

// Passphrases have at least this many characters (Unicode scalar values).
inline constexpr size_t kMinPassphrase = 8;

// A folder's vault, reopened from what the folder saved.
struct Connection {
  store::RepoPtr repo;      // opened with the saved master key
  std::string device_id;    // 16 lowercase hex digits
  std::string device_name;  // the device id when no name is saved
  std::string location;     // as saved
};

// Where the folder's state database lies: engine::default_state_path, under
// the host's user data folder.
std::filesystem::path state_path(const std::filesystem::path& folder,
                                 const Host& host = Host::system());

// Where the folder's sealed secrets lie: beside its state database.
std::filesystem::path secrets_path(const std::filesystem::path& folder,
                                   const Host& host = Host::system());

// Creates a vault under a fresh master key wrapped under the passphrase and
// returns its repo id. Writes nothing on this computer: connect a folder
// afterwards with `connect_with` and the same passphrase.
[[nodiscard]] Result<std::string> create_vault(const Storage& storage, std::string_view passphrase);

// Connects the folder (an existing directory) to the vault: opens it as
// `unlock` says, keeps the folder's device id or draws one, registers the
// device in the vault under `device_name` (default: computer_name), saves
// the secrets and then the meta values. Returns the vault's repo id. A
// failure leaves what the earlier steps wrote.
[[nodiscard]] Result<std::string> connect_with(
    const std::filesystem::path& folder, const Storage& storage, const Unlock& unlock,
    const std::optional<std::string>& device_name = std::nullopt,
    const Host& host = Host::system());

// THE way to reopen a folder's vault without its passphrase: the runner
// calls this before every start of the folder's engine, and the commands
// that read a folder's vault call it too. None when the folder was never
// connected or is disconnected (no database is created then). Blocks on the
// state database, the login keyring and the storage (the vault's
// description and key check are read).
[[nodiscard]] Result<std::optional<Connection>> connected(const std::filesystem::path& folder,
                                                          const Host& host = Host::system());

// `connected`, with a folder that is not connected as the error "{} isn't
// syncing with a vault".
[[nodiscard]] Result<Connection> require_connected(const std::filesystem::path& folder,
                                                   const Host& host = Host::system());

// Forgets the folder's vault: deletes meta "repo_location" and the secrets
// file; the device id and name stay for a later `connect_with`.
[[nodiscard]] Result<void> disconnect(const std::filesystem::path& folder,
                                      const Host& host = Host::system());

// Wraps the folder's vault's master key again under a new passphrase; the
// old one is not asked for (the saved key is the authority).
[[nodiscard]] Result<void> change_passphrase(const std::filesystem::path& folder,
                                             std::string_view passphrase,
                                             const Host& host = Host::system());

// Registers the device again under the new name and saves it.
[[nodiscard]] Result<void> rename_device(const std::filesystem::path& folder, std::string_view name,
                                         const Host& host = Host::system());

// The folder's vault's recovery key; writes nothing.
[[nodiscard]] Result<std::string> recovery_key(const std::filesystem::path& folder,
                                               const Host& host = Host::system());

// The default device name: `COMPUTERNAME`, else `HOSTNAME` (each when set
// and valid UTF-8, even empty), else the system host name, else "this
// computer".
std::string computer_name(const Host& host = Host::system());

}  // namespace fernhold::account
