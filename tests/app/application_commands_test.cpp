/*
 * Runs the app's commands against an AppState and a temporary data home. A change to the settings
 * shows in up to three places: state.config in memory, the settings file, read back with saved(),
 * and the runners, so the tests check these against each other. Engines are replaced by
 * idle_hooks, the folders' databases are made up by StatusUser, and Opened records what would be
 * opened. Runner threads outlive the command that starts them, so tests that start any wait for
 * them at the end, by themselves or through the fixture's TearDown.
 */
#include "app/native/commands/application.h"
#include "app/native/commands/folders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/native/autostart.h"
#include "app/native/version.h"
#include "app_home.h"
#include "engine/state/testing.h"
#include "eventually.h"
#include "folder_db.h"
#include "opened.h"
#include "testing/temp_dir.h"

namespace fernhold::app::commands {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Engines that run until told to stop.
RunnerHooks idle_hooks() {
  // The first hook finds no vault link for any folder, and the second stands for the engine's run,
  // which gets that empty link and the stop signal.
  return {[](const fs::path&) -> util::Result<std::optional<VaultLink>> { return std::nullopt; },
          [](const fs::path&, std::optional<VaultLink>,
             const std::shared_ptr<util::StopSignal>& stop) -> util::Result<void> {
            // wait_for returns true once a stop is asked for, which ends the loop; until then each
            // round waits a millisecond, so the thread doesn't spin.
            while (!stop->wait_for(1ms)) {
            }
            return {};
          }};
}

// Reads the settings from disk each time, so comparing the result with state.config shows what was
// really written.
Config saved() {
  return Config::load_from(Config::file());
}

// Waits until every runner thread has ended, also those stopped without
// waiting: a new runner for a folder waits for its predecessor first.
void end_runners(AppState& state) {
  // Starting a runner for each folder, paused or not, is what makes the waits below enough: the
  // new runner can't end before the one it follows, even if nobody kept a handle to that one.
  for (const FolderConfig& f : state.config.folders)
    state.runners.start(f.path);
  for (auto& t : state.runners.stop_all())
    t.wait();
}

TEST(TogglePauseAll, PausesEveryFolderWhenOneRuns) {
  testing::AppHome home;
  const fs::path a = home.temp() / "a", b = home.temp() / "b";
  AppState state(Config{{{a, false}, {b, true}}, {}, {}}, idle_hooks());
  state.runners.start(a);

  toggle_pause_all(state);
  // One unpaused folder is enough for the toggle to pause them all; b was paused already and stays
  // so.
  EXPECT_EQ(state.config.folders, (std::vector<FolderConfig>{{a, true}, {b, true}}));
  EXPECT_FALSE(state.runners.is_running(a));
  EXPECT_FALSE(state.runners.is_running(b));
  EXPECT_EQ(saved(), state.config);

  toggle_pause_all(state);
  // With all folders paused the toggle resumes them all, b included, though it was paused before
  // the first toggle. The earlier mix is not remembered.
  EXPECT_EQ(state.config.folders, (std::vector<FolderConfig>{{a, false}, {b, false}}));
  // Runners come up on their own threads, and the one for a may first wait for its predecessor, so
  // this polls instead of checking once.
  EXPECT_TRUE(
      eventually([&] { return state.runners.is_running(a) && state.runners.is_running(b); }));
  EXPECT_EQ(saved(), state.config);
  for (auto& t : state.runners.stop_all())
    t.wait();
}

TEST(TogglePauseAll, WithoutFoldersOnlySaves) {
  testing::AppHome home;
  AppState state(Config{{}, false, {}}, idle_hooks());
  // Without this check a file left from before could make the comparison below pass with no save
  // at all.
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
  // The runner stops although the pause couldn't be saved. set_paused behaves differently: there a
  // failed save leaves the runner going.
  EXPECT_FALSE(state.runners.is_running(a));
  end_runners(state);
}

// A data home, made-up folders' databases and the shared state over them.
class Commands : public ::testing::Test {
 protected:
  // home_ comes first because it points FERNHOLD_HOME into the temporary folder, and the paths
  // below are built from it. state_ is declared last and so destroyed first, while the folders and
  // databases still exist.
  testing::AppHome home_;
  testing::StatusUser user_;
  const fs::path a_ = home_.temp() / "a";
  const fs::path b_ = home_.temp() / "b";
  // a_ is unpaused and b_ paused, but no runner is started here. A test that needs a_ running
  // starts it.
  AppState state_{Config{{{a_, false}, {b_, true}}, {}, {}}, idle_hooks()};

