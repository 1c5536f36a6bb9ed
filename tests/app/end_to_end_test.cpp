// The application core without a window: two folders in the settings, each
// tied to one vault (a folder, or on the S3 test server) as a device of its
// own, each run by its runner with the real engine, watcher and vault.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/connect.h"
#include "account/fixture.h"
#include "app/native/app_state.h"
#include "app/native/diag.h"
#include "app/native/engine_hooks.h"
#include "app/native/quit.h"
#include "app/native/status.h"
#include "app_home.h"
#include "engine/state/state.h"
#include "s3server/s3server.h"
#include "testing/expected.h"
#include "testing/temp_dir.h"

namespace fernhold::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using account::testing::KeyVault;
using account::testing::make_key_vault;
using account::testing::TestUser;
using fernhold::testing::read_file;
using fernhold::testing::write_file;

// Where the vault is: "folder" or "s3".
class EndToEnd : public ::testing::TestWithParam<std::string> {
 protected:
  EndToEnd() {
    fs::create_directories(desk_);
    fs::create_directories(laptop_);
  }

  void SetUp() override {
    if (GetParam() == "folder") {
      vault_ = make_key_vault(temp() / "vault");
      return;
    }
    if (!std::getenv("FERNHOLD_S3SERVER")) {
      GTEST_SKIP() << "runs under ctest with the S3 test server (app.end_to_end_s3)";
    }
    vault_ = make_key_vault(
        fernhold::testing::s3server_location(fernhold::testing::unique_prefix("end-to-end")),
        fernhold::testing::kS3ServerKeys);
  }

  ~EndToEnd() override {
    // Whatever failed, no engine outlives the test's folders.
    if (state_) {
      for (const RunnerThread& t : state_->runners.stop_all())
        t.wait();
    }
    if (HasFailure()) std::cerr << "the application log:\n" << read_file(diag::log_file());
  }

  fs::path temp() const { return home_.temp().path(); }

  // A second connection to a folder's state database, for looking at what
  // its engine wrote; none before the engine made it.
  std::optional<engine::State> state_of(const fs::path& folder) const {
    auto s = engine::State::open_existing(account::state_path(folder, user_.host));
    if (!s) return std::nullopt;
    return std::move(*s);
  }

  std::vector<status::FolderStatus> statuses() {
    const status::Host host{clock_, user_.host.env};
    return status::overview_of(state_->folders(), state_->runners, false, host).folders;
  }

