/*
 * Checks the link between a folder and its vault: making it, reopening it, changing it and
 * removing it. connect_with() unlocks the vault, then records the location, device id and device
 * name in the folder's state database and the key in a secrets file next to it. connected() reads
 * both back to open the vault without a passphrase, and disconnect() removes the location and the
 * secrets but leaves the device id. The fixture opens its vaults by key, so passphrases are
 * derived in the Passphrase tests alone. The last tests cover the state path and the default
 * device name.
 */
#include "account/connect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "account/fixture.h"
#include "account/recovery.h"
#include "account/secrets.h"
#include "engine/config.h"
#include "engine/state/state.h"
#include "util/random.h"

namespace fernhold::account {
namespace {

using fernhold::testing::write_file;
using testing::KeyVault;
using testing::make_key_vault;
using testing::TempDir;
using testing::TestUser;

// A user with a folder to sync and a vault that opens by key.
class Connect : public ::testing::Test {
 protected:
  // Makes the folder and the vault but doesn't connect them, so each test starts without a state
  // database.
  Connect()
      : user_(dir_ / "home"),
        folder_(dir_ / "work"),
        vault_(make_key_vault(dir_ / "vaults" / "work")) {
    std::filesystem::create_directories(folder_);
  }

  std::filesystem::path state_path(const std::filesystem::path& folder) const {
    return account::state_path(folder, user_.host);
  }
  // Opening creates the database when there is none, so a test that checks for its absence must
  // look at the path instead.
  engine::State state(const std::filesystem::path& folder) const {
    return engine::State::open(state_path(folder)).value();
  }
  // Opens the database anew on each call and so reads what was really saved. An empty optional
  // means that the key isn't there, which differs from an empty value.
  std::optional<std::string> meta(std::string_view key) const {
    return state(folder_).meta(key).value();
  }
  Result<std::string> connect(const KeyVault& vault,
                              const std::optional<std::string>& name = std::nullopt) {
    return connect_with(folder_, vault.storage, Unlock::key(vault.key.bytes()), name, user_.host);
  }

  TempDir dir_;
  TestUser user_;
  std::filesystem::path folder_;
  KeyVault vault_;
};

// Follows one connection through the places it is recorded: the state database, the secrets file,
// the reopened Connection and the vault's own list of devices.
TEST_F(Connect, ConnectsAndReopensWithoutThePassphrase) {
  auto id = connect(vault_, "laptop");
  ASSERT_OK(id);
  EXPECT_EQ(*id, vault_.repo_id);
  EXPECT_EQ(meta("repo_location"), vault_.storage.location);
  EXPECT_EQ(meta("device_name"), "laptop");
  auto device = meta("device_id");
  ASSERT_TRUE(device);
  // The id is 16 lower-case hex digits, and the same text names the device in the vault's list
  // further down.
  EXPECT_EQ(device->size(), 16u);
  EXPECT_EQ(device->find_first_not_of("0123456789abcdef"), std::string::npos);

  auto secrets = state_path(folder_).parent_path() / "secrets.bin";
  EXPECT_EQ(secrets, secrets_path(folder_, user_.host));
  struct stat st;
  ASSERT_EQ(::stat(secrets.c_str(), &st), 0);
  // The file holds what opens the vault, so just its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto c = connected(folder_, user_.host);
  ASSERT_OK(c);
  ASSERT_TRUE(*c);
  EXPECT_EQ((*c)->repo->repo_id(), vault_.repo_id);
  EXPECT_EQ((*c)->repo->master(), vault_.key.bytes());
  EXPECT_EQ((*c)->device_id, *device);
  EXPECT_EQ((*c)->device_name, "laptop");
  EXPECT_EQ((*c)->location, vault_.storage.location);

  // Connecting also registers the device in the vault, where the other computers can see its name.
  auto devices = (*c)->repo->devices();
  ASSERT_OK(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].first, *device);
  EXPECT_EQ((*devices)[0].second.name, "laptop");
}

// The id belongs to the folder on this computer, not to a vault. It has to outlast a disconnect, a
// new connection to the same vault and a move to another one.
TEST_F(Connect, TheDeviceIdSurvivesDisconnectingAndConnectingAgain) {
  ASSERT_OK(connect(vault_));
  auto device = meta("device_id");
  ASSERT_OK(disconnect(folder_, user_.host));
  EXPECT_FALSE(meta("repo_location"));
  EXPECT_FALSE(std::filesystem::exists(secrets_path(folder_, user_.host)));
  EXPECT_EQ(meta("device_id"), device);
  auto none = connected(folder_, user_.host);
  ASSERT_OK(none);
  // Not being connected is a successful result that holds nothing, not an error.
  EXPECT_FALSE(*none);
  // Disconnecting again changes nothing.
  ASSERT_OK(disconnect(folder_, user_.host));

  ASSERT_OK(connect(vault_));
  EXPECT_EQ(meta("device_id"), device);
  KeyVault other = make_key_vault(dir_ / "vaults" / "other");
  ASSERT_OK(connect(other));
  EXPECT_EQ(meta("device_id"), device);
  EXPECT_EQ(connected(folder_, user_.host).value()->repo->repo_id(), other.repo_id);
}

TEST_F(Connect, AnotherVaultForgetsTheHistoryMarker) {
  ASSERT_OK(connect(vault_));
  // What the engine records once it has read this vault's history.
  auto s = state(folder_);
  // Written by hand, as no engine runs in this test.
  ASSERT_OK(s.set_meta("repo_id", vault_.repo_id));
  ASSERT_OK(s.set_meta("versions_ready", "1"));

  // Connecting to the same vault again must keep the marker. Kept for a different vault, it would
  // claim that a history had been read which never was.
  ASSERT_OK(connect(vault_));
  EXPECT_EQ(meta("versions_ready"), "1");
  KeyVault other = make_key_vault(dir_ / "vaults" / "other");
  ASSERT_OK(connect(other));
  EXPECT_FALSE(meta("versions_ready"));
}

// Asking about a folder must leave no trace, not even the directory that would hold its database.
TEST_F(Connect, ConnectedNeverCreatesADatabase) {
  auto c = connected(folder_, user_.host);
  ASSERT_OK(c);
  EXPECT_FALSE(*c);
  EXPECT_FALSE(std::filesystem::exists(state_path(folder_)));
  EXPECT_FALSE(std::filesystem::exists(state_path(folder_).parent_path()));
  // Nor does disconnecting a folder that never connected.
  ASSERT_OK(disconnect(folder_, user_.host));
  EXPECT_FALSE(std::filesystem::exists(state_path(folder_)));
}

TEST_F(Connect, ADatabaseWithoutALinkIsNotConnected) {
  // Setting one value creates the database. It is the saved location that makes a folder
  // connected, so a device id alone doesn't count.
  ASSERT_OK(state(folder_).set_meta("device_id", "0123456789abcdef"));
  auto c = connected(folder_, user_.host);
  ASSERT_OK(c);
  EXPECT_FALSE(*c);
}

TEST_F(Connect, DeviceNames) {
  ASSERT_OK(connect(vault_));
  EXPECT_EQ(meta("device_name"), "test-box");  // the host name: no variable is set
  // An empty name is still a name that was given: it is saved as it is and doesn't fall back to
  // the host name.
  ASSERT_OK(connect(vault_, ""));
  EXPECT_EQ(meta("device_name"), "");

  // Without a saved name the id serves.
  ASSERT_OK(state(folder_).delete_meta("device_name"));
  auto c = connected(folder_, user_.host);
  ASSERT_OK(c);
  EXPECT_EQ((*c)->device_name, (*c)->device_id);

  // Renaming changes both copies of the name, the local one and the one in the vault, and adds no
  // second device.
  ASSERT_OK(rename_device(folder_, "desk", user_.host));
  EXPECT_EQ(meta("device_name"), "desk");
  auto devices = connected(folder_, user_.host).value()->repo->devices().value();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].second.name, "desk");
}

