// The folder commands over real folders, a real vault in a folder and real
// state databases; the account layer runs for real behind a seam that
// counts its calls (or, where a test says so, answers in its place).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "account/connect.h"
#include "account/fixture.h"
#include "account/recovery.h"
#include "app/native/commands/folders.h"
#include "app/native/diag.h"
#include "app/native/dispatch.h"
#include "app/native/engine_hooks.h"
#include "app_home.h"
#include "command_fixture.h"
#include "engine/state/state.h"
#include "testing/expected.h"
#include "testing/temp_dir.h"

namespace fernhold::app::commands {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using account::testing::KeyVault;
using account::testing::make_key_vault;
using account::testing::TestUser;
using app::testing::CountingAccounts;
using fernhold::testing::read_file;
using fernhold::testing::write_file;

// Fixture for the folder command tests. It holds a desk user and a laptop user with separate
// hosts, one vault and one manual clock that both users' engines share. Tests send commands
// through call(), which acts for the desk only; the laptop side is set up by the one test that
// needs it.
class FolderCommands : public ::testing::Test {
 protected:
  FolderCommands() {
    fs::create_directories(desk_);
    fs::create_directories(laptop_);
  }
  // The runner threads use the clock and folders owned by this fixture, so each one is told to
  // stop and waited for before the members go. laptop_state_ stays null unless a test fills it,
  // hence the skip.
  ~FolderCommands() override {
    for (AppState* s : {state_.get(), laptop_state_.get()}) {
      if (!s) continue;
      for (const RunnerThread& t : s->runners.stop_all())
        t.wait();
    }
  }

  fs::path temp() const { return home_.temp().path(); }

  // The settings as saved.
  static Config saved() { return Config::load_from(Config::file()); }

  // A shared state whose runners run the real engine for `user`.
  std::shared_ptr<AppState> real_state(const TestUser& user) {
    // Both states get the same clock_, so moving it on once drives the desk's and the laptop's
    // engines together.
    EngineSetup setup;
    setup.host = user.host;
    setup.clock = clock_;
    return std::make_shared<AppState>(Config{}, engine_hooks(setup));
  }

  // Answers one call through the dispatcher's real row.
  Answer call(std::string_view name, const nlohmann::json& args) {
    return app::testing::call_command(status::Host{clock_, desk_user_.host.env}, accounts_, state_,
                                      name, args);
  }

  // The recovery key is what opens the vault here; the passphrase is a filler. The spaces around
  // the device name are deliberate: a test expects the database to hold it as "desk".
  nlohmann::json add_args(const fs::path& folder, const std::string& vault) {
    return {{"folder", folder.string()},
            {"storage", {{"kind", "folder"}, {"path", vault}}},
            {"passphrase", "not used"},
            {"recoveryKey", account::recovery::encode(vault_.key.bytes())},
            {"deviceName", "  desk  "}};
  }

  // The desk's state database, as another connection sees it.
  engine::State desk_db() const {
    // Each call opens a new connection, so a test reads what the database holds at that moment,
    // even while the engine is running on its own connection.
    auto s = engine::State::open_existing(account::state_path(desk_, desk_user_.host));
    EXPECT_TRUE(s);
    return std::move(*s);
  }

