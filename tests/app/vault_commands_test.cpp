// The vault and key commands through the dispatcher's real rows, over real
// vaults in folders (and, where the S3 test server runs, in its bucket),
// real state databases and the real account layer behind a counting seam.
// Vaults are held by key, without a passphrase to derive, except where a
// test is about passphrases.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "account/connect.h"
#include "account/fixture.h"
#include "account/recovery.h"
#include "app/native/commands/folders.h"
#include "app_home.h"
#include "command_fixture.h"
#include "engine/state/state.h"
#include "s3server/s3server.h"
#include "testing/expected.h"
#include "testing/temp_dir.h"

namespace fernhold::app::commands {
namespace {
namespace fs = std::filesystem;
using account::testing::KeyVault;
using account::testing::make_key_vault;
using account::testing::placeholder_wrap;
using account::testing::TestUser;
using app::testing::CountingAccounts;
using fernhold::testing::read_file;
using fernhold::testing::write_file;
using json = nlohmann::ordered_json;

// Runners whose engines only wait to be stopped.
RunnerHooks idle_runners() {
  // No vault link is handed over and the engine does no syncing, so a started runner simply stays
  // alive for is_running to see.
  return {
      [](const fs::path&) -> util::Result<std::optional<VaultLink>> { return std::nullopt; },
      [](const fs::path&, std::optional<VaultLink>, const std::shared_ptr<util::StopSignal>& stop) {
        // The loop ends when wait_for reports the stop. A runner that is not asked to stop would
        // go on forever, so waiting for its thread first would hang.
        while (!stop->wait_for(std::chrono::milliseconds(1))) {
        }
        return util::Result<void>{};
      }};
}

// A vault at `location` made with a copy of `key`, held by key only.
void vault_with_key(const std::string& location, const store::MasterKey& key,
                    std::optional<store::S3Credentials> keys = std::nullopt) {
  auto backend = store::backend::open(location, keys);
  // A failed ASSERT returns from this helper alone: the calling test goes on and fails later, at
  // whatever needed the vault.
  ASSERT_TRUE(backend);
  // The key is rebuilt from its bytes, so the caller keeps its own and can give one key to several
  // vaults, as the sibling tests need.
  ASSERT_OK(store::Repo::init_with_key(std::move(*backend), store::MasterKey(key.bytes()), "",
                                       &placeholder_wrap));
}

json folder_storage(const fs::path& path) {
  return {{"kind", "folder"}, {"path", path.string()}};
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits and keeps the permissions, so a regular file open to its
  // owner alone compares equal to 0600.
  return st.st_mode & 07777;
}

// One synced folder, work_, is tied by key to the vault at Vaults/work, while notes_ and photos_
// have no vault until a test gives them one. Tests act through call() and then look at what the
// commands leave behind: the config and runners in state_, the account layer's records and the
// files on disk.
class VaultCommands : public ::testing::Test {
 protected:
  VaultCommands() {
    for (const fs::path& dir : {work_, notes_, photos_})
      fs::create_directories(dir);
  }
  ~VaultCommands() override {
    // Adding a folder can start a runner whose idle engine returns just when stopped. stop_all
    // gives the signal first, and the threads are then waited for while the fixture's members
    // still exist.
    for (const RunnerThread& t : state_->runners.stop_all())
      t.wait();
  }

  // Connecting is done here and not in the constructor because a fatal ASSERT needs a function it
  // can return from.
  void SetUp() override {
    // The synced folder's vault location as recorded with a trailing "/".
    ASSERT_OK(account::connect_with(
        work_, work_location_, account::Unlock::key(work_vault_.key.bytes()), "desk", user_.host));
    state_->config.folders = {{work_, false}};
  }

  fs::path temp() const { return home_.temp().path(); }

  // The clock is new for each call, while accounts_ and state_ are the same objects throughout, so
  // a folder added by one call is seen by the next.
  Answer call(std::string_view name, const json& args) {
    return app::testing::call_command(
        status::Host{std::make_shared<util::ManualClock>(), user_.host.env}, accounts_, state_,
        name, args);
  }

