// Whole engines on one vault: uploads that wait out a vault that cannot be
// reached, a stop in the middle of an upload, and two computers that see
// each other's files and git heads.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <thread>

#include "engine/engine.h"
#include "engine/git/testing.h"
#include "engine/vault_testing.h"
#include "store/chunk.h"
#include "util/random.h"

namespace fernhold::engine {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::kHere;
using testing::kThere;

// One engine running on a thread of its own.
class Running {
 public:
  Running(Config config, OnActivity on_activity) {
    thread_ = std::thread([this, c = std::move(config), cb = std::move(on_activity)]() mutable {
      result_ = run(std::move(c), stop_, std::move(cb));
      if (!*result_)
        std::fprintf(stderr, "  the run ended: %s\n", result_->error().to_string().c_str());
      done_.stop();
    });
  }
  // An engine that does not end is a failure of the test, not a hang.
  ~Running() {
    stop_->stop();
    if (!thread_.joinable()) return;
    if (!done_.wait_for(60s)) {
      std::fputs("the engine did not stop within a minute\n", stderr);
      std::abort();
    }
    thread_.join();
  }
  void raise_stop() { stop_->stop(); }
  // Raises the stop signal; whether the run ended within `limit` (real
  // time), and then its result.
  bool stop_within(std::chrono::milliseconds limit) {
    stop_->stop();
    const bool ended = done_.wait_for(limit);
    if (ended) thread_.join();
    return ended;
  }
  const util::Result<void>& result() const { return *result_; }

 private:
  std::shared_ptr<util::StopSignal> stop_ = std::make_shared<util::StopSignal>();
  util::StopSignal done_;
  std::optional<util::Result<void>> result_;
  std::thread thread_;
};

// Opens the gate when the test ends, also when it fails: an engine waiting
// on a closed gate could not stop.
struct OpenAtEnd {
  testing::Gate& gate;
  ~OpenAtEnd() { gate.open(); }
};

// Content of more packs than the writer's queue holds besides the job the
// upload thread has, so that its hand-over waits for the upload thread: three
// packs fill even when each of the first two overshoots the 16 MiB target
// by a chunk of the largest size.
constexpr size_t kBeyondTheQueue = 3 * (size_t{16} << 20) + 2 * store::chunk::kMaxSize + (1 << 20);

class Sync : public testing::VaultEngineTest {
 protected:
  Sync() {
    // No vault cleanup within the hours these tests cover.
    State s = State::open(state_path_).value();
    (void)s.set_meta("gc_last_ms", std::to_string(clock_->now_ms()));
  }

  // What the engine reported, to tell why a test failed.
  void TearDown() override {
    if (HasFailure()) {
      for (const std::string& a : activities_.matching(""))
        std::fprintf(stderr, "  %s\n", a.c_str());
    }
  }

  // Moves the engines' clock on by `total` in steps of a second, letting
  // their loops run in between.
  void spend(std::chrono::seconds total) {
    for (auto t = 0s; t < total; t += 1s) {
      clock_->advance(1s);
      std::this_thread::sleep_for(1ms);
    }
  }
  // Moves the clock on a second at a time until `done` holds.
  template <class F>
  bool after_a_while(F done) {
    return eventually([&] {
      clock_->advance(1s);
      return done();
    });
  }
  // A new file as the watcher reports it.
  void create(const std::string& rel, std::string_view content) {
    write(rel, content);
    watch_.send(Change::appeared(root_ / rel));
  }
  void create_random(const std::string& rel, size_t size) {
    std::string content(size, '\0');
    util::random_bytes(std::span(reinterpret_cast<uint8_t*>(content.data()), content.size()));
    create(rel, content);
  }

