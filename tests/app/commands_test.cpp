/*
 * Checks that toggle_pause_all keeps three things in step: the folder list in memory, the running
 * engines and the settings file. The engines are replaced by hooks that only wait for their stop
 * signal, so runners start and stop for real while nothing is synced. The settings are read back
 * through saved, from disk rather than from the state.
 */
#include "app/native/commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app_home.h"
#include "testing/temp_dir.h"

namespace fernhold::app::commands {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Engines that run until told to stop.
RunnerHooks idle_hooks() {
  return {[](const fs::path&) -> util::Result<std::optional<VaultLink>> { return std::nullopt; },
          [](const fs::path&, std::optional<VaultLink>,
             const std::shared_ptr<util::StopSignal>& stop) -> util::Result<void> {
            while (!stop->wait_for(1ms)) {
            }
            return {};
          }};
}

template <class F>
bool eventually(F done) {
  // Gives up after 10,000 waits of 1 ms, so about ten seconds at the least; the last call of done
  // decides.
  for (int i = 0; i < 10'000 && !done(); ++i)
    std::this_thread::sleep_for(1ms);
  return done();
}

Config saved() {
  return Config::load_from(Config::file());
}

TEST(TogglePauseAll, PausesEveryFolderWhenOneRuns) {
  testing::AppHome home;
  const fs::path a = home.temp() / "a", b = home.temp() / "b";
  // A mixed start: a runs and b is paused. One unpaused folder is enough for the toggle to pause
  // both; the second toggle finds both paused and resumes them.
  AppState state(Config{{{a, false}, {b, true}}, {}, {}}, idle_hooks());
  state.runners.start(a);

  toggle_pause_all(state);
  EXPECT_EQ(state.config.folders, (std::vector<FolderConfig>{{a, true}, {b, true}}));
  EXPECT_FALSE(state.runners.is_running(a));
  EXPECT_FALSE(state.runners.is_running(b));
  EXPECT_EQ(saved(), state.config);

  toggle_pause_all(state);
  EXPECT_EQ(state.config.folders, (std::vector<FolderConfig>{{a, false}, {b, false}}));
  EXPECT_TRUE(
      eventually([&] { return state.runners.is_running(a) && state.runners.is_running(b); }));
  EXPECT_EQ(saved(), state.config);
  // The idle engines end only on a stop signal, so they are stopped and awaited before state goes
  // out of scope.
  for (auto& t : state.runners.stop_all())
    t.wait();
}

TEST(TogglePauseAll, WithoutFoldersOnlySaves) {
  testing::AppHome home;
  AppState state(Config{{}, false, {}}, idle_hooks());
  ASSERT_FALSE(fs::exists(Config::file()));
  toggle_pause_all(state);
  EXPECT_TRUE(state.config.folders.empty());
  EXPECT_EQ(saved(), state.config);
}

TEST(TogglePauseAll, AFailedSaveKeepsTheChangeInMemory) {
  testing::AppHome home;
  // A folder where the settings file should be: the save fails.
  fs::create_directories(Config::file());
  const fs::path a = home.temp() / "a";
  AppState state(Config{{{a, false}}, {}, {}}, idle_hooks());
  state.runners.start(a);
  toggle_pause_all(state);
  EXPECT_TRUE(state.config.folders.front().paused);
  EXPECT_FALSE(state.runners.is_running(a));
}

}  // namespace
}  // namespace fernhold::app::commands