  // A missing location becomes JSON null, which leaves the vault to be found from the name; a
  // given location wins over the name. The blank device name takes the fallback to the computer's
  // name.
  json beside_args(const fs::path& folder, const std::string& name,
                   std::optional<std::string> location = std::nullopt,
                   const std::string& passphrase = "") {
    return {{"from", work_.string()},
            {"location", location ? json(*location) : json(nullptr)},
            {"name", name},
            {"folder", folder.string()},
            {"passphrase", passphrase},
            {"deviceName", "  "}};
  }

  // The folder `folder` tied by key to a vault made at `location` with the
  // synced folder's key, and configured.
  void configured_beside(const fs::path& folder, const std::string& location) {
    // The vault must exist before the folder can connect to it. The config gets the folder last,
    // and a failed connection returns before that.
    vault_with_key(location, work_vault_.key);
    account::Storage storage{location, std::nullopt};
    ASSERT_OK(account::connect_with(folder, storage, account::Unlock::key(work_vault_.key.bytes()),
                                    "desk", user_.host));
    state_->config.folders.push_back({folder, false});
  }

  // Members are built in this order and destroyed in reverse. home_ owns the temporary folder that
  // temp() reads for the paths below, so it has to come first.
  testing::AppHome home_;
  TestUser user_{temp() / "user"};
  fs::path vaults_ = temp() / "Vaults";
  KeyVault work_vault_ = make_key_vault(vaults_ / "work");
  // The same vault as work_vault_, spelled with a trailing "/". Names derived from it, such as
  // "work (Notes)", must not be thrown off by the slash, while the recovery key file shows the
  // location as recorded.
  account::Storage work_location_{(vaults_ / "work").string() + "/", std::nullopt};
  fs::path work_ = temp() / "work";
  fs::path notes_ = temp() / "notes";
  fs::path photos_ = temp() / "photos";
  std::shared_ptr<CountingAccounts> accounts_ = std::make_shared<CountingAccounts>(user_.host);
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>(Config{}, idle_runners());
};

TEST_F(VaultCommands, ANameGivesTheVaultBesideAndWhetherOneIsThere) {
  const std::string notes = (vaults_ / "work (Notes)").string();
  // The name is trimmed and put in brackets after the vault's own name: " Notes " beside
  // Vaults/work gives Vaults/work (Notes).
  EXPECT_EQ(call("vault_beside", {{"from", work_.string()}, {"name", " Notes "}}),
            Answer::value(json{{"vault", notes}, {"exists", false}}.dump()));
  EXPECT_FALSE(fs::exists(notes));
  vault_with_key(notes, work_vault_.key);
  EXPECT_EQ(call("vault_beside", {{"from", work_.string()}, {"name", "Notes"}}),
            Answer::value(json{{"vault", notes}, {"exists", true}}.dump()));
  // A vault made with another key is there all the same.
  make_key_vault(vaults_ / "work (Other)");
  EXPECT_EQ(
      call("vault_beside", {{"from", work_.string()}, {"name", "Other"}}),
      Answer::value(json{{"vault", (vaults_ / "work (Other)").string()}, {"exists", true}}.dump()));

  // Names never lead out of the folder beside the vault.
  EXPECT_EQ(
      call("vault_beside", {{"from", work_.string()}, {"name", ".."}}),
      Answer::value(json{{"vault", (vaults_ / "work (..)").string()}, {"exists", false}}.dump()));
  // Inside the brackets ".." is part of one folder name, "work (..)", and climbs nowhere. A "/"
  // would split the name into path components, so it is refused.
  EXPECT_EQ(call("vault_beside", {{"from", work_.string()}, {"name", "x/../../../escape"}}),
            Answer::message("a vault name can't contain \"/\": x/../../../escape"));

  configured_beside(photos_, (vaults_ / "work (Photos)").string());
  EXPECT_EQ(call("vault_beside", {{"from", work_.string()}, {"name", "Photos"}}),
            Answer::message(photos_.string() + " already uses that vault: choose another name"));
  EXPECT_EQ(call("vault_beside", {{"from", notes_.string()}, {"name", "x"}}),
            Answer::message(notes_.string() + " isn't syncing with a vault"));
}

TEST_F(VaultCommands, VaultsBesideAreTheSiblingsOfTheSameKey) {
  vault_with_key((vaults_ / "work (Notes)").string(), work_vault_.key);
  configured_beside(photos_, (vaults_ / "work (Photos)").string());
  make_key_vault(vaults_ / "other");          // another key
  fs::create_directories(vaults_ / "plain");  // no vault
  // Answers are compared as text, so the order of the keys and of the vaults both count;
  // ordered_json keeps keys as inserted. The work vault itself, the vault with another key and the
  // plain folder are expected to be left out.
  json expected = json::array();
  expected.push_back({{"location", (vaults_ / "work (Notes)").string()},
                      {"name", "work (Notes)"},
                      {"vault", (vaults_ / "work (Notes)").string()},
                      {"usedBy", nullptr}});
  expected.push_back({{"location", (vaults_ / "work (Photos)").string()},
                      {"name", "work (Photos)"},
                      {"vault", (vaults_ / "work (Photos)").string()},
                      {"usedBy", photos_.string()}});
  EXPECT_EQ(call("vaults_beside", {{"from", work_.string()}}), Answer::value(expected.dump()));

  // A vault alone in its folder has nothing beside it.
  const fs::path lone = temp() / "lone";
  fs::create_directories(lone);
  // The folder "alone" holds just this vault, so the listing is empty and not an error. The error
  // is for notes_ below, which has no vault to look beside.
  KeyVault only = make_key_vault(temp() / "alone" / "only");
  ASSERT_OK(account::connect_with(lone, only.storage, account::Unlock::key(only.key.bytes()),
                                  "desk", user_.host));
  EXPECT_EQ(call("vaults_beside", {{"from", lone.string()}}), Answer::value("[]"));
  EXPECT_EQ(call("vaults_beside", {{"from", notes_.string()}}),
            Answer::message(notes_.string() + " isn't syncing with a vault"));
}

TEST_F(VaultCommands, AnExistingVaultBesideIsJoinedByKeyWhateverThePassphrase) {
  const std::string notes = (vaults_ / "work (Notes)").string();
  vault_with_key(notes, work_vault_.key);
  // The empty passphrase is no obstacle, since the key saved for work_ opens the sibling. With a
  // null location, the trimmed name is what finds the vault.
  EXPECT_EQ(call("add_folder_beside", beside_args(notes_, " Notes ", std::nullopt, "")),
            Answer::value("null"));
  EXPECT_EQ(state_->config.folders, (std::vector<FolderConfig>{{work_, false}, {notes_, false}}));
  // The list in memory would not outlast the process, so the saved file is read back and compared
  // with it.
  EXPECT_EQ(Config::load_from(Config::file()).folders, state_->config.folders);
  EXPECT_TRUE(state_->runners.is_running(notes_));
  EXPECT_EQ(recorded_location(*accounts_, notes_), notes);
  // A blank device name: the computer's name.
  auto db = engine::State::open_existing(account::state_path(notes_, user_.host));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->meta("device_name").value(), "test-box");
  // One master key: one recovery key for both.
  const Answer key = call("recovery_key", {{"folder", work_.string()}});
  // The recovery key is an encoding of the master key's bytes, so two folders on separate vaults
  // made with one master key show the same text.
  EXPECT_EQ(key, Answer::value(json(account::recovery::encode(work_vault_.key.bytes())).dump()));
  EXPECT_EQ(call("recovery_key", {{"folder", notes_.string()}}), key);

