#pragma once

// Vaults for tests: cheap key wrapping, a vault in a temporary folder whose
// storage calls are recorded, and helpers that put records in place.

#include <memory>
#include <string>
#include <string_view>

#include "store/local.h"
#include "store/recording_backend.h"
#include "store/repo.h"
#include "store/wrap.h"
#include "testing/temp_dir.h"
#include "util/hex.h"
#include "util/random.h"

namespace fernhold::store::testing {

// The device id the tests' records are written as.
inline const std::string kDev = "d000000000000001";

// The passphrase wrapping with Argon2 parameters small enough to cost
// nothing; `Repo::open` follows the parameters a record names.
inline WrappedKey cheap_wrap(const Key& master, util::ByteView passphrase, util::ByteView aad) {
  uint8_t salt[16];
  util::random_bytes(salt);
  Key kek_bytes = kek(passphrase, salt, 8, 1, 1).value();
  return WrappedKey{
      "argon2id", 8, 1, 1, util::to_hex(salt), util::to_hex(seal(kek_bytes, aad, master))};
}

inline Key test_key(uint8_t fill) {
  Key k;
  k.fill(fill);
  return k;
}

// A folder for a vault with a back end over it whose calls are recorded in
// `rec`; `local` reaches the folder without recording.
struct TestLocation {
  TestLocation() = default;
  explicit TestLocation(const std::filesystem::path& parent) : dir(parent) {}

  std::unique_ptr<Backend> backend() { return std::make_unique<RecordingBackend>(local, rec); }

  fernhold::testing::TempDir dir;
  std::shared_ptr<Local> local = std::make_shared<Local>(dir.path());
  std::shared_ptr<Recording> rec = std::make_shared<Recording>();
};

// A vault made in a TestLocation under a fixed master key (every byte
// `key_fill`), with the recording cleared after creation.
struct TestVault : TestLocation {
  explicit TestVault(std::string_view passphrase = "pass", uint8_t key_fill = 0x11,
                     const std::filesystem::path& parent = std::filesystem::temp_directory_path())
      : TestLocation(parent) {
    repo = Repo::init_with_key(backend(), MasterKey(test_key(key_fill)), passphrase, cheap_wrap)
               .value();
    rec->clear();
  }

  // Puts a sealed record or raw bytes in place straight into the folder:
  // not recorded, not flushed to disk, so that big fixtures cost little.
  template <class T>
  void place(std::string_view key, const T& record) {
    place_bytes(key, repo->keys().seal_meta(key, util::as_bytes(record.to_json())));
  }
  void place_bytes(std::string_view key, util::ByteView bytes) {
    fernhold::testing::write_file(dir / key, util::as_text(bytes));
  }

  RepoPtr repo;
};

}  // namespace fernhold::store::testing
