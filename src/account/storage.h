#pragma once

// Where a vault lives and how it is unlocked. Everything here is
// synchronous and keeps nothing between calls.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "account/error.h"
#include "store/backend.h"
#include "store/crypto.h"
#include "store/location.h"
#include "store/repo.h"

namespace fernhold::account {

using store::S3Credentials;

// How a vault is opened.
struct Unlock {
  struct Passphrase {
    std::string text;
  };
  // As the user typed it; decoded before any storage is touched.
  struct RecoveryKey {
    std::string text;
  };
  // A master key the caller holds; it must outlive the unlocking call.
  struct Key {
    const store::Key* key;
  };
  std::variant<Passphrase, RecoveryKey, Key> how;

  static Unlock passphrase(std::string text) { return {Passphrase{std::move(text)}}; }
  static Unlock recovery_key(std::string text) { return {RecoveryKey{std::move(text)}}; }
  static Unlock key(const store::Key& key) { return {Key{&key}}; }
};

// A vault location with the optional S3 key pair. A plain value; never
// written to disk as such.
struct Storage {
  // "s3://..." exactly as typed, or an absolute folder path.
  std::string location;
  // Used for S3 locations; a folder location may carry one, which is ignored.
  std::optional<S3Credentials> s3;

  // From what the user typed: an "s3://" text stays unchanged; otherwise a
  // leading "file://" goes and the rest is made absolute against the
  // current folder without touching the file system ("." components and
  // repeated separators dropped, ".." and a trailing "/" kept). Fails on an
  // empty path with "cannot make an empty path absolute".
  [[nodiscard]] static Result<Storage> make(std::string_view location,
                                            std::optional<S3Credentials> s3);

  // The storage back end at the location; nothing is contacted yet for S3.
  [[nodiscard]] Result<std::unique_ptr<store::Backend>> backend() const;

  // Opens the vault. Blocks on the storage (reads its description and key
  // check) and, for a passphrase, on one Argon2id derivation. A recovery
  // key's typing mistakes are reported before the storage is touched; a
  // valid key of another vault reads "that recovery key is for another
  // vault"; a wrong passphrase or held key reads "wrong passphrase".
  [[nodiscard]] Result<store::RepoPtr> unlock(const Unlock& how) const;

  friend bool operator==(const Storage&, const Storage&) = default;
};

// `path` made absolute against the current folder without touching the
// file system: "." components and repeated separators go, ".." and a
// trailing "/" stay, links are not resolved. Fails on an empty path with
// "cannot make an empty path absolute".
[[nodiscard]] Result<std::string> make_absolute(std::string_view path);

// The short name shown for a vault: the last component of the location
// (for S3 without the options after "?"); never fails.
std::string vault_name(std::string_view location);

}  // namespace fernhold::account