  // By a listed location, whatever the name says; the passphrase is wrong.
  const std::string docs = (vaults_ / "work (Docs)").string();
  vault_with_key(docs, work_vault_.key);
  const fs::path docs_folder = temp() / "docs";
  fs::create_directories(docs_folder);
  // Location and name disagree, and the location decides: "work (Docs)" is joined and no "work
  // (Ignored)" is made. The wrong passphrase does no harm because the key of work_ opens the
  // vault.
  EXPECT_EQ(call("add_folder_beside", beside_args(docs_folder, "Ignored", docs, "wrong one")),
            Answer::value("null"));
  EXPECT_EQ(recorded_location(*accounts_, docs_folder), docs);
  EXPECT_FALSE(fs::exists(vaults_ / "work (Ignored)"));
}

TEST_F(VaultCommands, AddingBesideIsRefusedWithItsReasons) {
  const std::string other = (vaults_ / "work (Other)").string();
  make_key_vault(vaults_ / "work (Other)");
  configured_beside(photos_, (vaults_ / "work (Photos)").string());
  const fs::path missing = temp() / "missing";
  // Refused before any storage is reached.
  const struct {
    // In turn: an empty path, work_ under another spelling, a folder inside work_, a folder around
    // it, and one inside the app's own home. The trailing "/" must compare equal to work_, or one
    // folder could be added twice.
    fs::path folder;
    std::string text;
  } early[] = {
      {"", "cannot make an empty path absolute"},
      {work_.string() + "/", "that folder is already syncing"},
      {work_ / "src", (work_ / "src").string() + " is already syncing, or inside a folder that is"},
      {temp(), temp().string() + " contains a folder that already syncs"},
      {home_.home() / "inside", (home_.home() / "inside").string() +
                                    " lies inside Fernhold's own folder " + home_.home().string()},
  };
  for (const auto& c : early) {
    EXPECT_EQ(call("add_folder_beside", beside_args(c.folder, "Notes")), Answer::message(c.text))
        << c.folder;
  }
  // The count is still 0, which shows that these checks come before the account layer. The
  // fixture's own connections call that layer directly and are not counted.
  EXPECT_EQ(accounts_->calls, 0);

  const struct {
    // In turn: the vault found by name has another key; the key fits but photos_ uses the vault;
    // the same vault is reached by location; no vault is there and making one needs a passphrase;
    // the name holds a "/", which is refused even with a passphrase.
    json args;
    std::string text;
  } late[] = {
      {beside_args(notes_, "Other"),
       other + " holds a vault made with another key: add it with its own passphrase instead"},
      {beside_args(notes_, "Photos"),
       photos_.string() +
           " already syncs with this vault, and a vault holds one folder. Choose \"Same storage as "
           "another folder\" to give this one its own vault beside it."},
      {beside_args(notes_, "Anything", (vaults_ / "work (Photos)").string()),
       photos_.string() +
           " already syncs with this vault, and a vault holds one folder. Choose \"Same storage as "
           "another folder\" to give this one its own vault beside it."},
      {beside_args(notes_, "New", std::nullopt, ""), "enter the vault passphrase"},
      {beside_args(notes_, "../../escape", std::nullopt, "a passphrase"),
       "a vault name can't contain \"/\": ../../escape"},
  };
  for (const auto& c : late) {
    EXPECT_EQ(call("add_folder_beside", c.args), Answer::message(c.text)) << c.args.dump();
  }
  // An existing vault beside is joined first: the folder must be there.
  vault_with_key((vaults_ / "work (Notes)").string(), work_vault_.key);
  EXPECT_EQ(call("add_folder_beside", beside_args(missing, "Notes")),
            Answer::message(missing.string() + " is not a folder"));

  EXPECT_EQ(state_->config.folders, (std::vector<FolderConfig>{{work_, false}, {photos_, false}}));
  EXPECT_EQ(recorded_location(*accounts_, notes_), std::nullopt);
  EXPECT_FALSE(fs::exists(vaults_ / "work (New)"));
  EXPECT_FALSE(fs::exists(temp() / "escape"));
  // From Vaults, "../../escape" would end two levels up, next to the temporary folder, while one
  // level up is inside it. Both places are checked.
  EXPECT_FALSE(fs::exists(vaults_.parent_path().parent_path() / "escape"));
}

TEST_F(VaultCommands, ANewVaultNeedsEightCharactersAndAFreeLocation) {
  const fs::path at = temp() / "new vault";
  EXPECT_EQ(call("vault_exists", {{"storage", folder_storage(at)}}), Answer::value("false"));
  // Seven characters is one short of the least allowed. The refusal leaves no config.json behind,
  // so the location is still free for the next attempt.
  EXPECT_EQ(call("create_vault", {{"storage", folder_storage(at)}, {"passphrase", "1234567"}}),
            Answer::message(
                "use a passphrase of at least 8 characters; it is the only way into the vault"));
  EXPECT_FALSE(fs::exists(at / "config.json"));

  // Eight characters in sixteen bytes.
  const Answer made =
      call("create_vault", {{"storage", folder_storage(at)}, {"passphrase", "éééééééé"}});
  ASSERT_TRUE(made.ok) << made.text;
  const std::string id = json::parse(made.text).get<std::string>();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(call("vault_exists", {{"storage", folder_storage(at)}}), Answer::value("true"));
  // Even the right passphrase does not turn this into opening the vault: create_vault refuses a
  // location that already holds one, and so does not overwrite it.
  EXPECT_EQ(call("create_vault", {{"storage", folder_storage(at)}, {"passphrase", "éééééééé"}}),
            Answer::message("a repository already exists there"));
  // A vault made under another passphrase, or held by key, is there too.
  EXPECT_EQ(call("vault_exists", {{"storage", folder_storage(vaults_ / "work")}}),
            Answer::value("true"));

  const json blank_bucket = {{"kind", "s3"},         {"bucket", " "}, {"prefix", ""},
                             {"endpoint", ""},       {"region", ""},  {"accessKeyId", ""},
                             {"secretAccessKey", ""}};
  EXPECT_EQ(call("vault_exists", {{"storage", blank_bucket}}),
            Answer::message("enter the bucket name"));
  EXPECT_EQ(call("create_vault", {{"storage", blank_bucket}, {"passphrase", "long enough"}}),
            Answer::message("enter the bucket name"));
  // Looking for a vault and making one tie no folder to it, so neither command goes through the
  // account layer.
  EXPECT_EQ(accounts_->calls, 0);
}

TEST_F(VaultCommands, TheRecoveryKeyFileHoldsTheKeyForItsOwnerOnly) {
  const std::string key = account::recovery::encode(work_vault_.key.bytes());
  ASSERT_EQ(key.size(), 65u);
  EXPECT_EQ(call("recovery_key", {{"folder", work_.string()}}), Answer::value(json(key).dump()));

  const fs::path file = temp() / "saved" / "Fernhold recovery key.txt";
  write_file(file,
             "an older file that was longer than the key file will be, by a good margin of "
             "text, so that a file only overwritten would keep its tail\n");
  // The old file starts out readable by group and others, so the 0600 checked below has to come
  // from the save.
  fs::permissions(file, fs::perms(0644));
  EXPECT_EQ(call("save_recovery_key", {{"folder", work_.string()}, {"path", file.string()}}),
            Answer::value("null"));
  EXPECT_EQ(read_file(file),
            "Fernhold recovery key\r\n"
            "\r\n" +
                key +
                "\r\n"
                "\r\n"
                "Vault: " +
                work_location_.location +
                "\r\n"
                "\r\n"
                "With it, a computer can join this vault, and the passphrase can be changed, when "
                "the\r\n"
                "passphrase is forgotten. Anyone who has it and the storage credentials can read "
                "every\r\n"
                "file in the vault: keep it somewhere safe, not only on the computers that "
                "sync.\r\n");
  // The file holds the key as plain text, so group and others must get no access, even though the
  // file it replaces let them read.
  EXPECT_EQ(mode_of(file), 0600u);
  // Nothing else was left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  // A missing parent folder is not created; the system's error is passed on as the answer.
  EXPECT_EQ(call("save_recovery_key",
                 {{"folder", work_.string()}, {"path", (temp() / "no such" / "key.txt").string()}}),
            Answer::message("No such file or directory (os error 2)"));

  // A folder without a vault.
  const std::string not_syncing = notes_.string() + " isn't syncing with a vault";
  EXPECT_EQ(call("recovery_key", {{"folder", notes_.string()}}), Answer::message(not_syncing));
  const fs::path none = temp() / "none.txt";
  EXPECT_EQ(call("save_recovery_key", {{"folder", notes_.string()}, {"path", none.string()}}),
            Answer::message(not_syncing));
  EXPECT_FALSE(fs::exists(none));
  EXPECT_EQ(call("change_passphrase", {{"folder", notes_.string()}, {"passphrase", "long enough"}}),
            Answer::message(not_syncing));
  // Being refused must not create a state database, or the folder would be left with traces of a
  // connection it does not have.
  EXPECT_FALSE(fs::exists(account::state_path(notes_, user_.host)));

  // A vault that cannot be reached: the connection's error, not a key.
  fs::rename(vaults_ / "work", vaults_ / "moved");
  // The saved record still names Vaults/work, which no longer exists. The command opens the vault
  // with the saved key before it answers, so a key that cannot be tried gives an error.
  const Answer gone = call("recovery_key", {{"folder", work_.string()}});
  EXPECT_FALSE(gone.ok);
  EXPECT_TRUE(gone.text.starts_with("opening " + work_location_.location + " with the saved key: "))
      << gone.text;
}

// The passphrase vault: every derivation counts under the sanitizers.
TEST_F(VaultCommands, ANewPassphraseOpensTheVaultAndTheRecoveryKeyStays) {
  const fs::path at = vaults_ / "keys";
  const std::string first = "éééééééé";
  ASSERT_TRUE(call("create_vault", {{"storage", folder_storage(at)}, {"passphrase", first}}).ok);
  const fs::path keys = temp() / "keys";
  fs::create_directories(keys);
  ASSERT_EQ(call("add_folder", {{"folder", keys.string()},
                                {"storage", folder_storage(at)},
                                {"passphrase", first},
                                {"deviceName", "desk"}}),
            Answer::value("null"));

  // A new vault beside it needs this vault's own passphrase; a wrong one
  // connects nothing and makes no vault.
  EXPECT_EQ(call("add_folder_beside", {{"from", keys.string()},
                                       {"location", nullptr},
                                       {"name", "Notes"},
                                       {"folder", notes_.string()},
                                       {"passphrase", "not the passphrase"},
                                       {"deviceName", ""}}),
            Answer::message("that isn't the passphrase of " + keys.string() + "'s vault"));
  // These look for what a half-finished add would leave behind: the new vault, the folder's
  // record, its saved secrets and its entry in the config.
  EXPECT_FALSE(fs::exists(vaults_ / "keys (Notes)"));
  EXPECT_EQ(recorded_location(*accounts_, notes_), std::nullopt);
  EXPECT_FALSE(fs::exists(account::secrets_path(notes_, user_.host)));
  EXPECT_EQ(state_->config.folders, (std::vector<FolderConfig>{{work_, false}, {keys, false}}));

  const Answer before = call("recovery_key", {{"folder", keys.string()}});
  ASSERT_TRUE(before.ok) << before.text;
  EXPECT_EQ(json::parse(before.text).get<std::string>().size(), 65u);
  EXPECT_EQ(call("change_passphrase", {{"folder", keys.string()}, {"passphrase", "1234567"}}),
            Answer::message("use a passphrase of at least 8 characters"));
  EXPECT_EQ(call("change_passphrase", {{"folder", keys.string()}, {"passphrase", "a new phrase"}}),
            Answer::value("null"));
  // Changing the passphrase leaves the master key alone, and the recovery key encodes that key, so
  // the answer is identical and a copy written down earlier still works.
  EXPECT_EQ(call("recovery_key", {{"folder", keys.string()}}), before);

  // Opened straight from the storage with a passphrase, past the key saved for the folder, which
  // would open the vault whatever the passphrase is now.
  const account::Storage storage{at.string(), std::nullopt};
  auto old = storage.unlock(account::Unlock::passphrase(first));
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().to_string(), "wrong passphrase");
  EXPECT_TRUE(storage.unlock(account::Unlock::passphrase("a new phrase")));
}

