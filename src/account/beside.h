#pragma once

// Vaults beside a connected folder's vault: in the same bucket (or below
// the same prefix) or in the same parent folder, reached with the same S3
// key pair and made with the same master key and passphrase, so that one
// passphrase and one recovery key serve them all. Called by the commands on
// their blocking workers; every call blocks on the storage.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/error.h"
#include "account/host.h"
#include "account/storage.h"
#include "store/repo.h"

namespace fernhold::account {

// A sibling vault location with what joining it needs. Move-only; the key
// is wiped when the value goes away.
struct Beside {
  Storage storage;       // the sibling location with the folder's S3 key pair
  store::MasterKey key;  // the existing folder's master key
  bool exists = false;   // the location held "config.json" when this was made

  // Connects `target` to the sibling vault, creating it first (under the
  // same master key, wrapped under `passphrase`, which must open `from`'s
  // vault) when it did not exist. Returns the vault's repo id.
  [[nodiscard]] Result<std::string> join(
      const std::filesystem::path& from, const std::filesystem::path& target,
      const std::optional<std::string>& passphrase,
      const std::optional<std::string>& device_name = std::nullopt,
      const Host& host = Host::system()) const;
};

// The sibling location for a folder name: for S3 a prefix beside the
// vault's prefix, or inside a bare bucket, named by the name's slug; for a
// folder "{location} ({name})". Pure.
std::string beside(std::string_view location, std::string_view name);

// The sibling at `location` (used as given) of the folder's vault, from the
// folder's saved secrets; probes the location for a vault.
[[nodiscard]] Result<Beside> vault_at(const std::filesystem::path& folder,
                                      std::string_view location, const Host& host = Host::system());

// The sibling named `name` beside the connected folder's vault. A name with
// "/" is refused for a folder location: it would make a nested folder.
[[nodiscard]] Result<Beside> vault_beside(const std::filesystem::path& folder,
                                          std::string_view name, const Host& host = Host::system());

// The locations beside the folder's vault that hold a vault opening with
// the folder's master key, in the storage's listing order; the folder's own
// vault and anything that cannot be opened are left out. Opens every
// candidate in turn.
[[nodiscard]] Result<std::vector<std::string>> vaults_beside(const std::filesystem::path& folder,
                                                             const Host& host = Host::system());

}  // namespace fernhold::account
