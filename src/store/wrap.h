#pragma once

// The master key wrapped under a passphrase, and sealing under a typed
// secret or a caller's raw key.

#include <cstdint>
#include <string>
#include <string_view>

#include "store/crypto.h"
#include "store/error.h"
#include "util/bytes.h"
#include "util/json.h"

namespace fernhold::store {

// Argon2id (version 0x13) of `secret` and `salt` into a 32-byte key.
// Parameters or a salt that Argon2 refuses, and memory it cannot get, are
// `Corrupt` with Argon2's message.
[[nodiscard]] Result<Key> kek(util::ByteView secret, util::ByteView salt, uint32_t m_kib,
                              uint32_t t, uint32_t p);

// The plain record that holds the master key sealed under a passphrase.
struct WrappedKey {
  std::string kdf;
  uint32_t m_kib = 0;
  uint32_t t = 0;
  uint32_t p = 0;
  std::string salt;    // hex
  std::string sealed;  // hex of the envelope holding the master key

  friend bool operator==(const WrappedKey&, const WrappedKey&) = default;

  // A fresh salt and the built-in parameters; `aad` is the vault id.
  static WrappedKey wrap(const Key& master, util::ByteView passphrase, util::ByteView aad);
  // `WrongPassphrase` when the envelope does not open; `Corrupt` when the
  // record itself is unusable, or asks Argon2 for more memory, passes or
  // lanes than the format's maxima (refused before Argon2 runs).
  [[nodiscard]] Result<Key> unwrap(util::ByteView passphrase, util::ByteView aad) const;

  // Pretty JSON, one field a line, no line break at the end.
  std::string to_json() const;
  [[nodiscard]] static util::json::Result<WrappedKey> from_json(std::string_view text);
};

// A 16-byte salt followed by an envelope under the secret's Argon2id key.
util::Bytes seal_with_secret(util::ByteView secret, util::ByteView aad, util::ByteView plaintext);
// `Corrupt` "too short" below 16 bytes; `WrongPassphrase` when it does not open.
[[nodiscard]] Result<util::Bytes> open_with_secret(util::ByteView secret, util::ByteView aad,
                                                   util::ByteView sealed);

// Plain envelopes under a key the caller holds; no compression.
util::Bytes seal_with_key(const Key& key, util::ByteView aad, util::ByteView plaintext);
[[nodiscard]] Result<util::Bytes> open_with_key(const Key& key, util::ByteView aad,
                                                util::ByteView sealed);

}  // namespace fernhold::store