// The vaults beside one in a bucket, on the S3 test server (run by ctest as
// app.vault_commands_s3; skipped elsewhere).
TEST_F(VaultCommands, BesideAVaultInABucket) {
  if (!std::getenv("FERNHOLD_S3SERVER")) {
    GTEST_SKIP() << "runs under ctest with the S3 test server (app.vault_commands_s3)";
  }
  // A prefix of its own keeps runs that share the bucket from seeing each other's vaults, which
  // could otherwise change the answers below.
  const std::string prefix = fernhold::testing::unique_prefix("beside");
  const std::string endpoint = fernhold::testing::s3server_endpoint();
  // Endpoint and region travel in the location's query, so a sibling's location has to repeat
  // them, and its suffix goes on the path before the "?".
  const std::string options = "?endpoint=" + endpoint + "&region=us-east-1";
  const std::string shown_host = endpoint.substr(std::string_view("http://").size());
  const std::string path = std::string(fernhold::testing::kS3Bucket) + "/" + prefix + "/team/work";
  KeyVault vault = make_key_vault("s3://" + path + options, fernhold::testing::kS3ServerKeys);
  const fs::path s3_folder = temp() / "s3 work";
  fs::create_directories(s3_folder);
  ASSERT_OK(account::connect_with(s3_folder, vault.storage, account::Unlock::key(vault.key.bytes()),
                                  "desk", user_.host));

  auto beside = [&](const std::string& name) {
    return call("vault_beside", {{"from", s3_folder.string()}, {"name", name}});
  };
  // In a bucket the name becomes a lowercase suffix with hyphens: "  My Notes! " gives
  // "-my-notes", where a folder vault would keep the case and use brackets.
  EXPECT_EQ(beside("  My Notes! "),
            Answer::value(
                json{{"vault", path + "-my-notes on " + shown_host}, {"exists", false}}.dump()));
  // Nothing usable is left of "?!", so "folder" takes its place and the result still differs from
  // the vault's own path.
  EXPECT_EQ(
      beside("?!"),
      Answer::value(json{{"vault", path + "-folder on " + shown_host}, {"exists", false}}.dump()));
  // The "/" is not refused as it is for a folder vault, because it is dropped along with the dots:
  // "../x" gives "-x".
  EXPECT_EQ(beside("../x"),
            Answer::value(json{{"vault", path + "-x on " + shown_host}, {"exists", false}}.dump()));
  vault_with_key("s3://" + path + "-my-notes" + options, vault.key,
                 fernhold::testing::kS3ServerKeys);
  EXPECT_EQ(
      beside("my notes"),
      Answer::value(json{{"vault", path + "-my-notes on " + shown_host}, {"exists", true}}.dump()));
  // Listed with the same options, and named by its last component.
  json expected = json::array();
  // The vault of s3_folder is not listed beside itself, and usedBy is null because no configured
  // folder holds this sibling.
  expected.push_back({{"location", "s3://" + path + "-my-notes" + options},
                      {"name", "work-my-notes"},
                      {"vault", path + "-my-notes on " + shown_host},
                      {"usedBy", nullptr}});
  EXPECT_EQ(call("vaults_beside", {{"from", s3_folder.string()}}), Answer::value(expected.dump()));

  // A storage that refuses the key pair is an error, not "no vault".
  const Answer refused = call("vault_exists", {{"storage",
                                                {{"kind", "s3"},
                                                 {"bucket", fernhold::testing::kS3Bucket},
                                                 {"prefix", prefix + "/team/work"},
                                                 {"endpoint", endpoint},
                                                 {"region", ""},
                                                 {"accessKeyId", "S3RVER"},
                                                 {"secretAccessKey", "not the secret"}}}});
  // Had the refusal been read as "nothing there", the answer would be false, and a caller could go
  // on to create a vault where one already is.
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.text.starts_with("storage: ")) << refused.text;
}

}  // namespace
}  // namespace fernhold::app::commands
