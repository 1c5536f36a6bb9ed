#include "engine/engine.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "engine/engine_testing.h"
#include "engine/stage.h"
#include "platform/inotify.h"
#include "store/vault_fixture.h"

namespace fernhold::engine {
namespace {

using namespace std::chrono_literals;
using testing::EngineTest;
using testing::eventually;

TEST(LoopWait, UntilTheNextWakeupButNeverLongerThanAQuarterSecond) {
  const Instant now = Instant(std::chrono::hours(5));
  struct Case {
    std::optional<Instant> wakeup;
    std::chrono::nanoseconds wait;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 250'000'000ns},
      {now + 30ms, 30ms},
      {now + 250ms, 250ms},
      {now + 251ms, 250ms},
      {now + 1h, 250ms},
      {now, 0ns},
      {now - 1s, 0ns},
  };
  for (const auto& c : cases)
    EXPECT_EQ(loop_wait(now, c.wakeup), c.wait);
}

class EngineOpen : public EngineTest {};

TEST_F(EngineOpen, AFolderThatIsNoDirectoryFailsAndTouchesNothing) {
  fernhold::testing::write_file(dir_ / "file", "x");
  for (const auto& root : {dir_ / "file", dir_ / "missing"}) {
    Config c = config();
    c.root = root;
    bool called = false;
    auto e = Engine::open(c, [&](const Activity&) { called = true; });
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().to_string(), root.string() + " is not a folder");
    EXPECT_TRUE(e.error().not_found());
    auto r = run(c, std::make_shared<util::StopSignal>(), nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), root.string() + " is not a folder");
    EXPECT_FALSE(called);
    EXPECT_FALSE(std::filesystem::exists(state_path_.parent_path()));
    EXPECT_EQ(watch_.starts(), 0);
  }
}

TEST_F(EngineOpen, AStateDatabaseThatCannotOpenFailsTheStart) {
  // A folder where the database file should be.
  std::filesystem::create_directories(state_path_);
  auto e = Engine::open(config(), nullptr);
  ASSERT_FALSE(e);
  EXPECT_FALSE(e.error().not_found());
  EXPECT_FALSE(e.error().to_string().empty());
}

TEST_F(EngineOpen, OneEngineAtATimeOnAStateDatabase) {
  std::optional<Engine> first(open());
  auto second = Engine::open(config(), nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(),
            "another Fernhold is syncing this folder: its state database is in use");
  first.reset();
  EXPECT_TRUE(Engine::open(config(), nullptr));
}

TEST_F(EngineOpen, StartsWithItsRecordAndEmptiesStaging) {
  const auto staging = state_path_.parent_path() / "staging";
  fernhold::testing::write_file(staging / "0123456789abcdef.stage", "left by a crash");
  std::filesystem::create_directories(staging / "sub");
  {
    State s = State::open(state_path_).value();
    FileVersion v;
    v.path = "q";
    v.hash = std::string(64, 'a');
    v.vv = {{"aaaa", 1}};
    ASSERT_TRUE(s.inbox_add("aaaa", v));
  }
  Engine e = open();
  EXPECT_EQ(e.root, root_);
  EXPECT_EQ(e.staging, staging);
  EXPECT_EQ(e.inbox_len, 1u);
  EXPECT_EQ(e.inbox_due, 0);
  EXPECT_EQ(e.author, "local");
  EXPECT_FALSE(e.vault);
  EXPECT_FALSE(e.writer);
  EXPECT_EQ(e.last_activity, clock_->steady());
  EXPECT_FALSE(std::filesystem::exists(staging / "0123456789abcdef.stage"));
  EXPECT_TRUE(std::filesystem::is_directory(staging / "sub"));
  EXPECT_EQ(e.abs(""), root_);
  EXPECT_EQ(e.abs("a/b"), root_ / "a/b");
  EXPECT_EQ(e.rel(root_ / "a/b"), "a/b");
  EXPECT_EQ(e.rel(dir_ / "elsewhere"), std::nullopt);
}