// Breaks one part of the link at a time: the device id, then the secrets file, then the key inside
// it. A half-broken link has to be an error, since an empty result would pass for a folder that
// was never connected.
TEST_F(Connect, BrokenLinksAreReported) {
  ASSERT_OK(connect(vault_));
  ASSERT_OK(state(folder_).delete_meta("device_id"));
  auto c = connected(folder_, user_.host);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(), "connected, but no device id; connect the folder again");

  // Connecting again repairs the link by giving the folder a device id, so the next check fails
  // for the secrets alone.
  ASSERT_OK(connect(vault_));
  std::filesystem::remove(secrets_path(folder_, user_.host));
  c = connected(folder_, user_.host);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().to_string().starts_with("no saved key at ")) << c.error().to_string();

  // Secrets of another vault's key: the saved key no longer opens it.
  store::Key other;
  util::random_bytes(other);
  // The saved location still points at the first vault, so the new secrets are well formed but
  // hold a key that doesn't fit.
  ASSERT_OK(Secrets::make(other, std::nullopt).save(secrets_path(folder_, user_.host), user_.host));
  c = connected(folder_, user_.host);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(),
            "opening " + vault_.storage.location + " with the saved key: wrong passphrase");
}

TEST_F(Connect, OnlyAFolderConnects) {
  write_file(dir_ / "file", "x");
  // This location names no bucket. Getting the folder message all the same shows that the folder
  // is checked before the storage is used.
  Storage nowhere{"s3://", std::nullopt};
  for (const auto& target : {dir_ / "file", dir_ / "missing"}) {
    auto r =
        connect_with(target, nowhere, Unlock::passphrase("whatever"), std::nullopt, user_.host);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), target.string() + " is not a folder");
    EXPECT_FALSE(std::filesystem::exists(state_path(target)));
  }
  // A link to a folder is followed.
  std::filesystem::create_directory_symlink(folder_, dir_ / "link");
  EXPECT_OK(connect_with(dir_ / "link", vault_.storage, Unlock::key(vault_.key.bytes()),
                         std::nullopt, user_.host));
}

