#pragma once

// What the interface's commands share: how a failure becomes the one text
// the interface shows, how the settings are saved, and the account layer as
// the commands reach it.
//
// Threads: everything here may be called from any thread. The settings
// helpers expect the caller to hold the settings mutex.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/beside.h"
#include "account/connect.h"
#include "account/host.h"
#include "app/native/settings.h"
#include "util/error.h"

namespace fernhold::app::commands {

// An error that carries no contexts (an operating-system, store or shell
// error): its own message, nothing added.
std::string err(const util::Error& e);

// An error with contexts (every error of the account layer): the outermost
// message, then each cause after ": ", on one line.
std::string chain(const util::Error& e);

// A failure whose whole text is `text` (a command's own fixed message).
inline std::unexpected<util::Error> refuse(std::string text) {
  return std::unexpected(util::Error(std::move(text)));
}

// A path as the interface shows it: invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

// Saves the settings; the caller holds the settings mutex.
[[nodiscard]] util::Result<void> save(const Config& config);

// The account layer's calls that reach a folder's saved vault link. The
// commands make them through this seam, which tests replace to count or
// fail them; the real one calls the account functions with its host's user
// folders and keyring. Calls may come from several pool threads at once.
class Accounts {
 public:
  explicit Accounts(account::Host host = account::Host::system()) : host_(std::move(host)) {}
  virtual ~Accounts() = default;

  const account::Host& host() const { return host_; }
  // Where the folder's state database lies; touches no file.
  std::filesystem::path state_path(const std::filesystem::path& folder) const;

  virtual account::Result<std::string> connect_with(const std::filesystem::path& folder,
                                                    const account::Storage& storage,
                                                    const account::Unlock& unlock,
                                                    const std::optional<std::string>& device_name);
  virtual account::Result<void> disconnect(const std::filesystem::path& folder);
  virtual account::Result<void> rename_device(const std::filesystem::path& folder,
                                              std::string_view name);

  // Vaults beside a connected folder's vault.
  virtual account::Result<std::vector<std::string>> vaults_beside(
      const std::filesystem::path& folder);
  virtual account::Result<account::Beside> vault_beside(const std::filesystem::path& folder,
                                                        std::string_view name);
  virtual account::Result<account::Beside> vault_at(const std::filesystem::path& folder,
                                                    std::string_view location);
  virtual account::Result<std::string> join_beside(const account::Beside& beside,
                                                   const std::filesystem::path& from,
                                                   const std::filesystem::path& folder,
                                                   const std::string& passphrase,
                                                   const std::optional<std::string>& device_name);

  // The keys of a connected folder's vault.
  virtual account::Result<std::string> recovery_key(const std::filesystem::path& folder);
  virtual account::Result<void> change_passphrase(const std::filesystem::path& folder,
                                                  std::string_view passphrase);

 private:
  account::Host host_;
};

}  // namespace fernhold::app::commands