  // Moves the engines' clock on a second at a time, every few milliseconds
  // of real time, until `done` holds: the settle and poll waits pass in
  // engine time while the engines' passes run in real time.
  template <class F>
  bool advancing(F done) {
    for (int i = 0; i < 3'000; ++i) {
      if (done()) return true;
      clock_->advance(1s);
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  // Polls `done` for up to a minute of real time, the clock standing still.
  template <class F>
  static bool eventually(F done) {
    for (int i = 0; i < 12'000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }

  static bool logged(std::string_view text) {
    return read_file(diag::log_file()).find(text) != std::string::npos;
  }

  testing::AppHome home_;
  TestUser user_{temp() / "user"};
  fs::path desk_ = temp() / "desk" / "code";
  fs::path laptop_ = temp() / "laptop" / "code";
  std::optional<KeyVault> vault_;
  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>();
  std::shared_ptr<AppState> state_;
};

TEST_P(EndToEnd, AFileWrittenInOneFolderReachesTheOtherAndStopAllEndsBoth) {
  // Two folders in the settings file, connected through the account layer
  // to one vault as two devices; a held key keeps Argon2 out of the test.
  Config settings;
  settings.folders = {{desk_, false}, {laptop_, false}};
  ASSERT_OK(settings.save_to(Config::file()));
  ASSERT_OK(account::connect_with(desk_, vault_->storage, account::Unlock::key(vault_->key.bytes()),
                                  "desk", user_.host));
  ASSERT_OK(account::connect_with(laptop_, vault_->storage,
                                  account::Unlock::key(vault_->key.bytes()), "laptop", user_.host));

  // What start-up does: read the settings and start each unpaused folder.
  EngineSetup setup;
  setup.host = user_.host;
  setup.clock = clock_;
  state_ = std::make_shared<AppState>(Config::load_from(Config::file()), engine_hooks(setup));
  ASSERT_EQ(state_->config.folders.size(), 2u);
  for (const FolderConfig& folder : state_->folders()) {
    if (!folder.paused) state_->runners.start(folder.path);
  }

  // Both engines are up and linked: their status reads synced.
  ASSERT_TRUE(eventually([&] {
    auto folders = statuses();
    return std::ranges::all_of(
        folders, [](const auto& f) { return f.state == status::FolderState::synced; });
  })) << "folders did not come up synced";
  for (const auto& f : statuses()) {
    EXPECT_EQ(f.vault, status::display_location(vault_->storage.location)) << f.path;
    EXPECT_FALSE(state_->runners.failure(f.path)) << *state_->runners.failure(f.path);
  }
  EXPECT_EQ(statuses()[0].device, "desk");
  EXPECT_EQ(statuses()[1].device, "laptop");

  const std::string text = "written on the desk\n";
  write_file(desk_ / "notes.txt", text);

  // The desk captures and uploads it once it has settled...
  ASSERT_TRUE(advancing([&] {
    auto s = state_of(desk_);
    if (!s) return false;
    auto row = s->get("notes.txt");
    return row && *row && (*row)->uploaded;
  })) << "the desk never uploaded notes.txt";
  const std::string desk_id = state_of(desk_)->meta("device_id").value().value();

  // ...and the laptop's engine finds the desk's version at its next poll.
  ASSERT_TRUE(advancing([&] {
    auto s = state_of(laptop_);
    if (!s) return false;
    auto versions = s->versions_of("notes.txt");
    return versions && std::ranges::any_of(*versions, [&](const engine::VersionRow& v) {
             return v.author == desk_id && v.size == text.size();
           });
  })) << "the laptop never received notes.txt";

  // The laptop's apply step writes it into its folder.
  ASSERT_TRUE(advancing([&] {
    std::error_code ec;
    return fs::is_regular_file(laptop_ / "notes.txt", ec) &&
           read_file(laptop_ / "notes.txt") == text;
  })) << "notes.txt never appeared in the laptop's folder";

  // A deletion goes the other way.
  fs::remove(laptop_ / "notes.txt");
  ASSERT_TRUE(advancing([&] {
    std::error_code ec;
    return !fs::exists(desk_ / "notes.txt", ec) && !ec;
  })) << "the laptop's deletion of notes.txt never reached the desk";

  // The engines' logged activities reach the application log, each just
  // after what it reports was recorded.
  EXPECT_TRUE(
      eventually([&] { return logged(fmt::format("[{}] uploaded commit", desk_.string())); }));
  EXPECT_TRUE(eventually(
      [&] { return logged(fmt::format("[{}] received 1 changes from desk", laptop_.string())); }));

  // Quitting: stop_all returns at once and both threads end within the
  // quit's grace period, each engine having written its final status.
  std::vector<RunnerThread> threads = state_->runners.stop_all();
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_FALSE(state_->runners.is_running(desk_));
  EXPECT_FALSE(state_->runners.is_running(laptop_));
  EXPECT_TRUE(wait_for_runners(
      [&] { return std::ranges::all_of(threads, [](const auto& t) { return t.finished(); }); },
      util::SystemClock::instance(), util::RealSleeper::instance()));
  for (const fs::path& folder : {desk_, laptop_}) {
    EXPECT_TRUE(logged(fmt::format("[{}] engine stopped\n", folder.string()))) << folder;
    auto s = state_of(folder);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status().value().at("heartbeat_ms"), "0") << folder;
  }
}

INSTANTIATE_TEST_SUITE_P(Vaults, EndToEnd, ::testing::Values("folder", "s3"),
                         [](const auto& vault) { return vault.param; });

}  // namespace
}  // namespace fernhold::app
