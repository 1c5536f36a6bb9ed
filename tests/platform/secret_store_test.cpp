/*
 * Runs one set of expectations against two kinds of SecretStore, the one in memory and the login
 * keyring, by passing a factory as the test parameter. Further tests cover the failure switches of
 * MemorySecretStore and the error text when no Secret Service answers. Two environment variables
 * decide whether the tests that depend on a keyring's presence or absence run or are skipped.
 */
#include "platform/secret_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "testing/expected.h"
#include "util/hex.h"
#include "util/random.h"

namespace fernhold::platform {
namespace {

// Every keyring behaves the same; each test uses an item of its own so that
// runs against one real keyring never meet.
class SecretStoreConformance
    : public ::testing::TestWithParam<std::function<std::shared_ptr<SecretStore>()>> {
 protected:
  void SetUp() override {
    // The parameter is a factory, so the store is made when a test starts and not while the suites
    // are registered. A null result means that this keyring isn't available in this run, and a
    // skip in SetUp keeps the test body from running.
    store_ = GetParam()();
    if (!store_) GTEST_SKIP() << "runs under tests/testing/with-keyring.sh";
  }
  static SecretName fresh_name() {
    // Eight random bytes become 16 hex digits in the account, while the service stays the same for
    // all tests.
    std::array<uint8_t, 8> r;
    util::random_bytes(r);
    return {"Fernhold tests", "item " + util::to_hex(r)};
  }
  std::shared_ptr<SecretStore> store_;
};

TEST_P(SecretStoreConformance, AMissingItemIsNone) {
  auto found = store_->lookup(fresh_name());
  // A missing item is a success that holds no value, not an error, so the two are checked
  // separately.
  ASSERT_OK(found);
  EXPECT_FALSE(*found);
}

TEST_P(SecretStoreConformance, StoresBinaryBytesAndReplacesThem) {
  SecretName name = fresh_name();
  // Zero bytes at the start and in the middle would cut a C string short, and 0xFF is never valid
  // in UTF-8, so a store that treats secrets as text fails here.
  util::Bytes secret = {0x00, 0xFF, 0x80, 0x00, 0x0A, 0xC3};
  ASSERT_OK(store_->store(name, "a test item", secret));
  auto found = store_->lookup(name);
  ASSERT_OK(found);
  EXPECT_EQ(*found, secret);

  // 32 bytes replace 6 under the same name; the lookup must return the new value whole.
  util::Bytes longer(32);
  util::random_bytes(longer);
  ASSERT_OK(store_->store(name, "a test item", longer));
  EXPECT_EQ(store_->lookup(name).value(), longer);

  // Another account of the same service is another item.
  SecretName other = name;
  other.account += " 2";
  EXPECT_FALSE(store_->lookup(other).value());
}

INSTANTIATE_TEST_SUITE_P(Memory, SecretStoreConformance,
                         ::testing::Values([]() -> std::shared_ptr<SecretStore> {
                           return std::make_shared<MemorySecretStore>();
                         }));

INSTANTIATE_TEST_SUITE_P(LoginKeyring, SecretStoreConformance,
                         ::testing::Values([]() -> std::shared_ptr<SecretStore> {
                           // Read when the test runs; without the variable the null store makes
                           // SetUp skip, so a plain run never touches the user's keyring.
                           if (!std::getenv("FERNHOLD_LOGIN_KEYRING")) return nullptr;
                           return login_keyring();
                         }));

TEST(MemorySecretStore, FailsWhenTold) {
  MemorySecretStore store;
  SecretName name{"s", "a"};
  store.fail_stores("no");
  auto stored = store.store(name, "", util::Bytes{1});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().to_string(), "no");
  // Clearing the failure does not store anything by itself; put then fills the item directly.
  store.fail_stores(std::nullopt);
  store.put(name, {1, 2});
  store.fail_lookups("locked");
  EXPECT_EQ(store.lookup(name).error().to_string(), "locked");
  // get still sees the item while lookup is told to fail, so a test can inspect the contents
  // behind a simulated locked keyring.
  EXPECT_EQ(store.get(name), (util::Bytes{1, 2}));
  // Neither the refused store nor the direct put counts as a store.
  EXPECT_EQ(store.stores(), 0);
}

// Run with the session bus pointing nowhere (see CMakeLists.txt): the
// message says that no keyring answers and how to get one.
TEST(LoginKeyringAbsent, SaysHowToFixIt) {
  if (!std::getenv("FERNHOLD_NO_SECRET_SERVICE")) GTEST_SKIP() << "runs without a session bus";
  auto found = login_keyring()->lookup({"Fernhold tests", "absent"});
  ASSERT_FALSE(found);
  const std::string text = found.error().to_string();
  // Only the stable parts of the message are compared, since the text in parentheses is the cause
  // and may vary.
  EXPECT_TRUE(text.starts_with("no Secret Service answers (")) << text;
  EXPECT_NE(text.find("login keyring"), std::string::npos) << text;
  EXPECT_NE(text.find("unlocked at login"), std::string::npos) << text;
  auto stored = login_keyring()->store({"Fernhold tests", "absent"}, "x", util::Bytes{1});
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().to_string().starts_with("no Secret Service answers (")) << text;
}

}  // namespace
}  // namespace fernhold::platform