// A folder whose state database holds something of every kind the vault
// owns, and history that outlives the vault.
class VaultChange : public EngineTest {
 protected:
  void fill() {
    State s = State::open(state_path_).value();
    FileVersion v;
    v.path = "a.txt";
    v.hash = std::string(64, 'b');
    v.vv = {{"dev1", 1}};
    v.author = "dev1";
    ASSERT_TRUE(s.set_cursor("journal", "dev1", 7));
    ASSERT_TRUE(s.inbox_add("dev1", v));
    ASSERT_TRUE(s.set_gc_seen({{"pack1", 5}}));
    ASSERT_TRUE(s.put("a.txt", 1, 2, Hash{}, Origin{{{"local", 1}}, "local", 3, std::nullopt}));
    ASSERT_TRUE(s.version_seen(v, std::nullopt));
    ASSERT_TRUE(s.set_meta("versions_ready", "1"));
    ASSERT_TRUE(s.set_meta("device_id", "0123456789abcdef"));
  }
  std::vector<int64_t> counts() {
    std::vector<int64_t> out;
    for (const char* table : {"cursors", "inbox", "gc_seen", "files", "versions"})
      out.push_back(raw().number(fmt::format("SELECT COUNT(*) FROM {}", table)));
    return out;
  }
  std::optional<std::string> meta(const std::string& key) {
    auto rows = raw().rows("SELECT value FROM meta WHERE key = '" + key + "'");
    if (rows.empty()) return std::nullopt;
    return rows[0][0];
  }
  Config linked(const store::RepoPtr& repo) {
    Config c = config();
    c.upload = Upload{"0123456789abcdef", "here", repo};
    return c;
  }

  store::testing::TestVault vault_a_{"pass", 0x11};
  store::testing::TestVault vault_b_{"pass", 0x22};
};

TEST_F(VaultChange, AnotherVaultEmptiesWhatBelongedToTheOldOneAndKeepsHistory) {
  fill();
  const std::vector<int64_t> full = {1, 1, 1, 1, 1};
  ASSERT_EQ(counts(), full);

  // First connection: no vault was recorded.
  { Engine e = open(linked(vault_a_.repo)); }
  EXPECT_EQ(counts(), (std::vector<int64_t>{0, 0, 0, 0, 1}));
  EXPECT_EQ(meta("repo_id"), vault_a_.repo->repo_id());
  // The new vault's history must be read into the database again.
  EXPECT_EQ(meta("versions_ready"), std::nullopt);
  EXPECT_EQ(meta("device_id"), "0123456789abcdef");

  // The same vault again: nothing is forgotten.
  fill();
  ASSERT_EQ(counts(), (std::vector<int64_t>{1, 1, 1, 1, 1}));
  { Engine e = open(linked(vault_a_.repo)); }
  EXPECT_EQ(counts(), (std::vector<int64_t>{1, 1, 1, 1, 1}));
  EXPECT_EQ(meta("versions_ready"), "1");

  // Without a link nothing is compared.
  { Engine e = open(); }
  EXPECT_EQ(counts(), (std::vector<int64_t>{1, 1, 1, 1, 1}));

  // Another vault.
  { Engine e = open(linked(vault_b_.repo)); }
  EXPECT_EQ(counts(), (std::vector<int64_t>{0, 0, 0, 0, 1}));
  EXPECT_EQ(meta("repo_id"), vault_b_.repo->repo_id());
  EXPECT_EQ(meta("versions_ready"), std::nullopt);
}

class EngineStatus : public EngineTest {
 protected:
  // The heartbeat of each actual write, in order.
  std::vector<std::string> beats_;
  void pass(Engine& e) {
    const std::string before = status("heartbeat_ms");
    e.write_status(false);
    const std::string after = status("heartbeat_ms");
    if (after != before) beats_.push_back(after);
  }
};

TEST_F(EngineStatus, WritesTheSixKeys) {
  Engine e = open();
  e.settler.found("a", "", e.now());
  e.settler.found("b", "", e.now());
  for (const char* project : {"web", "api"})
    for (int i = 0; i < 20; ++i)
      e.settler.changed(fmt::format("{}/{}", project, i), project, e.now());
  e.inbox_len = 7;
  e.write_status(false);
  EXPECT_EQ(status("root"), root_.string());
  EXPECT_EQ(status("pending"), "42");
  EXPECT_EQ(status("upload_queue"), "0");
  EXPECT_EQ(status("inbox"), "7");
  EXPECT_EQ(status("hot"), "api\nweb");
  EXPECT_EQ(status("heartbeat_ms"), std::to_string(clock_->now_ms()));
}