  // Runs before the members are destroyed, so no runner thread is left to use state_ or the
  // temporary folder after they are gone.
  void TearDown() override { end_runners(state_); }

  // Success becomes a text as well, so a command that wrongly succeeds fails the comparison with a
  // readable message and error() is not called on a good result.
  std::string error_of(const util::Result<void>& r) {
    return r ? std::string("(none)") : r.error().to_string();
  }
};

TEST_F(Commands, OverviewHasFullDetailAndTheQuickOneNot) {
  user_.set_status(a_, {{"vault_stored_bytes", "5"}});
  status::Overview full = overview(state_, user_.host);
  ASSERT_EQ(full.folders.size(), 2u);
  EXPECT_EQ(full.folders[0].vault_stored_bytes, 5u);
  EXPECT_EQ(full.folders[1].state, status::FolderState::paused);
  status::Overview quick = quick_overview(state_, user_.host);
  ASSERT_EQ(quick.folders.size(), 2u);
  // The stored size is in the database, as the full overview shows, but the quick one leaves it
  // empty.
  EXPECT_EQ(quick.folders[0].vault_stored_bytes, std::nullopt);
  // No runner: the unpaused folder's engine stopped.
  EXPECT_EQ(quick.folders[0].state, status::FolderState::error);
  // The overall state takes the error of one folder; the other being paused doesn't hide it.
  EXPECT_EQ(quick.state, status::FolderState::error);
}

TEST_F(Commands, AnUpdateWaitsUntilEveryFolderIsSyncedOrPaused) {
  using enum status::FolderState;
  for (auto [state, settled] :
       {std::pair{synced, true}, std::pair{paused, true}, std::pair{syncing, false},
        std::pair{starting, false}, std::pair{error, false}}) {
    // The overview has no folders, just an overall state, so this shows that all_settled goes by
    // that state alone. Paused counts as settled because nothing is under way, while an error does
    // not.
    EXPECT_EQ(all_settled(status::Overview{{}, state}), settled) << status::text(state);
  }
  // A folder whose runner is alive but whose engine has not reported yet is
  // starting; once it reports fresh and idle, and the other is paused, all
  // is settled.
  state_.runners.start(a_);
  ASSERT_TRUE(eventually([&] { return state_.runners.is_running(a_); }));
  EXPECT_FALSE(all_settled(quick_overview(state_, user_.host)));
  // A heartbeat one second before the tests' fixed time is recent enough to count as fresh.
  user_.set_status(a_, {{"heartbeat_ms", std::to_string(testing::kNow - 1000)}});
  EXPECT_TRUE(all_settled(quick_overview(state_, user_.host)));
}

TEST_F(Commands, ActivityIsCappedAt500) {
  (void)user_.open(a_);
  // Opening the database above created its log table, which this raw insert relies on. It adds 600
  // rows with times 1 to 600, more than the cap lets through, in one statement.
  engine::testing::RawDb(user_.db_of(a_))
      .exec(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
          "INSERT INTO log (at_ms, kind, path, detail) SELECT i, 'captured', 'f' || i, '' FROM n");
  // The paused folder's activity counts too.
  user_.log_at(b_, 1000, "applied", "x", "from laptop");
  const auto many = activity(state_, 10'000, user_.host);
  ASSERT_EQ(many.size(), 500u);
  EXPECT_EQ(many.front().folder, "b");
  EXPECT_EQ(many.front().at_ms, 1000);
  // The newest entry is the one from b at 1000, which leaves 499 places for a: its rows from 600
  // down to 102.
  EXPECT_EQ(many.back().at_ms, 102);
  EXPECT_EQ(activity(state_, 3, user_.host).size(), 3u);
  EXPECT_TRUE(activity(state_, 0, user_.host).empty());
}

TEST_F(Commands, AppInfoNamesTheDataHomeAndCountsCrashes) {
  fs::create_directories(home_.logs());
  // The log file is there to be left out: of the three files just the two crash reports may be
  // counted.
  for (const char* name : {"crash 1.txt", "crash 2.txt", "fernhold.log"})
    std::ofstream(home_.logs() / name) << "x";
  EXPECT_EQ(app_info(),
            (AppInfo{std::string(version()), home_.home().string(), home_.logs().string(), 2}));
  EXPECT_EQ(to_json(AppInfo{"1.2.3", "/d", "/d/logs", 2}),
            R"({"version":"1.2.3","dataDir":"/d","logsDir":"/d/logs","crashes":2})");
}

TEST_F(Commands, SaveDiagnosticsReplacesTheFileWholeOrNotAtAll) {
  const fs::path out = home_.temp() / "report.txt";
  std::ofstream(out) << "an older report that is much longer than nothing";
  // Counts what lies beside the report, so a temporary file that wasn't moved or removed would
  // raise the number.
  auto entries = [&] {
    return std::distance(fs::directory_iterator(home_.temp().path()), fs::directory_iterator());
  };
  const auto before = entries();
  ASSERT_TRUE(save_diagnostics(state_, out, user_.host));
  const std::string text = fernhold::testing::read_file(out);
  EXPECT_TRUE(text.starts_with("Fernhold diagnostics, ")) << text;
  EXPECT_NE(text.find("== Folder " + a_.string() + "\n"), std::string::npos) << text;
  EXPECT_EQ(entries(), before);  // no temporary file left beside it

  // The folder for the report doesn't exist. The save must fail and must not create it.
  const fs::path nowhere = home_.temp() / "missing" / "report.txt";
  EXPECT_EQ(error_of(save_diagnostics(state_, nowhere, user_.host)),
            "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(nowhere.parent_path()));
}

TEST_F(Commands, OpensTheLogsAndTheContactPageOnly) {
  testing::Opened opened;
  ASSERT_FALSE(fs::exists(home_.logs()));
  ASSERT_TRUE(open_logs());
  EXPECT_TRUE(fs::is_directory(home_.logs()));
  ASSERT_TRUE(open_site("contact.html"));
  // Page names are matched exactly: a different case, a trailing space or a path in front is
  // refused.
  for (const char* page : {"Contact.html", "contact.html ", "../contact.html", ""}) {
    EXPECT_EQ(error_of(open_site(page)), fmt::format("{} isn't a Fernhold page", page));
  }
  // Exactly two targets are recorded, so none of the refused pages reached the opener. The logs
  // folder, absent at the start, was created before it was opened.
  EXPECT_EQ(testing::Opened::targets(),
            (std::vector<std::string>{home_.logs().string(), "https://fernhold.app/contact.html"}));
}

TEST_F(Commands, OpensAndRevealsOnlyWhatLiesInsideASyncedFolder) {
  testing::Opened opened;
  const fs::path outside = home_.temp() / "outside";
  fs::create_directories(a_);
  fs::create_directories(b_);
  fs::create_directories(outside / "deeper");
  for (const fs::path& file : {a_ / "notes.txt", a_ / "y", b_ / "x", outside / "y"})
    std::ofstream(file) << "x";
  // A link inside the folder that leads out of it.
  fs::create_directory_symlink(outside / "deeper", a_ / "out");
  const std::string refused = "only files in synced folders can be opened";
  // Paths are resolved by name before they are compared, so a/../outside/y is outside/y and
  // refused, while a/sub/../y is a/y although sub doesn't exist. The comparison goes by whole
  // components: ab begins with the same letters as a but is another folder.
  struct Case {
    fs::path path;
    std::string opened_or_error;
  } cases[] = {
      {a_ / "notes.txt", (a_ / "notes.txt").string()},
      {a_, a_.string()},
      {b_ / "x", (b_ / "x").string()},  // paused folders count
      {a_ / "sub" / ".." / "y", (a_ / "y").string()},
      // By name this is a/y; through the link it would be outside/y.
      {a_ / "out" / ".." / "y", (a_ / "y").string()},
      {a_ / ".." / "outside" / "y", refused},
      {a_ / ".." / ".." / home_.temp().path().filename() / "outside" / "y", refused},
      {home_.temp() / "ab", refused},
      {outside, refused},
      // The opener would be handed a's parent: its argument ends at the NUL.
      {a_.string() + std::string("/..\0x", 5), refused},
      {"", "cannot make an empty path absolute"},
  };
  for (const Case& c : cases) {
    // An expected path is absolute and starts with a slash, which none of the error texts does, so
    // one column can serve for both.
    const bool ok = c.opened_or_error.starts_with("/");
    // The list of targets is shared by all calls, so it is cleared before each one; at(0) then
    // belongs to the call just made.
    testing::Opened::targets().clear();
    auto r = open_path(state_, c.path);
    EXPECT_EQ(r ? testing::Opened::targets().at(0) : r.error().to_string(), c.opened_or_error)
        << c.path;
    testing::Opened::targets().clear();
    r = reveal_path(state_, c.path);
    EXPECT_EQ(r ? testing::Opened::targets().at(0) : r.error().to_string(),
              ok ? "reveal " + c.opened_or_error : c.opened_or_error)
        << c.path;
    if (!ok) {
      // The error alone isn't enough: a refused path must not have been handed to the opener
      // either.
      EXPECT_TRUE(testing::Opened::targets().empty()) << c.path;
    }
  }
  // Only what is there can be shown.
  testing::Opened::targets().clear();
  EXPECT_EQ(reveal_path(state_, a_ / "gone").error().to_string(),
            "No such file or directory (os error 2)");
  EXPECT_TRUE(testing::Opened::targets().empty());
}

TEST_F(Commands, AutostartReadsTheEntryAsItWouldBeWritten) {
  const fs::path exe = home_.temp() / "Fernhold" / "bin" / "fernhold";
  const fs::path file = home_.temp() / "config" / "autostart" / "app.fernhold.desktop.desktop";
  // The first flag says whether the path of an installed program is known, the second whether the
  // entry is the one that would be written for that program.
  EXPECT_EQ(autostart(std::nullopt, file), (Autostart{false, false}));
  EXPECT_EQ(autostart(exe, std::nullopt), (Autostart{true, false}));
  EXPECT_EQ(autostart(exe, file), (Autostart{true, false}));
  fs::create_directories(file.parent_path());
  std::ofstream(file) << autostart::imp::agent(home_.temp() / "elsewhere" / "bin" / "fernhold");
  // An entry exists but starts a program in another folder, so it doesn't count as enabled for
  // this one.
  EXPECT_EQ(autostart(exe, file), (Autostart{true, false}));
  std::ofstream(file) << autostart::imp::agent(exe);
  EXPECT_EQ(autostart(exe, file), (Autostart{true, true}));
  EXPECT_EQ(to_json(Autostart{true, false}), R"({"installed":true,"enabled":false})");
}

TEST_F(Commands, SetAutostartChangesTheEntryThenTheSettings) {
  const fs::path exe = home_.temp() / "Fernhold" / "bin" / "fernhold";
  const fs::path file = home_.temp() / "config" / "autostart" / "app.fernhold.desktop.desktop";
  // The autostart folder isn't there yet, so writing the entry has to create it.
  ASSERT_TRUE(set_autostart(state_, true, exe, file));
  EXPECT_EQ(autostart(exe, file), (Autostart{true, true}));
  EXPECT_EQ(saved().start_at_login, true);
  ASSERT_TRUE(set_autostart(state_, false, exe, file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(saved().start_at_login, false);

  // The entry cannot be written (a file where its folder should be): the
  // settings stay as they were.
  const fs::path blocked = home_.temp() / "blocked" / "autostart" / "entry.desktop";
  std::ofstream(home_.temp() / "blocked") << "";
  auto r = set_autostart(state_, true, exe, blocked);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Not a directory")) << r.error().to_string();
  // The entry is changed before the settings, so when that fails, neither memory nor file claims a
  // login start that wasn't set up.
  EXPECT_EQ(state_.config.start_at_login, false);
  EXPECT_EQ(saved().start_at_login, false);

  // A program that is not installed changes no entry but keeps the choice.
  ASSERT_TRUE(set_autostart(state_, true, std::nullopt, file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(saved().start_at_login, true);
}

TEST_F(Commands, UpdateCommandsWithoutAnUpdater) {
  // With no updater the status still has its full shape, and auto reads true because the setting
  // has not been chosen yet.
  EXPECT_EQ(to_json(update_status(state_)),
            R"({"canUpdate":false,"whyNot":null,"current":"","checkedMs":null,"checking":false,)"
            R"("available":null,"notes":"","ready":false,"error":null,"auto":true})");
  EXPECT_EQ(error_of(update_install(state_)), "no update is ready");
  // The choice can be made and saved without an updater, and update_status follows it.
  ASSERT_TRUE(set_auto_update(state_, false));
  EXPECT_EQ(saved().auto_update, false);
  EXPECT_FALSE(update_status(state_).auto_update);
}

TEST_F(Commands, AFailedSaveKeepsTheChoiceInMemory) {
  std::ofstream(home_.home()) << "";  // a file where the data home should be
  const std::string cannot_save =
      fmt::format("couldn't save the settings to \"{}\": Not a directory", Config::file().string());
  EXPECT_EQ(error_of(set_auto_update(state_, false)), cannot_save);
  EXPECT_EQ(state_.config.auto_update, false);
  // A pause that cannot be saved leaves the runner alone.
  state_.runners.start(a_);
  EXPECT_EQ(error_of(set_paused(state_, a_, true)), cannot_save);
  // The order is flag, save, runner: the flag is already changed when the save fails, and the
  // runner is not reached.
  EXPECT_TRUE(state_.config.folders[0].paused);
  EXPECT_TRUE(state_.runners.is_running(a_));
}

TEST_F(Commands, SetPausedStopsOrStartsTheSameFolder) {
  // Named another way, the folder is found and kept under its stored path.
  ASSERT_TRUE(set_paused(state_, b_.string() + "/", false));
  EXPECT_EQ(saved().folders, (std::vector<FolderConfig>{{a_, false}, {b_, false}}));
  EXPECT_TRUE(eventually([&] { return state_.runners.is_running(b_); }));
  // x doesn't exist; the path is resolved by name, so it still means b.
  ASSERT_TRUE(set_paused(state_, b_ / "x" / "..", true));
  EXPECT_EQ(saved().folders, (std::vector<FolderConfig>{{a_, false}, {b_, true}}));
  EXPECT_FALSE(state_.runners.is_running(b_));
  // Setting the flag it already has saves again.
  fs::remove(Config::file());
  ASSERT_TRUE(set_paused(state_, b_, true));
  EXPECT_TRUE(fs::exists(Config::file()));

  fs::remove(Config::file());
  // A path inside a synced folder is not itself a synced folder. Both refused calls must return
  // before saving, which the missing file shows.
  EXPECT_EQ(error_of(set_paused(state_, b_ / "x", true)), "not a synced folder");
  EXPECT_EQ(error_of(set_paused(state_, "", true)), "not a synced folder");
  EXPECT_FALSE(fs::exists(Config::file()));
}

}  // namespace
}  // namespace fernhold::app::commands