  int64_t not_uploaded() { return raw().number("SELECT COUNT(*) FROM files WHERE uploaded = 0"); }
  int64_t files() { return raw().number("SELECT COUNT(*) FROM files"); }
  bool heartbeat_fresh() {
    const std::string beat = status("heartbeat_ms");
    return beat != "(none)" && std::stoll(beat) >= clock_->now_ms() - 15'000;
  }
  // A write of another connection, which gives up after a second when the
  // engine holds the write lock.
  bool another_connection_writes() {
    try {
      raw().exec("PRAGMA busy_timeout = 1000");
      raw().exec(
          "BEGIN IMMEDIATE; INSERT OR REPLACE INTO meta (key, value) VALUES ('probe', '1');"
          " COMMIT");
      return true;
    } catch (const std::exception&) {
      raw().exec("ROLLBACK");
      return false;
    }
  }
  // How often each version (path and vector) of this device is in the
  // vault's journal.
  std::map<std::string, int> uploads() {
    std::map<std::string, int> out;
    for (const auto& segment : journal_of(kHere))
      for (const FileVersion& f : segment.files)
        ++out[fmt::format("{} {}", f.path, vv_json(f.vv))];
    return out;
  }
  // Puts of keys matching `pattern` wait at `gate`.
  void hold_puts(testing::Gate& gate, std::string pattern = "*") {
    faults_->before({.op = "put", .pattern = std::move(pattern), .times = 0},
                    [&gate](const store::testing::Call&) { gate.pass(); });
  }
  // Files keep coming for half an hour while the vault cannot be reached:
  // the loop keeps its heartbeat fresh and lets other connections write.
  void files_keep_coming(int from, int to) {
    for (int i = from; i < to; ++i) {
      create(fmt::format("f{}.txt", i), fmt::format("content {}", i));
      spend(180s);
      ASSERT_TRUE(eventually([&] { return heartbeat_fresh(); })) << i;
      ASSERT_TRUE(another_connection_writes()) << i;
    }
  }
  // Runs the engine until all `n` files are uploaded.
  void run_until_uploaded(const Config& c, int64_t n) {
    Running running(c, activities_.callback());
    ASSERT_TRUE(after_a_while([&] { return files() == n && not_uploaded() == 0; }));
    ASSERT_TRUE(running.stop_within(10s));
    EXPECT_TRUE(running.result());
  }
  // Every row's version is in the journal, once.
  void expect_each_version_stored_once() {
    const auto stored = uploads();
    EXPECT_EQ(stored, rows());
    for (const auto& [version, n] : stored)
      EXPECT_EQ(n, 1) << version;
  }
  // The version each files row holds, as `uploads` names it.
  std::map<std::string, int> rows() {
    std::map<std::string, int> out;
    for (auto& row : raw().rows("SELECT path, vv FROM files"))
      out[row[0] + " " + row[1]] = 1;
    return out;
  }
};

// The offline cases share this course: files keep coming while the vault
// cannot be reached for half an hour, the loop keeps its heartbeat and lets
// other connections write; once the vault is back, every version is stored
// exactly once.
TEST_F(Sync, WhileTheVaultFailsEveryCallTheLoopGoesOnAndStopsAtOnce) {
  write("before.txt", "b");
  Config c = linked();
  c.finish_wait = 200ms;
  auto running = std::make_unique<Running>(c, activities_.callback());
  ASSERT_TRUE(after_a_while([&] { return files() == 1 && not_uploaded() == 0; }));

  faults_->fail({.op = {}, .times = 0});
  create("f0.txt", "content 0");
  ASSERT_TRUE(after_a_while([&] { return !activities_.matching("upload-retry").empty(); }));
  // The upload thread retries the first job and its queue has room, but not
  // for this file's packs: it waits for the vault instead of the loop.
  create_random("big.bin", kBeyondTheQueue);
  files_keep_coming(1, 10);
  if (HasFatalFailure()) return;
  // Every small file was captured and handed over: with the writer's queue
  // full, they wait in its open pack.
  ASSERT_TRUE(after_a_while([&] { return files() == 11; })) << files();
  EXPECT_EQ(not_uploaded(), 10);
  EXPECT_FALSE(activities_.matching("upload-retry").empty());
  EXPECT_FALSE(activities_.matching("error [] sync: storage: injected fault").empty());

  // The writer never reached the vault; the stop does not wait for it.
  ASSERT_TRUE(running->stop_within(10s));
  EXPECT_TRUE(running->result());
  EXPECT_EQ(status("heartbeat_ms"), "0");

  // Started again while the vault still fails: the writer cannot start,
  // and the run ends at once for its runner to try again later.
  running = std::make_unique<Running>(c, activities_.callback());
  ASSERT_TRUE(running->stop_within(10s));
  ASSERT_FALSE(running->result());
  EXPECT_EQ(running->result().error().to_string(), "storage: injected fault");

  // The vault is back.
  faults_->clear();
  run_until_uploaded(c, 12);
  expect_each_version_stored_once();
}

TEST_F(Sync, WhileTheVaultHangsTheLoopGoesOnAndUploadsOnceItAnswers) {
  write("before.txt", "b");
  testing::Gate gate;
  hold_puts(gate);
  Config c = linked();
  auto running = std::make_unique<Running>(c, activities_.callback());
  OpenAtEnd opens{gate};
  ASSERT_TRUE(after_a_while([&] { return files() == 1 && not_uploaded() == 0; }));

  gate.close();
  files_keep_coming(0, 10);
  if (HasFatalFailure()) return;
  EXPECT_GT(gate.held(), 0u);
  EXPECT_GT(not_uploaded(), 0);

  gate.open();
  ASSERT_TRUE(after_a_while([&] { return files() == 11 && not_uploaded() == 0; }));
  ASSERT_TRUE(running->stop_within(10s));
  EXPECT_TRUE(running->result());
  expect_each_version_stored_once();
}

TEST_F(Sync, AStopEndsAHandOverThatWaitsForAVaultThatStoppedAnswering) {
  write("before.txt", "b");
  testing::Gate gate;
  // Only the upload thread stores packs.
  hold_puts(gate, "packs/*");
  std::atomic<bool> reading_big = false;
  Config c = linked();
  // Long enough for the job under way to be confirmed once the vault
  // answers again, however slow the machine (a sanitizer build on a busy
  // one took more than 5 s): otherwise it is sent again at the next start.
  // The stop ends as soon as the job is confirmed.
  c.finish_wait = 30s;
  c.read_file = [&](const std::filesystem::path& p, gentle::Sink& sink) {
    if (p.filename() == "big.bin") reading_big = true;
    return gentle::read(p, sink);
  };
  auto running = std::make_unique<Running>(c, activities_.callback());
  OpenAtEnd opens{gate};
  ASSERT_TRUE(after_a_while([&] { return files() == 1 && not_uploaded() == 0; }));

  // The vault stops answering while the upload thread is idle: no attempt
  // has failed yet, so the big file's hand-over begins and waits.
  gate.close();
  create("small.txt", "s");
  ASSERT_TRUE(after_a_while([&] { return gate.held() > 0; }));
  create_random("big.bin", kBeyondTheQueue);
  ASSERT_TRUE(after_a_while([&] { return reading_big.load(); }));

  running->raise_stop();
  ASSERT_TRUE(
      eventually([&] { return !activities_.matching("error [big.bin] upload: ").empty(); }));
  // The job under way ends when the vault answers.
  gate.open();
  ASSERT_TRUE(running->stop_within(40s));
  EXPECT_TRUE(running->result());

  run_until_uploaded(c, 3);
  expect_each_version_stored_once();
}

TEST_F(Sync, AStopInTheMiddleOfAnUploadIsSentAgainAtTheNextStart) {
  write("a.txt", "a");
  write("b/c.txt", "c");
  write("gone.txt", "g");
  Config c = linked();
  c.finish_wait = 0ms;
  {
    auto running = std::make_unique<Running>(c, activities_.callback());
    ASSERT_TRUE(after_a_while([&] { return files() == 3 && not_uploaded() == 0; }));
    // The vault stops taking anything; one file changes, one goes.
    faults_->fail({.op = "put", .times = 0});
    write("a.txt", "a, edited");
    watch_.send(Change::modified(root_ / "a.txt"));
    std::filesystem::remove(root_ / "gone.txt");
    watch_.send(Change::gone(root_ / "gone.txt"));
    ASSERT_TRUE(after_a_while(
        [&] { return !activities_.matching("upload-retry").empty() && not_uploaded() == 2; }));
    ASSERT_TRUE(running->stop_within(10s));
  }
  EXPECT_EQ(not_uploaded(), 2);

  faults_->clear();
  run_until_uploaded(c, 3);
  const auto stored = uploads();
  EXPECT_EQ(stored.size(), 5u);  // three files, an edit, a deletion
  for (const auto& [version, n] : stored)
    EXPECT_EQ(n, 1) << version;
  // The second run sent the edit and the deletion again, together.
  const auto journal = journal_of(kHere);
  std::vector<std::string> last;
  for (const FileVersion& f : journal.back().files)
    last.push_back(f.path + (f.deleted ? " deleted" : ""));
  std::sort(last.begin(), last.end());
  EXPECT_EQ(last, (std::vector<std::string>{"a.txt", "gone.txt deleted"}));
}

TEST_F(Sync, TwoComputersOnOneVaultSeeEachOthersFilesAndGitHeads) {
  (void)testing::kGitEnvironment;
  std::filesystem::create_directories(root_ / "proj");
  testing::sh_git(root_ / "proj", "init -q -b main");
  write("proj/x.txt", "x");
  const std::string first = testing::commit_all(root_ / "proj", "first");
  write("notes.txt", "notes");

  // The other computer polls when the test says so, and applies nothing.
  testing::Activities activities_b;
  Engine b = start_other(activities_b);
  testing::RawDb raw_b(other_state_of(kThere));

  Running a(linked(), activities_.callback());

  auto inbox_b = [&] {
    std::map<std::string, std::string> out;
    for (auto& row : raw_b.rows("SELECT device, version FROM inbox")) {
      auto v = store::FileVersion::from_json(row[1]).value();
      out[v.path] = row[0] + " " + vv_json(v.vv);
    }
    return out;
  };
  ASSERT_TRUE(after_a_while([&] {
    b.poll_now();
    return inbox_b().size() == 2;
  }));
  ASSERT_EQ(files(), 2);
  for (auto& row : raw().rows("SELECT path, vv FROM files")) {
    EXPECT_EQ(inbox_b()[row[0]], fmt::format("{} {}", kHere, row[1])) << row[0];
    EXPECT_EQ(raw_b.number(fmt::format(
                  "SELECT COUNT(*) FROM versions WHERE path = '{}' AND vv = '{}' AND author = '{}'",
                  row[0], row[1], kHere)),
              1)
        << row[0];
  }
  auto heads_b = [&] { return raw_b.rows("SELECT device, repo, branch, head FROM repos_there"); };
  ASSERT_TRUE(after_a_while([&] {
    b.poll_now();
    return !heads_b().empty();
  }));
  EXPECT_EQ(heads_b(),
            (std::vector<std::vector<std::string>>{{std::string(kHere), "proj", "main", first}}));
  // Reported under A's name; the two files may have come in two segments.
  int received = 0;
  for (const std::string& r : activities_b.matching("received [] ")) {
    EXPECT_TRUE(r.ends_with(" changes from desk")) << r;
    received += std::stoi(r.substr(std::string_view("received [] ").size()));
  }
  EXPECT_EQ(received, 2);

  // A commit in the repository inside A reaches B as A's new head.
  write("proj/y.txt", "y");
  const std::string second = testing::commit_all(root_ / "proj", "second");
  watch_.send(Change::modified(root_ / "proj" / ".git" / "refs" / "heads" / "main"));
  ASSERT_TRUE(after_a_while([&] {
    b.poll_now();
    return heads_b()[0][3] == second;
  }));
  EXPECT_EQ(heads_b().size(), 1u);

  ASSERT_TRUE(a.stop_within(30s));
  b.finish_uploads();
}

}  // namespace
}  // namespace fernhold::engine