TEST_F(EngineStatus, AtMostOneAttemptASecondAndAHeartbeatEveryFifteen) {
  Engine e = open();
  pass(e);
  ASSERT_EQ(beats_.size(), 1u);

  // 0.4 s later nothing is even computed: a change goes unwritten.
  clock_->advance(400ms);
  e.settler.found("x", "", e.now());
  pass(e);
  EXPECT_EQ(status("pending"), "0");

  // A change is written once a second has passed since the last attempt.
  clock_->advance(600ms);
  pass(e);
  EXPECT_EQ(status("pending"), "1");
  ASSERT_EQ(beats_.size(), 2u);

  // Unchanged for a minute, a pass every second: the same values again every
  // 15 s, each with a new heartbeat.
  beats_.clear();
  for (int i = 0; i < 60; ++i) {
    clock_->advance(1s);
    pass(e);
  }
  EXPECT_EQ(beats_.size(), 4u);
  for (size_t i = 1; i < beats_.size(); ++i)
    EXPECT_EQ(std::stoll(beats_[i]) - std::stoll(beats_[i - 1]), 15'000);

  // A change 1.5 s after the last write is written at once.
  clock_->advance(1500ms);
  (void)e.settler.poll(e.now(), 4096);
  pass(e);
  EXPECT_EQ(status("pending"), "0");
}

TEST_F(EngineStatus, TheFinalWriteGoesThroughAtOnceWithHeartbeatZero) {
  Engine e = open();
  e.write_status(false);
  clock_->advance(10ms);
  e.settler.found("x", "", e.now());
  e.write_status(true);
  EXPECT_EQ(status("heartbeat_ms"), "0");
  EXPECT_EQ(status("pending"), "1");
}

TEST_F(EngineStatus, ReportWritesTheRowBeforeTheCallback) {
  std::vector<std::string> rows_seen;
  auto e = Engine::open(config(), [&](const Activity&) {
    rows_seen.push_back(raw().value("SELECT kind || ' ' || detail FROM log ORDER BY id DESC"));
  });
  ASSERT_TRUE(e);
  e->report(Activity::Error{"a.txt", "sync: boom"});
  EXPECT_EQ(rows_seen, std::vector<std::string>{"error sync: boom"});
}

class EngineRun : public EngineTest {
 protected:
  ~EngineRun() override {
    // A test that failed half-way leaves the run going.
    if (thread_.joinable()) {
      stop_->stop();
      thread_.join();
    }
  }
  // Runs the engine on a thread of its own.
  void start() {
    thread_ = std::thread([this] { result_ = run(config(), stop_, activities_.callback()); });
  }
  util::Result<void> join() {
    thread_.join();
    return *result_;
  }

  std::shared_ptr<util::StopSignal> stop_ = std::make_shared<util::StopSignal>();
  std::thread thread_;
  std::optional<util::Result<void>> result_;
};

TEST_F(EngineRun, AStopAlreadyRaisedRunsTheStartAndThenTheStopSequence) {
  stop_->stop();
  auto r = run(config(), stop_, activities_.callback());
  EXPECT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(watch_.starts(), 1);
  EXPECT_FALSE(watch_.running());
  EXPECT_EQ(status("heartbeat_ms"), "0");
  EXPECT_EQ(status("root"), root_.string());
}

TEST_F(EngineRun, AWatcherThatCannotStartEndsTheRun) {
  watch_.fail_with(util::Error("no watches left"));
  auto r = run(config(), stop_, activities_.callback());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "no watches left");
  // Nothing of the loop ran.
  EXPECT_EQ(status("heartbeat_ms"), "(none)");
}

TEST_F(EngineRun, AWatcherThatEndsEndsTheRunAfterTheStopSequence) {
  start();
  ASSERT_TRUE(eventually([&] { return watch_.running(); }));
  watch_.send(Change::modified(root_ / "a.txt"));
  watch_.close();
  auto r = join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "the watcher stopped; is the folder still there?");
  EXPECT_EQ(status("heartbeat_ms"), "0");
  EXPECT_FALSE(watch_.running());
}