  // Moves the engines' clock on a second at a time, every few milliseconds
  // of real time, until `done` holds.
  template <class F>
  bool advancing(F done) {
    // At most 3,000 rounds of 10 ms, so about 30 seconds of real time while the engines see 3,000
    // seconds pass. The check after the loop covers the last advance.
    for (int i = 0; i < 3'000; ++i) {
      if (done()) return true;
      clock_->advance(1s);
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  // Members are initialised in the order declared, and later ones use earlier ones: temp() reads
  // home_, accounts_ needs desk_user_, and real_state() needs clock_. Moving state_ above any of
  // these would read members not yet built.
  testing::AppHome home_;
  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>();
  TestUser desk_user_{temp() / "desk-user"};
  TestUser laptop_user_{temp() / "laptop-user"};
  fs::path desk_ = temp() / "desk" / "code";
  fs::path laptop_ = temp() / "laptop" / "code";
  KeyVault vault_ = make_key_vault(temp() / "vault");
  std::shared_ptr<CountingAccounts> accounts_ = std::make_shared<CountingAccounts>(desk_user_.host);
  std::shared_ptr<AppState> state_ = real_state(desk_user_);
  std::shared_ptr<AppState> laptop_state_;
};

TEST_F(FolderCommands, AnAddedFolderSyncsWithTheOtherComputersOfItsVault) {
  ASSERT_EQ(call("add_folder", add_args(desk_, vault_.storage.location)), Answer::value("null"));
  EXPECT_EQ(saved().folders, (std::vector<FolderConfig>{{desk_, false}}));
  EXPECT_TRUE(state_->runners.is_running(desk_));
  EXPECT_EQ(desk_db().meta("device_name").value(), "desk");

  // Another computer on the same vault, with its own folder and runner.
  ASSERT_OK(account::connect_with(laptop_, vault_.storage, account::Unlock::key(vault_.key.bytes()),
                                  "laptop", laptop_user_.host));
  // The laptop connects through the account layer directly and starts its runner by hand, so
  // neither its settings nor the call counter of accounts_ is involved. Its own host keeps its
  // state apart from the desk's.
  laptop_state_ = real_state(laptop_user_);
  laptop_state_->runners.start(laptop_);

  write_file(desk_ / "notes.txt", "from the desk\n");
  // The error_code overload makes a missing file a plain false instead of an exception, and the
  // file is read only once it exists. Comparing the text as well keeps the polling going until the
  // whole content has arrived.
  EXPECT_TRUE(advancing([&] {
    std::error_code ec;
    return fs::is_regular_file(laptop_ / "notes.txt", ec) &&
           read_file(laptop_ / "notes.txt") == "from the desk\n";
  })) << "notes.txt never reached the laptop";
}

TEST_F(FolderCommands, RefusalsComeBeforeAnyAccountCall) {
  ASSERT_EQ(call("add_folder", add_args(desk_, vault_.storage.location)), Answer::value("null"));
  // The successful add above has already used the account layer, so the refusals are measured
  // against this count and not against zero.
  const int after_add = accounts_->calls;
  const fs::path other = temp() / "other";
  fs::create_directories(other);
  // Most cases name an unrelated vault, so only the folder can cause the refusal; the case with
  // `other` does the reverse, with an unrelated folder and the desk's vault. Paths are compared
  // after normalising: desk/code/x/../../code/y is desk/code/y, inside the synced desk/code. The
  // message still quotes the path as it was given. temp() holds a synced folder, and that is the
  // reason reported.
  const struct {
    fs::path folder;
    std::string vault;
    std::string expected;
  } cases[] = {
      {desk_.string() + "/", "/elsewhere", "that folder is already syncing"},
      {desk_ / "." / "", "/elsewhere", "that folder is already syncing"},
      {desk_ / "src", "/elsewhere",
       (desk_ / "src").string() + " is already syncing, or inside a folder that is"},
      {desk_ / "x" / ".." / ".." / "code" / "y", "/elsewhere",
       (desk_ / "x" / ".." / ".." / "code" / "y").string() +
           " is already syncing, or inside a folder that is"},
      {desk_.parent_path(), "/elsewhere",
       desk_.parent_path().string() + " contains a folder that already syncs"},
      {other, vault_.storage.location,
       desk_.string() + " already syncs with this vault, and a vault holds one folder. Choose "
                        "\"Same storage as another folder\" to give this one its own vault beside "
                        "it."},
      {home_.home() / "inside", "/elsewhere",
       (home_.home() / "inside").string() + " lies inside Fernhold's own folder " +
           home_.home().string()},
      {temp(), "/elsewhere", temp().string() + " contains a folder that already syncs"},
      {"", "/elsewhere", "cannot make an empty path absolute"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("add_folder", add_args(c.folder, c.vault)), Answer::message(c.expected))
        << c.folder;
  }
  // The data home's parent, with no synced folder inside it.
  state_->config.folders.clear();
  // With the list emptied in memory, the check for synced folders can no longer match, so this
  // parent folder gets as far as the check on the app's own folder.
  EXPECT_EQ(call("add_folder", add_args(home_.home().parent_path(), "/elsewhere")),
            Answer::message(home_.home().parent_path().string() + " holds Fernhold's own folder " +
                            home_.home().string()));
  EXPECT_EQ(accounts_->calls, after_add);
}

TEST_F(FolderCommands, VaultsAreTheSameByTheirExactLocation) {
  auto db = account::state_path(desk_, desk_user_.host);
  {
    // The location is written straight into the database, with no connect and no engine. The inner
    // scope closes this connection before same_vault looks.
    auto s = engine::State::open(db);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->set_meta("repo_location", "s3://bucket/team?region=eu"));
  }
  EXPECT_TRUE(same_vault(*accounts_, desk_, "s3://bucket/team?region=eu"));
  // One location differs only in case, the next only by a longer prefix, so neither a comparison
  // that ignores case nor a "starts with" match would pass.
  EXPECT_FALSE(same_vault(*accounts_, desk_, "s3://bucket/Team?region=eu"));
  EXPECT_FALSE(same_vault(*accounts_, desk_, "s3://bucket/team2?region=eu"));
  {
    auto s = engine::State::open(db);
    ASSERT_TRUE(s->set_meta("repo_location", "/vaults/Code"));
  }
  EXPECT_TRUE(same_vault(*accounts_, desk_, "/vaults/Code"));
  // Linux tells names apart by case.
  EXPECT_FALSE(same_vault(*accounts_, desk_, "/vaults/code"));
  // A folder without a database never records one, and none is made.
  EXPECT_FALSE(same_vault(*accounts_, laptop_, "/vaults/Code"));
  EXPECT_FALSE(fs::exists(account::state_path(laptop_, desk_user_.host)));

  // Through add_folder: the same bucket under another prefix is another
  // vault, and reaches the account layer (here: a made-up failure).
  state_->config.folders = {{desk_, false}};
  // The hook stands in for connecting. Getting its error text back proves that the request passed
  // every earlier check.
  accounts_->connect_hook = [](const fs::path&) -> account::Result<std::string> {
    return account::fail(account::Error("reached the vault"));
  };
  auto s3 = [&](const std::string& prefix) {
    return nlohmann::json{{"folder", laptop_.string()},
                          {"storage",
                           {{"kind", "s3"},
                            {"bucket", "bucket"},
                            {"prefix", prefix},
                            {"endpoint", ""},
                            {"region", "eu"},
                            {"accessKeyId", ""},
                            {"secretAccessKey", ""}}},
                          {"passphrase", "p"},
                          {"deviceName", ""}};
  };
  EXPECT_EQ(call("add_folder", s3("team2")), Answer::message("reached the vault"));
  // Exactly one call: the same_vault checks above were also given accounts_ but don't add to the
  // count.
  EXPECT_EQ(accounts_->calls, 1);
  auto s = engine::State::open(db);
  ASSERT_TRUE(s->set_meta("repo_location", "s3://bucket/team?region=eu"));
  EXPECT_TRUE(call("add_folder", s3("/team/"))
                  .text.starts_with(desk_.string() + " already syncs with this vault"));
  EXPECT_EQ(accounts_->calls, 1);
}

TEST_F(FolderCommands, RemovingEndsTheRunnerAndForgetsOnlyTheVaultLink) {
  ASSERT_EQ(call("add_folder", add_args(desk_, vault_.storage.location)), Answer::value("null"));
  const std::string device_id = desk_db().meta("device_id").value().value();
  ASSERT_TRUE(fs::exists(account::secrets_path(desk_, desk_user_.host)));

  // The settings hold the path without the trailing slash, so this also checks that both spellings
  // find the same entry.
  EXPECT_EQ(call("remove_folder", {{"folder", desk_.string() + "/"}}), Answer::value("null"));
  // It answered only once the engine's thread had ended.
  EXPECT_FALSE(state_->runners.is_running(desk_));
  // The log is read without polling: the line must already be there when the command answers.
  EXPECT_TRUE(
      read_file(diag::log_file()).contains(fmt::format("[{}] engine stopped", desk_.string())));
  EXPECT_TRUE(state_->config.folders.empty());
  EXPECT_TRUE(saved().folders.empty());
  // The database outlives the removal. Only the vault's location and the secrets file go, while
  // the device id stays, so that a later add comes back as the same device and not as a new one.
  EXPECT_EQ(desk_db().meta("device_id").value(), device_id);
  EXPECT_EQ(desk_db().meta("repo_location").value(), std::nullopt);
  EXPECT_FALSE(fs::exists(account::secrets_path(desk_, desk_user_.host)));
  EXPECT_TRUE(fs::is_directory(desk_));

  EXPECT_EQ(call("remove_folder", {{"folder", desk_.string()}}),
            Answer::message("not a synced folder"));
  // Added again, it keeps its device id.
  ASSERT_EQ(call("add_folder", add_args(desk_, vault_.storage.location)), Answer::value("null"));
  EXPECT_EQ(desk_db().meta("device_id").value(), device_id);
}

TEST_F(FolderCommands, AFolderNeverTiedToAVaultIsRemovedFromTheSettingsOnly) {
  // The entry is put in the settings by hand, paused, with no database behind it. Removing it must
  // not create one, which the last check confirms.
  state_->config.folders = {{laptop_, true}};
  EXPECT_EQ(call("remove_folder", {{"folder", laptop_.string()}}), Answer::value("null"));
  EXPECT_TRUE(saved().folders.empty());
  EXPECT_FALSE(fs::exists(account::state_path(laptop_, desk_user_.host)));
}

TEST_F(FolderCommands, RenamingReachesTheVaultsDeviceRecord) {
  ASSERT_EQ(call("add_folder", add_args(desk_, vault_.storage.location)), Answer::value("null"));
  // The test unlocks the vault for itself, so it sees the names that other devices would see and
  // not the desk's local copy.
  auto repo = vault_.storage.unlock(account::Unlock::key(vault_.key.bytes()));
  ASSERT_TRUE(repo);
  const std::string id = desk_db().meta("device_id").value().value();
  // A failed listing and a device not yet listed both give an empty name, so the polling below
  // treats either as "not there yet".
  auto name_in_vault = [&]() -> std::string {
    auto devices = (*repo)->devices();
    if (!devices) return "";
    auto mine = std::ranges::find_if(*devices, [&](const auto& d) { return d.first == id; });
    return mine == devices->end() ? "" : mine->second.name;
  };
  // The engine has registered itself under the name it started with.
  for (int i = 0; i < 2'000 && name_in_vault() != "desk"; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(name_in_vault(), "desk");
  const int before = accounts_->calls;
  // Spaces and a tab trim down to nothing, and the refusal comes before any account call, as the
  // unchanged count shows.
  EXPECT_EQ(call("rename_device", {{"folder", desk_.string()}, {"name", " \t "}}),
            Answer::message("enter a name"));
  EXPECT_EQ(accounts_->calls, before);
  EXPECT_EQ(call("rename_device", {{"folder", desk_.string()}, {"name", "  big desk "}}),
            Answer::value("null"));
  EXPECT_EQ(desk_db().meta("device_name").value(), "big desk");
  // No polling this time: the new name must be in the vault by the time the command answers,
  // without waiting for an engine round.
  EXPECT_EQ(name_in_vault(), "big desk");

  EXPECT_EQ(call("rename_device", {{"folder", laptop_.string()}, {"name", "x"}}),
            Answer::message(laptop_.string() + " isn't syncing with a vault"));
}

TEST_F(FolderCommands, PauseAndResumeNeverRunTwoEnginesForOneFolder) {
  // Engines that take a while to finish after being told to stop, as a
  // real one does with its final flush.
  std::atomic<int> running{0}, most{0}, runs{0};
  // The first hook reports no vault link; the second stands in for the engine and counts how many
  // copies run at once. The counters are captured by reference, so they are declared before the
  // AppState that uses them.
  RunnerHooks hooks{
      [](const fs::path&) -> util::Result<std::optional<VaultLink>> { return std::nullopt; },
      [&](const fs::path&, std::optional<VaultLink>,
          const std::shared_ptr<util::StopSignal>& stop) -> util::Result<void> {
        int now = ++running;
        ++runs;
        // Raises `most` to `now` if it is higher. When another thread changes `most` first, the
        // failed exchange reloads m and the test is repeated: with now = 2 and most = 1 it stores
        // 2, and with most already 2 it ends at once.
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
        }
        while (!stop->wait_for(1ms)) {
        }
        // This pause leaves a gap between the stop signal and the real end. A resume that started
        // a new engine without waiting for the old one would overlap here and push `most` to 2.
        std::this_thread::sleep_for(5ms);
        --running;
        return {};
      }};
  AppState state(Config{{{desk_, false}}, {}, {}}, hooks);
  state.runners.start(desk_);
  for (int i = 0; i < 20; ++i) {
    ASSERT_OK(set_paused(state, desk_, true));
    ASSERT_OK(set_paused(state, desk_, false));
  }
  // Resuming a folder that runs starts nothing more.
  ASSERT_OK(set_paused(state, desk_, false));
  for (const RunnerThread& t : state.runners.stop_all())
    t.wait();
  EXPECT_EQ(most, 1);
  // Without this bound, `most` could be 1 simply because no resume ever started anything. The
  // exact number of runs is left open.
  EXPECT_GE(runs, 2);
  EXPECT_EQ(saved().folders, (std::vector<FolderConfig>{{desk_, false}}));
  EXPECT_EQ(set_paused(state, laptop_, true).error().to_string(), "not a synced folder");
}

TEST_F(FolderCommands, AFailedSaveKeepsTheEntryInMemoryAndStartsNoRunner) {
  // A file where the data home's folder should be: every save fails.
  write_file(home_.home(), "not a folder");
  const Answer answer = call("add_folder", add_args(desk_, vault_.storage.location));
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(answer.text.starts_with("couldn't save the settings to")) << answer.text;
  EXPECT_EQ(state_->config.folders, (std::vector<FolderConfig>{{desk_, false}}));
  EXPECT_FALSE(state_->runners.is_running(desk_));
  // The folder is tied to its vault all the same.
  EXPECT_EQ(desk_db().meta("repo_location").value(), vault_.storage.location);
}

TEST_F(FolderCommands, TwoAddsRacingOnOneFolderAddItOnce) {
  // Both adds pass the first check before either connects.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // The hook is a meeting point: each add waits inside connect until the other has arrived, so
  // both are past the first check. The ten-second limit turns an add that never gets here into a
  // failed expectation instead of a hang.
  accounts_->connect_hook = [&](const fs::path&) -> account::Result<std::string> {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return arrived == 2; });
    return std::string("vault");
  };
  AppState state(Config{},
                 RunnerHooks{[](const fs::path&) -> util::Result<std::optional<VaultLink>> {
                               return std::nullopt;
                             },
                             [](const fs::path&, std::optional<VaultLink>,
                                const std::shared_ptr<util::StopSignal>& stop) {
                               while (!stop->wait_for(1ms)) {
                               }
                               return util::Result<void>{};
                             }});
  AddFolder request{desk_.string(), StorageInput{StorageInput::Folder{"/v"}}, "p", std::nullopt,
                    ""};
  util::Result<void> first, second;
  std::thread a([&] { first = add_folder(state, *accounts_, request); });
  std::thread b([&] { second = add_folder(state, *accounts_, request); });
  a.join();
  b.join();
  EXPECT_EQ(arrived, 2);
  // Exactly one of the two must succeed; which one is up to the scheduler, so `lost` picks out the
  // other. Its error has to come from a second check, made after connecting.
  EXPECT_NE(first.has_value(), second.has_value());
  const util::Result<void>& lost = first ? second : first;
  EXPECT_EQ(lost.error().to_string(), "that folder is already syncing");
  EXPECT_EQ(state.config.folders, (std::vector<FolderConfig>{{desk_, false}}));
  for (const RunnerThread& t : state.runners.stop_all())
    t.wait();
}