// The vault is unlocked before anything is saved, so a wrong key leaves no state database behind.
TEST_F(Connect, AFailedUnlockWritesNothing) {
  store::Key other;
  util::random_bytes(other);
  auto r = connect_with(folder_, vault_.storage, Unlock::key(other), std::nullopt, user_.host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "wrong passphrase");
  EXPECT_FALSE(std::filesystem::exists(state_path(folder_)));
}

TEST_F(Connect, FoldersThatAreNotConnected) {
  const std::string message = folder_.string() + " isn't syncing with a vault";
  // The passphrase is long enough to pass the length check, which would otherwise answer first.
  EXPECT_EQ(change_passphrase(folder_, "long enough", user_.host).error().to_string(), message);
  EXPECT_EQ(rename_device(folder_, "x", user_.host).error().to_string(), message);
  EXPECT_EQ(recovery_key(folder_, user_.host).error().to_string(), message);
}

TEST_F(Connect, RecoveryKeyOfTheVault) {
  ASSERT_OK(connect(vault_));
  auto text = recovery_key(folder_, user_.host);
  ASSERT_OK(text);
  // The recovery key is the master key itself written as text, so it can be had from any connected
  // folder.
  EXPECT_EQ(*text, recovery::encode(vault_.key.bytes()));
}

TEST(Passphrase, LengthCountsCharactersNotBytes) {
  TempDir dir;
  Storage storage{(dir / "v").string(), std::nullopt};
  // Seven accented letters take 14 bytes, so a count of bytes would let them through.
  for (std::string_view short_one :
       {"1234567", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", ""}) {
    auto r = create_vault(storage, short_one);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "use a passphrase of at least 8 characters; it is the only way into the vault");
    // This folder isn't connected, yet the message is about the length: that check comes first.
    auto c = change_passphrase(dir / "any", short_one);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().to_string(), "use a passphrase of at least 8 characters");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "v"));
}

// The passphrase paths, with as few key derivations as they allow.
TEST(Passphrase, CreateConnectChangeAndUnlock) {
  TempDir dir;
  TestUser user(dir / "home");
  auto folder = dir / "work";
  std::filesystem::create_directories(folder);
  Storage storage{(dir / "v").string(), std::nullopt};
  const std::string accented = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";

  auto id = create_vault(storage, accented);  // eight characters, sixteen bytes
  ASSERT_OK(id);
  EXPECT_EQ(id->size(), 32u);
  // Creating a vault connects no folder. That takes a connect_with() of its own.
  EXPECT_FALSE(std::filesystem::exists(account::state_path(folder, user.host)));
  auto again = create_vault(storage, accented);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "a repository already exists there");

  auto wrong =
      connect_with(folder, storage, Unlock::passphrase("not the one"), std::nullopt, user.host);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "wrong passphrase");
  ASSERT_OK(connect_with(folder, storage, Unlock::passphrase(accented), std::nullopt, user.host));

  // The old passphrase isn't asked for, because the connected folder already has the key.
  ASSERT_OK(change_passphrase(folder, "a new passphrase", user.host));
  auto reopened = storage.unlock(Unlock::passphrase("a new passphrase"));
  ASSERT_OK(reopened);
  // The same id shows that the vault was kept and not made anew.
  EXPECT_EQ((*reopened)->repo_id(), *id);
}

// Both functions must give the same path, or the engine would open a different database from the
// one that connecting wrote. A trailing slash and a relative path are where they could easily
// differ.
TEST(StatePath, IsWhereTheEngineLooks) {
  for (const char* folder : {"/home/ana/work", "/home/ana/work/", "relative"})
    EXPECT_EQ(state_path(folder), engine::default_state_path(folder)) << folder;
}

// COMPUTERNAME comes before HOSTNAME, and both before the host name of the system. A variable that
// is set but empty still wins, while one that isn't valid UTF-8 is passed over: "bad\xFF" gives
// way to "h". An empty or invalid host name ends in "this computer".
TEST(ComputerName, FromTheEnvironmentThenTheHostName) {
  using Vars = std::map<std::string, std::string, std::less<>>;
  struct Case {
    Vars vars;
    std::optional<std::string> host;
    std::string name;
  };
  const Case cases[] = {
      {{{"COMPUTERNAME", "ana-pc"}, {"HOSTNAME", "h"}}, "box", "ana-pc"},
      {{{"COMPUTERNAME", ""}, {"HOSTNAME", "h"}}, "box", ""},
      {{{"COMPUTERNAME", "bad\xFF"}, {"HOSTNAME", "h"}}, "box", "h"},
      {{{"HOSTNAME", ""}}, "box", ""},
      {{{"HOSTNAME", "h\xC3\xA9"}}, "box", "h\xC3\xA9"},
      {{}, "box", "box"},
      {{{"HOSTNAME", "\xFF"}}, "box", "box"},
      {{}, "", "this computer"},
      {{}, "\xFF", "this computer"},
      {{}, std::nullopt, "this computer"},
  };
  for (const Case& c : cases) {
    // The name comes from the environment alone, so no keyring is supplied.
    Host host{std::make_shared<platform::FakeUserEnv>(c.vars, c.host), nullptr};
    EXPECT_EQ(computer_name(host), c.name) << c.name;
  }
}

}  // namespace
}  // namespace fernhold::account