TEST_F(EngineRun, LoopsOverChangesUntilTheStopSignal) {
  start();
  ASSERT_TRUE(eventually([&] { return watch_.running(); }));
  for (int i = 0; i < 100; ++i) {
    write(fmt::format("f{}", i), "x");
    ASSERT_TRUE(watch_.send(Change::modified(root_ / fmt::format("f{}", i))));
  }
  // The changes become pending and are captured once they waited as new
  // files; the status shows it once a second has passed on the engine's
  // clock. The clock moves on only while the captures stand still: a pass
  // whose clock jumps by a second stops taking paths, and on a loaded
  // machine a jump every few milliseconds would leave one path to each pass.
  // A file the start-up scan met half-written is captured again once
  // whole: the files count, not the captures.
  size_t captured = 0;
  int still = 0;
  ASSERT_TRUE(eventually([&] {
    std::set<std::string> files;
    for (const std::string& line : activities_.matching("captured [f"))
      files.insert(line.substr(0, line.find(']')));
    const size_t now_captured = files.size();
    if (now_captured != captured) {
      captured = now_captured;
      still = 0;
    } else if (++still % 10 == 0) {
      clock_->advance(1s);
    }
    return captured == 100 && status("pending") == "0";
  })) << captured
      << " captured, status pending " << status("pending");
  EXPECT_NE(status("heartbeat_ms"), "0");
  // A stop ends the loop after at most one wait.
  stop_->stop();
  auto r = join();
  EXPECT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(status("heartbeat_ms"), "0");
  EXPECT_FALSE(watch_.running());
}

TEST(Stage, CleanDeletesFilesAndLeavesFolders) {
  fernhold::testing::TempDir dir;
  fernhold::testing::write_file(dir / "a.stage", "1");
  fernhold::testing::write_file(dir / "b", "2");
  std::filesystem::create_directories(dir / "sub");
  Stage::clean(dir.path());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "sub"));
  Stage::clean(dir / "missing");
}

// The engine with the Linux watcher on a real folder.
class EngineWatching : public EngineRun {
 protected:
  Config config() {
    Config c = EngineTest::config();
    c.watch = platform::start_watching;
    return c;
  }
  void start() {
    thread_ = std::thread([this] { result_ = run(config(), stop_, activities_.callback()); });
  }
};

TEST_F(EngineWatching, ADirectoryMovedInWithFilesHasEveryFileLookedAt) {
  write("old.txt", "o");
  start();
  ASSERT_TRUE(eventually([&] { return !activities_.matching("scanned [(root)]").empty(); }));
  fernhold::testing::write_file(dir_ / "outside/a.txt", "a");
  fernhold::testing::write_file(dir_ / "outside/b/c.txt", "c");
  fernhold::testing::write_file(dir_ / "outside/b/d/e.txt", "e");
  std::filesystem::rename(dir_ / "outside", root_ / "moved");
  // The watcher says only that the directory appeared; its rescan finds the
  // three files inside, which are captured once they waited as new files.
  ASSERT_TRUE(eventually(
      [&] { return !activities_.matching("scanned [moved] 3 files, 3 to check").empty(); }));
  ASSERT_TRUE(eventually([&] {
    clock_->advance(1s);
    return activities_.matching("captured [moved/").size() == 3;
  }));
  EXPECT_EQ(activities_.matching("captured [old.txt]").size(), 1u);
  stop_->stop();
  EXPECT_TRUE(join());
}

TEST_F(EngineWatching, RemovingTheFolderEndsTheRunWithTheWatcherMessage) {
  write("a/b.txt", "b");
  start();
  ASSERT_TRUE(eventually([&] { return !activities_.matching("scanned [(root)]").empty(); }));
  std::filesystem::remove_all(root_);
  auto r = join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "the watcher stopped; is the folder still there?");
  EXPECT_EQ(status("heartbeat_ms"), "0");
}

}  // namespace
}  // namespace fernhold::engine