TEST_F(FolderCommands, AConfiguredFolderHoldingTheAppsOwnFilesIsAnErrorAndNeverRuns) {
  // This is the desk user's data directory, so the app's own folder lies directly inside it.
  // Starting the runner by hand skips the checks of add_folder, and the refusal has to come from
  // the runner itself.
  const fs::path data = temp() / "desk-user" / "data";
  fs::create_directories(data);
  state_->config.folders = {{data, false}};
  state_->runners.start(data);
  std::optional<std::string> failure;
  // The failure is set on the runner's thread, so it is polled for up to about ten seconds.
  for (int i = 0; i < 2'000 && !failure; ++i) {
    std::this_thread::sleep_for(5ms);
    failure = state_->runners.failure(data);
  }
  EXPECT_EQ(failure,
            data.string() + " holds Fernhold's own folder " + (data / "Fernhold").string());
  EXPECT_FALSE(fs::exists(account::state_path(data, desk_user_.host)));
}

TEST_F(FolderCommands, WorkThatThrowsAnswersTheTaskFailureAndNothingFollows) {
  accounts_->connect_hook = [](const fs::path&) -> account::Result<std::string> {
    throw std::runtime_error("keyring \"gone\"");
  };
  // The exception is expected, so a handler that does nothing takes its place for this one call.
  // The earlier handler is put back before the checks, so a failing one can't leave the silent
  // handler installed.
  auto before = platform::set_escape_handler([](std::string_view, std::string_view) {});
  const Answer answer = call("add_folder", add_args(desk_, vault_.storage.location));
  platform::set_escape_handler(before);
  EXPECT_EQ(answer, Answer::message(R"(task 1 panicked with message "keyring \"gone\"")"));
  EXPECT_TRUE(state_->config.folders.empty());
  EXPECT_FALSE(state_->runners.is_running(desk_));
  // The throw comes from connecting, before the settings are touched, so the settings file was
  // never even created.
  EXPECT_FALSE(fs::exists(Config::file()));
}

}  // namespace
}  // namespace fernhold::app::commands
