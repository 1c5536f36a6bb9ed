/*
 * Gives the commands shared helpers for error text, path text and saving, and a replaceable route
 * to the account layer. The account methods hold no logic of their own: each hands its arguments
 * on together with the one stored host, and returns the answer unchanged. That host is set at
 * construction and not altered here.
 */
#include "app/native/commands/common.h"

#include "util/utf8.h"

namespace fernhold::app::commands {
namespace fs = std::filesystem;

// Leaves out any added contexts, so an error that has them should go through `chain` to keep its
// causes.
std::string err(const util::Error& e) {
  return e.message();
}

std::string chain(const util::Error& e) {
  return e.to_string();
}

// For display only: once bytes have been replaced, the text no longer leads back to the file.
std::string path_text(const fs::path& path) {
  return util::lossy_utf8(path.native());
}

// Takes no lock itself: callers already hold the settings mutex, and locking it again on the same
// thread would be undefined behaviour.
util::Result<void> save(const Config& config) {
  return config.save_to(Config::file());
}

fs::path Accounts::state_path(const fs::path& folder) const {
  // The account:: qualifier is needed here and in the methods below, since the bare name would
  // find the member itself.
  return account::state_path(folder, host_);
}

account::Result<std::string> Accounts::connect_with(const fs::path& folder,
                                                    const account::Storage& storage,
                                                    const account::Unlock& unlock,
                                                    const std::optional<std::string>& device_name) {
  return account::connect_with(folder, storage, unlock, device_name, host_);
}

account::Result<void> Accounts::disconnect(const fs::path& folder) {
  return account::disconnect(folder, host_);
}

account::Result<void> Accounts::rename_device(const fs::path& folder, std::string_view name) {
  return account::rename_device(folder, name, host_);
}

account::Result<std::vector<std::string>> Accounts::vaults_beside(const fs::path& folder) {
  return account::vaults_beside(folder, host_);
}

account::Result<account::Beside> Accounts::vault_beside(const fs::path& folder,
                                                        std::string_view name) {
  return account::vault_beside(folder, name, host_);
}

account::Result<account::Beside> Accounts::vault_at(const fs::path& folder,
                                                    std::string_view location) {
  return account::vault_at(folder, location, host_);
}

account::Result<std::string> Accounts::join_beside(const account::Beside& beside,
                                                   const fs::path& from, const fs::path& folder,
                                                   const std::string& passphrase,
                                                   const std::optional<std::string>& device_name) {
  // Goes through the vault found earlier instead of a free function, so a `Beside` from
  // `vault_beside` or `vault_at` must be at hand first.
  return beside.join(from, folder, passphrase, device_name, host_);
}

account::Result<std::string> Accounts::recovery_key(const fs::path& folder) {
  return account::recovery_key(folder, host_);
}

account::Result<void> Accounts::change_passphrase(const fs::path& folder,
                                                  std::string_view passphrase) {
  return account::change_passphrase(folder, passphrase, host_);
}

}  // namespace fernhold::app::commands
