#pragma once

// A connected folder's local secrets: its vault's master key and S3 key
// pair in "secrets.bin" beside the folder's state database, sealed under one
// 32-byte key per user that the login keyring keeps. A secrets file opens
// only for the user whose keyring holds the key that sealed it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "account/error.h"
#include "account/host.h"
#include "store/crypto.h"
#include "store/location.h"
#include "store/repo.h"

namespace fernhold::account {

struct Secrets {
  std::string master_key;  // 64 lowercase hex digits
  std::optional<std::string> s3_access_key_id;
  std::optional<std::string> s3_secret_access_key;

  Secrets() = default;
  Secrets(const Secrets&) = default;
  Secrets& operator=(const Secrets&) = default;
  Secrets(Secrets&&) = default;
  Secrets& operator=(Secrets&&) = default;
  // Wipes the texts.
  ~Secrets();

  static Secrets make(const store::Key& master, const std::optional<store::S3Credentials>& s3);

  // The master key; fails with "saved master key is damaged" (the hex
  // decoder's reason as cause) unless it is 64 hex digits of either case.
  [[nodiscard]] Result<store::MasterKey> key() const;
  // The key pair when both parts are saved.
  std::optional<store::S3Credentials> s3() const;

  // Compact JSON, fields in declaration order, absent optionals as null.
  std::string to_json() const;
  // "master_key" is required; the optionals may be missing or null; other
  // keys are skipped; a repeated key fails. Fails with the reader's message.
  [[nodiscard]] static Result<Secrets> from_json(std::string_view text);

  // Both ask the keyring for the per-user key (creating it on first use)
  // and so block on it; see keyring::key.
  [[nodiscard]] static Result<Secrets> load(const std::filesystem::path& path,
                                            const Host& host = Host::system());
  // Replaces the file atomically; it is never readable by other users.
  [[nodiscard]] Result<void> save(const std::filesystem::path& path,
                                  const Host& host = Host::system()) const;
};

namespace keyring {

// The keyring item that holds the per-user key.
platform::SecretName item();

// The user's 32-byte key, made and stored on first use. Creation is
// serialised within the process and, through a lock file in the program's
// data folder, across processes. An item of another length is reported
// damaged and left alone. Never cached: every call asks the keyring again.
[[nodiscard]] Result<store::Key> key(const Host& host = Host::system());

}  // namespace keyring
}  // namespace fernhold::account
