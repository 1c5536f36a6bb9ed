#pragma once

// The user's login keyring: small secrets that the desktop keeps encrypted
// and unlocks when the user logs in. The program keeps one item there, the
// key that seals every folder's local secrets file.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/bytes.h"
#include "util/error.h"

namespace fernhold::platform {

// An item of the keyring, found by these two attributes.
struct SecretName {
  std::string service;
  std::string account;

  friend auto operator<=>(const SecretName&, const SecretName&) = default;
};

// Every call blocks until the keyring answered (for the real one, a D-Bus
// round trip to the desktop's keyring daemon, which may show an unlock
// prompt). Callable from any thread.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The item's bytes; none when the keyring holds no such item. A failure's
  // message is the keyring's own description of what went wrong; when no
  // keyring answers at all it also says how to get one.
  [[nodiscard]] virtual util::Result<std::optional<util::Bytes>> lookup(const SecretName& name) = 0;
  // Stores the bytes as the item, in the default (login) keyring. `label` is
  // what the desktop's password manager shows.
  [[nodiscard]] virtual util::Result<void> store(const SecretName& name, std::string_view label,
                                                 util::ByteView secret) = 0;
};

// The desktop's Secret Service (GNOME Keyring, KWallet, ...) on the
// session bus, through libsecret.
std::shared_ptr<SecretStore> login_keyring();

// A keyring in memory, for tests; it can be told to fail.
class MemorySecretStore : public SecretStore {
 public:
  [[nodiscard]] util::Result<std::optional<util::Bytes>> lookup(const SecretName& name) override;
  [[nodiscard]] util::Result<void> store(const SecretName& name, std::string_view label,
                                         util::ByteView secret) override;

  // Sets an item directly, whatever its length.
  void put(const SecretName& name, util::Bytes secret);
  std::optional<util::Bytes> get(const SecretName& name) const;
  // While set, every lookup (or every store) fails with this message.
  void fail_lookups(std::optional<std::string> message);
  void fail_stores(std::optional<std::string> message);
  // How many stores succeeded.
  int stores() const;

 private:
  mutable std::mutex mutex_;
  std::map<SecretName, util::Bytes> items_;
  std::optional<std::string> lookup_failure_;
  std::optional<std::string> store_failure_;
  int stores_ = 0;
};

}  // namespace fernhold::platform
