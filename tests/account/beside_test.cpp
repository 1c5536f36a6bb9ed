/*
 * Checks how a folder's vault finds and makes others next to it that share its master key.
 * beside() only computes a location from text, while vaults_beside() and vault_beside() start from
 * a folder that is already connected and use its saved key. The Sibling that vault_beside()
 * returns says whether a vault is already there, and its join() connects a second folder to it,
 * creating the vault first when there is none. Most cases share a fixture that connects "work" by
 * key, and the last one goes through real passphrases.
 */
#include "account/beside.h"

#include <gtest/gtest.h>

#include "account/connect.h"
#include "account/fixture.h"
#include "engine/config.h"

namespace fernhold::account {
namespace {

using fernhold::testing::write_file;
using testing::KeyVault;
using testing::make_key_vault;
using testing::TempDir;
using testing::TestUser;

// For S3 the new name is joined to the last path segment with "-", and the query stays at the end.
// Letters become lower case and runs of other characters become one "-", with none left at the
// ends, so "My Notes (2024)" gives "my-notes-2024". A name with nothing left becomes "folder".
TEST(Beside, Locations) {
  struct Case {
    std::string_view location, name, sibling;
  };
  // A folder location follows another rule: trailing slashes go, and the trimmed name is added in
  // brackets with its case kept, even when it is empty. The "-vault" ending applies to a whole
  // reserved name at the top of a bucket, so "Indexes" and "work-index" stay as they are.
  const Case cases[] = {
      {"s3://media/vaults/work?region=eu-west-1", "Photos",
       "s3://media/vaults/work-photos?region=eu-west-1"},
      {"s3://media", "Photos", "s3://media/photos"},
      {"s3://media/", "Photos", "s3://media/photos"},
      {"s3://media/vaults/work/", "Photos", "s3://media/vaults/work-photos"},
      {"s3://media/work?", "Photos", "s3://media/work-photos?"},
      {"s3://media?endpoint=https://x", "My Notes (2024)",
       "s3://media/my-notes-2024?endpoint=https://x"},
      {"s3://media",
       "\xC3\x9C"
       "ber_Projekt",
       "s3://media/ber-projekt"},
      {"s3://media", "  ", "s3://media/folder"},
      {"s3://media", "--", "s3://media/folder"},
      {"s3://media", "a/b", "s3://media/a-b"},
      // At the top of a bucket the vault's own names are taken.
      {"s3://media", "Index", "s3://media/index-vault"},
      {"s3://media/", "packs", "s3://media/packs-vault"},
      {"s3://media", "Journal ", "s3://media/journal-vault"},
      {"s3://media", "Indexes", "s3://media/indexes"},
      {"s3://media/work", "index", "s3://media/work-index"},
      {"/Users/ana/Vaults/work", "Photos", "/Users/ana/Vaults/work (Photos)"},
      {"/Users/ana/Vaults/work//", " My Notes \t", "/Users/ana/Vaults/work (My Notes)"},
      {"/Users/ana/Vaults/work", "  ", "/Users/ana/Vaults/work ()"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(beside(c.location, c.name), c.sibling) << c.location << " + " << c.name;
}

// A user whose folder "work" syncs with a vault in a parent folder that
// holds other candidates.
class Siblings : public ::testing::Test {
 protected:
  // The paths and the vault are built from dir_ and user_, so those members must stay declared
  // first: members are initialised in the order of declaration, not of this list.
  Siblings()
      : user_(dir_ / "home"),
        folder_(dir_ / "work"),
        vaults_(dir_ / "vaults"),
        vault_(make_key_vault(vaults_ / "work")) {
    std::filesystem::create_directories(folder_);
    // Connecting saves the master key for the folder, which is what lets the tests below look for
    // siblings without a passphrase.
    EXPECT_TRUE(connect_with(folder_, vault_.storage, Unlock::key(vault_.key.bytes()), std::nullopt,
                             user_.host));
  }

  std::optional<Connection> connection(const std::filesystem::path& folder) {
    return connected(folder, user_.host).value();
  }

  TempDir dir_;
  TestUser user_;
  std::filesystem::path folder_;
  std::filesystem::path vaults_;
  KeyVault vault_;
};

TEST_F(Siblings, ListsOnlyVaultsOfTheSameKey) {
  // Same key: a vault made from this one's master key.
  {
    auto b = store::backend::open((vaults_ / "photos").string(), std::nullopt);
    ASSERT_OK(store::Repo::init_with_key(std::move(*b), store::MasterKey(vault_.key.bytes()), "",
                                         &testing::placeholder_wrap));
  }
  // None of these four may appear in the result or make the search fail: a vault with a different
  // key, a folder without a config, a config that is cut short, and a plain file.
  make_key_vault(vaults_ / "another key");
  std::filesystem::create_directories(vaults_ / "plain folder");
  write_file(vaults_ / "damaged" / "config.json", "{");
  write_file(vaults_ / "a file", "x");

  auto found = vaults_beside(folder_, user_.host);
  ASSERT_OK(found);
  // The folder's own vault "work" has the same key too, yet it is left out.
  EXPECT_EQ(*found, std::vector<std::string>{(vaults_ / "photos").string()});
}

TEST_F(Siblings, TheOwnVaultIsSkippedHoweverItWasSpelt) {
  // Connected through a location with a trailing slash.
  Storage slashed{vault_.storage.location + "/", std::nullopt};
  // Connecting again replaces the saved location, so the search now has to match "work/" against
  // the entry "work".
  ASSERT_OK(
      connect_with(folder_, slashed, Unlock::key(vault_.key.bytes()), std::nullopt, user_.host));
  auto found = vaults_beside(folder_, user_.host);
  ASSERT_OK(found);
  // front() is evaluated only when the check fails, so it isn't called on an empty list.
  EXPECT_TRUE(found->empty()) << found->front();
}

TEST_F(Siblings, JoinsAnExistingSiblingWithoutAPassphrase) {
  // The directory name has to be the one beside() gives for "work" and "Photos", or vault_beside()
  // would report a new sibling.
  auto b = store::backend::open((vaults_ / "work (Photos)").string(), std::nullopt);
  ASSERT_OK(store::Repo::init_with_key(std::move(*b), store::MasterKey(vault_.key.bytes()), "",
                                       &testing::placeholder_wrap));
  auto sibling = vault_beside(folder_, "Photos", user_.host);
  ASSERT_OK(sibling);
  EXPECT_TRUE(sibling->exists);
  EXPECT_EQ(sibling->storage.location, (vaults_ / "work (Photos)").string());
  EXPECT_EQ(sibling->key.bytes(), vault_.key.bytes());

  auto photos = dir_ / "photos";
  std::filesystem::create_directories(photos);
  // No passphrase is needed here, since the vault exists and opens with the key of the "work"
  // folder.
  auto id = sibling->join(folder_, photos, std::nullopt, "cam", user_.host);
  ASSERT_OK(id);
  auto c = connection(photos);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->repo->repo_id(), *id);
  EXPECT_EQ(c->device_name, "cam");
}

TEST_F(Siblings, AnExistingSiblingOfAnotherKeyIsNamed) {
  KeyVault other = make_key_vault(vaults_ / "work (Music)");
  auto sibling = vault_beside(folder_, "Music", user_.host);
  ASSERT_OK(sibling);
  // `exists` says that a vault is there, not that the key fits. The mismatch shows up in join().
  EXPECT_TRUE(sibling->exists);
  auto music = dir_ / "music";
  std::filesystem::create_directories(music);
  auto r = sibling->join(folder_, music, std::nullopt, std::nullopt, user_.host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            other.storage.location +
                " holds a vault made with another key: add it with its own passphrase instead");
}

TEST_F(Siblings, ANewSiblingNeedsAPassphrase) {
  auto sibling = vault_beside(folder_, "Photos", user_.host);
  ASSERT_OK(sibling);
  EXPECT_FALSE(sibling->exists);
  // A missing passphrase and an empty one are refused alike. dir_ / "photos" was never created, so
  // the message also shows that the passphrase is checked before the folder.
  for (const auto& passphrase : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto r = sibling->join(folder_, dir_ / "photos", passphrase, std::nullopt, user_.host);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "enter the vault passphrase");
  }
  EXPECT_FALSE(std::filesystem::exists(sibling->storage.location));
}

// In a folder path a "/" would start another directory level, so it is refused, whereas an S3 name
// turns it into "-". The message quotes the name after trimming.
TEST_F(Siblings, ANameWithASlashIsRefusedForFolderVaults) {
  auto r = vault_beside(folder_, " a/b ", user_.host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "a vault name can't contain \"/\": a/b");
}

TEST_F(Siblings, VaultAtTakesTheLocationAsGiven) {
  auto at = vault_at(folder_, "relative/path", user_.host);
  ASSERT_OK(at);
  EXPECT_EQ(at->storage.location, "relative/path");
  EXPECT_FALSE(at->exists);
  // A folder without saved secrets has nothing to give.
  auto none = vault_at(dir_ / "elsewhere", "x", user_.host);
  // vault_at() fails on the missing secrets file, so its message differs from the "isn't syncing"
  // one of vault_beside().
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().to_string().starts_with("no saved key at ")) << none.error().to_string();
}

// Uses no fixture, because Siblings connects its folder on construction.
TEST(SiblingsNotConnected, AreRefused) {
  TempDir dir;
  TestUser user(dir / "home");
  const std::string message = (dir / "x").string() + " isn't syncing with a vault";
  EXPECT_EQ(vault_beside(dir / "x", "n", user.host).error().to_string(), message);
  EXPECT_EQ(vaults_beside(dir / "x", user.host).error().to_string(), message);
}

// Creating a sibling checks the passphrase against the existing vault
// first: a wrong one creates nothing. Costs four key derivations.
TEST(SiblingsByPassphrase, AWrongPassphraseCreatesNothingAndTheRightOneCreatesTheSibling) {
  TempDir dir;
  TestUser user(dir / "home");
  auto work = dir / "work";
  std::filesystem::create_directories(work);
  Storage storage{(dir / "vaults" / "work").string(), std::nullopt};
  ASSERT_OK(create_vault(storage, "the passphrase"));
  auto opened = storage.unlock(Unlock::passphrase("the passphrase"));
  ASSERT_OK(opened);
  // Connects with the master key just unlocked, so the passphrase isn't put through another
  // derivation.
  ASSERT_OK(connect_with(work, storage, Unlock::key((*opened)->master()), std::nullopt, user.host));

  auto sibling = vault_beside(work, "Photos", user.host);
  ASSERT_OK(sibling);
  ASSERT_FALSE(sibling->exists);
  auto photos = dir / "photos";
  std::filesystem::create_directories(photos);

  auto wrong = sibling->join(work, photos, "not the passphrase", std::nullopt, user.host);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(),
            "that isn't the passphrase of " + work.string() + "'s vault");
  EXPECT_FALSE(std::filesystem::exists(sibling->storage.location));
  // The second folder must stay unconnected as well, with no state database left behind.
  EXPECT_FALSE(std::filesystem::exists(account::state_path(photos, user.host)));

  auto id = sibling->join(work, photos, "the passphrase", std::nullopt, user.host);
  ASSERT_OK(id);
  auto c = connected(photos, user.host).value();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->repo->repo_id(), *id);
  // The sibling is a vault of its own, with a new id, and shares just the master key. That shared
  // key is why the search below lists it.
  EXPECT_NE(*id, (*opened)->repo_id());
  EXPECT_EQ(c->repo->master(), (*opened)->master());
  EXPECT_EQ(vaults_beside(work, user.host).value(),
            std::vector<std::string>{sibling->storage.location});
}

}  // namespace
}  // namespace fernhold::account
