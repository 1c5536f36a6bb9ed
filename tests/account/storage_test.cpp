#include "account/storage.h"

#include <gtest/gtest.h>

#include "account/fixture.h"
#include "account/recovery.h"
#include "util/random.h"

namespace fernhold::account {
namespace {

using testing::make_key_vault;
using testing::TempDir;

TEST(Storage, MakeNormalisesWhatWasTyped) {
  const std::string cwd = std::filesystem::current_path().string();
  // Relative paths are expected as cwd followed by a slash and the path. Run from the root folder,
  // that would ask for "//a" and fail for no good reason.
  ASSERT_NE(cwd, "/");
  struct Case {
    std::string typed;
    std::string location;
  };
  const Case cases[] = {
      {"file:///Users/ana/Vaults/work", "/Users/ana/Vaults/work"},
      {"file://Vaults/work", cwd + "/Vaults/work"},
      {"/Users/ana/Vaults/work/", "/Users/ana/Vaults/work/"},
      {"a/./b//c/", cwd + "/a/b/c/"},
      {"a/../b", cwd + "/a/../b"},
      {"./a", cwd + "/a"},
      {".", cwd},
      {"/x/./y/.", "/x/y"},
      {"//server/share//v", "//server/share/v"},
      {"///x", "/x"},
      {"/", "/"},
      {"S3://media", cwd + "/S3:/media"},
      {"s3://media/work/", "s3://media/work/"},
      {"s3:// odd //", "s3:// odd //"},
      {"/caf\xC3\xA9/\xFF", "/caf\xC3\xA9/\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    auto s = Storage::make(c.typed, std::nullopt);
    ASSERT_TRUE(s) << c.typed << ": " << s.error().to_string();
    EXPECT_EQ(s->location, c.location) << c.typed;
  }
}

TEST(Storage, MakeKeepsTheKeyPair) {
  S3Credentials pair{"AKID", "secret"};
  auto s = Storage::make("s3://media", pair);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->s3, pair);
  // The pair is kept for a local path too, where it isn't needed; make doesn't judge whether
  // credentials fit the location.
  auto local = Storage::make("/v", pair);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->s3, pair);
}

TEST(Storage, AnEmptyPathIsRefused) {
  for (std::string_view typed : {"", "file://"}) {
    auto s = Storage::make(typed, std::nullopt);
    ASSERT_FALSE(s) << typed;
    EXPECT_EQ(s.error().to_string(), "cannot make an empty path absolute");
    EXPECT_EQ(s.error().code(), std::errc::invalid_argument);
  }
}

TEST(VaultName, IsTheLastComponent) {
  struct Case {
    std::string_view location, name;
  };
  // The query is cut off first, trailing separators are skipped, and a backslash separates as well
  // as a slash. A bucket without a path gives its own name.
  const Case cases[] = {
      {"s3://media/vaults/work?region=eu-west-1", "work"},
      {"s3://media", "media"},
      {"s3://media/backups?region=eu-west-1", "backups"},
      {"s3://media/work/", "work"},
      {"/Users/ana/Vaults/work/", "work"},
      {"C:\\Vaults\\work", "work"},
      {"work", "work"},
      {"", ""},
      {"s3://", ""},
      {"/\\//", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vault_name(c.location), c.name) << c.location;
}

TEST(Unlock, ARecoveryKeyWithATypoNeverReachesTheStorage) {
  // A location whose back end cannot even be made: only a key that decodes
  // would get as far as that error.
  Storage nowhere{"s3://", std::nullopt};
  store::Key key;
  util::random_bytes(key);
  std::string text = recovery::encode(key);
  // Swapping between 0 and 1 makes sure that the text differs from the real one while its length
  // stays right, so the typo is reported and not the length.
  text[0] = text[0] == '0' ? '1' : '0';
  auto r = nowhere.unlock(Unlock::recovery_key(text));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "that recovery key has a typo in it: check it against the one you saved");

  auto short_key = nowhere.unlock(Unlock::recovery_key("ABC"));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().to_string(),
            "that isn't a whole recovery key: it has 3 of its 55 characters");

  // A key that decodes does reach it.
  auto reached = nowhere.unlock(Unlock::recovery_key(recovery::encode(key)));
  ASSERT_FALSE(reached);
  EXPECT_TRUE(reached.error().to_string().starts_with("storage: ")) << reached.error().to_string();
}

TEST(Unlock, ByRecoveryKeyAndByHeldKey) {
  TempDir dir;
  auto vault = make_key_vault(dir / "vault");

  auto by_text = vault.storage.unlock(Unlock::recovery_key(recovery::encode(vault.key.bytes())));
  ASSERT_OK(by_text);
  EXPECT_EQ((*by_text)->repo_id(), vault.repo_id);
  auto by_key = vault.storage.unlock(Unlock::key(vault.key.bytes()));
  ASSERT_OK(by_key);
  EXPECT_EQ((*by_key)->repo_id(), vault.repo_id);

  store::Key other;
  util::random_bytes(other);
  // The same foreign key is tried both ways. Typed as a recovery key it gets a message about the
  // vault; as a held key it gives the wrong passphrase error, which callers can recognise with
  // is_wrong_passphrase.
  auto foreign = vault.storage.unlock(Unlock::recovery_key(recovery::encode(other)));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().to_string(), "that recovery key is for another vault");
  auto held = vault.storage.unlock(Unlock::key(other));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().to_string(), "wrong passphrase");
  EXPECT_TRUE(is_wrong_passphrase(held.error()));

  Storage empty{(dir / "nothing").string(), std::nullopt};
  auto missing = empty.unlock(Unlock::key(vault.key.bytes()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "a repository (no config.json) not found in the repository");
}

}  // namespace
}  // namespace fernhold::account
