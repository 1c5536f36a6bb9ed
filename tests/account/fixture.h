#pragma once

// A made-up user for the account tests: a home tree of its own (so its
// folders' state databases and secrets lie in a temporary folder) and an
// in-memory login keyring. Vaults are made without a passphrase wrap where
// the test only opens them by key, since each Argon2id run is costly.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "account/host.h"
#include "account/storage.h"
#include "store/backend.h"
#include "store/location.h"
#include "store/repo.h"
#include "store/wrap.h"
#include "testing/expected.h"
#include "testing/temp_dir.h"

namespace fernhold::account::testing {

using fernhold::testing::TempDir;

struct TestUser {
  explicit TestUser(const std::filesystem::path& home, std::string host_name = "test-box")
      : keyring(std::make_shared<platform::MemorySecretStore>()),
        host{std::make_shared<platform::FakeUserEnv>(
                 std::map<std::string, std::string, std::less<>>{
                     {"HOME", home.string()}, {"XDG_DATA_HOME", (home / "data").string()}},
                 std::move(host_name)),
             keyring} {}

  std::shared_ptr<platform::MemorySecretStore> keyring;
  Host host;
};

// A vault that opens by key only: its wrapped key is a placeholder.
struct KeyVault {
  Storage storage;
  store::MasterKey key;
  std::string repo_id;
};

inline store::WrappedKey placeholder_wrap(const store::Key&, util::ByteView, util::ByteView) {
  return store::WrappedKey{"none", 0, 0, 0, "", ""};
}

// A new vault at `location` (a folder or an S3 location) with a random key
// and no passphrase to derive.
inline KeyVault make_key_vault(const std::string& location,
                               std::optional<store::S3Credentials> keys = std::nullopt) {
  auto backend = store::backend::open(location, keys);
  EXPECT_TRUE(backend);
  auto master = store::MasterKey::random();
  store::Key copy = master.bytes();
  auto repo =
      store::Repo::init_with_key(std::move(*backend), std::move(master), "", &placeholder_wrap);
  EXPECT_TRUE(repo) << repo.error().debug();
  return KeyVault{Storage{location, std::move(keys)}, store::MasterKey(copy), (*repo)->repo_id()};
}

inline KeyVault make_key_vault(const std::filesystem::path& dir) {
  return make_key_vault(dir.string());
}

inline std::string error_text(const Error& e) {
  return e.to_string();
}

}  // namespace fernhold::account::testing
