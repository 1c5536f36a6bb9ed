/*
 * Drives the maintenance work against a real local vault in a temporary directory, with a backend
 * in between that can fail or observe chosen storage calls. Most tests build a job, advance a
 * manual clock and run single passes on the test's own thread, so due times can be checked to the
 * second. What a pass did is then read from three places: the notes it sent, the state database
 * and the vault itself. The last tests start the real thread and check how long it sleeps, how it
 * stops and that it gives up its hold on the vault.
 */
#include "engine/maintain/maintain.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "store/faulty_backend.h"
#include "store/layout.h"
#include "store/vault_fixture.h"
#include "store/writer.h"
#include "testing/temp_dir.h"
#include "util/blake3.h"

namespace fernhold::engine::maintain {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using store::DeviceInfo;
using store::testing::FaultyBackend;
using store::testing::Match;

constexpr std::string_view kMe = "a1a1a1a1a1a1a1a1";
constexpr int64_t kHour = 3'600'000;

// What a note says, in a form tests compare.
std::string shown(const Note& note) {
  // Activities are compared through the log entry they turn into, so the exact wording is under
  // test. For a repack note just the number of chunk groups is shown. A note holding neither
  // alternative makes std::get throw.
  if (auto* a = std::get_if<Note::Activity>(&note.value)) {
    LogEntry e = a->log_entry();
    return fmt::format("{} [{}] {}", e.kind, e.path, e.detail);
  }
  return fmt::format("repack {}", std::get<Note::Repack>(note.value).chunks.size());
}

// Members are built in the order they are declared, and that order matters: the temporary
// directory comes first because the vault, folder and database paths derive from it, and it is
// removed last, after what uses it.
class MaintainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto faulty = std::make_unique<FaultyBackend>(local_);
    // The raw pointer has to be taken before the backend is moved into the repository. It owns
    // nothing and is valid while the repository lives.
    faults_ = faulty.get();
    repo_ = store::Repo::init_with_key(std::move(faulty),
                                       store::MasterKey(store::testing::test_key(0x11)), "pass",
                                       store::testing::cheap_wrap)
                .value();
    fs::create_directories(root_);
  }

  // Every job made here shares the fixture's repository and clock. The shared repository pointer
  // is what lets the thread tests detect, by its use count, that a thread has ended. Settings not
  // assigned here keep the job's own defaults until a test changes them.
  Job job() {
    Job j;
    j.device_id = kMe;
    j.device_name = "here";
    j.state_path = state_path_;
    j.root = root_;
    j.repo = repo_;
    j.clock = clock_;
    return j;
  }
  Upkeep upkeep(Job j) {
    // The database is opened before the job is moved away, since the path is read from the job.
    // Each call opens it anew, so values a test stored beforehand are there for the new object to
    // find.
    State s = State::open(j.state_path).value();
    return Upkeep(std::move(j), std::move(s), sender_);
  }
  State state() { return State::open(state_path_).value(); }
  // Draining empties the channel, so a call returns what was sent since the previous one, and an
  // empty result means that no note came in between.
  std::vector<std::string> notes() {
    std::vector<std::string> out;
    for (const Note& n : notes_.drain())
      out.push_back(shown(n));
    return out;
  }
  // Uploads (path, content) versions, each as a commit of its own or all in
  // one.
  void upload(std::initializer_list<std::pair<std::string, std::string>> versions,
              bool one_commit = false) {
    // An ASSERT in a helper returns from the helper alone; the calling test records the failure
    // but runs on.
    std::string device(kMe);
    auto writer = store::Writer::start(repo_, device).value();
    for (const auto& [path, content] : versions) {
      store::writer::Meta meta;
      meta.path = path;
      meta.size = content.size();
      meta.hash = util::blake3::hash(util::as_bytes(content));
      meta.at_ms = store::now_ms();
      // The counter keeps rising across calls, so a later upload of the same path supersedes the
      // earlier one instead of conflicting with it.
      meta.vv = {{device, ++counter_}};
      ASSERT_TRUE(writer.add_file(meta, store::writer::Content::Buffer{util::as_bytes(content)}));
      // Without a commit in the loop the files stay together until finish, which is how a test
      // gets several files into one pack.
      if (!one_commit) {
        ASSERT_TRUE(writer.commit());
      }
    }
    ASSERT_TRUE(writer.finish(30s));
  }
  // Makes cleanup due at the next pass.
  void cleanup_due() { ASSERT_TRUE(state().set_meta("gc_last_ms", "0")); }
  // An absent key gives nullopt, which tests use to tell a cleanup that did not complete from one
  // that recorded its figures.
  std::optional<std::string> status(const std::string& key) {
    auto all = state().status().value();
    auto it = all.find(key);
    return it == all.end() ? std::nullopt : std::optional(it->second);
  }

  fernhold::testing::TempDir tmp_;
  std::shared_ptr<store::Local> local_ = std::make_shared<store::Local>(tmp_ / "vault");
  FaultyBackend* faults_ = nullptr;
  store::RepoPtr repo_;
  fs::path root_ = tmp_ / "folder";
  fs::path state_path_ = tmp_ / "state.db";
  // Close to the real time: the vault stamps records with it.
  std::shared_ptr<util::ManualClock> clock_ =
      std::make_shared<util::ManualClock>(store::now_ms() + 60'000);
  // Must stay above the two references, which bind to its halves.
  std::pair<NoteSender, NoteReceiver> channel_ = util::channel<Note>();
  NoteSender& sender_ = channel_.first;
  NoteReceiver& notes_ = channel_.second;
  uint64_t counter_ = 0;
};

TEST(CleansUp, SmallestIdSeenWithinTwoDays) {
  // Large enough that taking 72 hours off still leaves a positive time.
  const int64_t now = 1'000 * kHour;
  // The last two arguments are the registration time and the last-seen time. A registration of 0
  // leaves the decision to the last-seen time.
  auto dev = [](std::string id, int64_t registered, int64_t seen) {
    return std::pair(std::move(id), DeviceInfo{"n", "linux", registered, seen});
  };
  struct Case {
    std::vector<std::pair<std::string, DeviceInfo>> devices;
    std::string me;
    bool cleans;
  };
  // In the byte order cases, "B" (0x42) comes before "a" (0x61), and "a" comes before "a1" because
  // it is a prefix of it.
  const std::vector<Case> cases = {
      {{}, "b", false},
      {{dev("b", 0, now)}, "b", true},
      {{dev("a", 0, now), dev("b", 0, now)}, "b", false},
      {{dev("a", 0, now), dev("b", 0, now)}, "a", true},
      // Last seen 49 hours ago: no candidate, smallest id or not.
      {{dev("a", 0, now - 49 * kHour), dev("b", 0, now)}, "b", true},
      // Exactly 48 hours still counts; the later of the two times decides.
      {{dev("a", 0, now - 48 * kHour), dev("b", 0, now)}, "b", false},
      {{dev("a", now - kHour, now - 72 * kHour), dev("b", 0, now)}, "b", false},
      // A device not in the list never cleans, nor does one gone stale.
      {{dev("c", 0, now)}, "b", false},
      {{dev("b", 0, now - 49 * kHour)}, "b", false},
      // Plain byte order.
      {{dev("B", 0, now), dev("a", 0, now)}, "B", true},
      {{dev("a1", 0, now), dev("a", 0, now)}, "a", true},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(cleans_up(cases[i].devices, cases[i].me, now), cases[i].cleans) << "case " << i;
}

TEST_F(MaintainTest, FoldsTheJournalInTheFirstPassThenAtMostEveryPeriod) {
  // Two commits leave two journal objects, just enough for the compact_after of 2 below. Both are
  // versions of one path, hence the single entry after folding.
  upload({{"a.txt", "one"}, {"a.txt", "two"}});
  Job j = job();
  j.compact_after = 2;
  j.compact_every = 300s;
  int listings = 0;
  // Counting the listings of this device's journal shows whether a fold was attempted, even when
  // it sends no note.
  faults_->before(Match{"list", fmt::format("journal/{}/", kMe), 1, 0},
                  [&](const auto&) { ++listings; });
  Upkeep u = upkeep(j);
  u.pass();
  EXPECT_EQ(
      notes(),
      (std::vector<std::string>{"compacted [] journal folded into 1 entries, 2 objects replaced"}));
  EXPECT_EQ(listings, 1);

  // From the first fold the passes come at 299, 300, 599 and 600 seconds. Attempts are due at 300
  // and 600, and the fault is set without a limit so that it hits both.
  clock_->advance(299s);
  u.pass();
  EXPECT_EQ(listings, 1);
  // A failing attempt is not repeated before the period is over either.
  faults_->fail(Match{"list", fmt::format("journal/{}/", kMe), 1, 0});
  clock_->advance(1s);
  u.pass();
  std::string failed = "error [] compacting the journal: storage: injected fault";
  EXPECT_EQ(notes(), std::vector<std::string>{failed});
  clock_->advance(299s);
  u.pass();
  EXPECT_TRUE(notes().empty());
  clock_->advance(1s);
  u.pass();
  EXPECT_EQ(notes(), std::vector<std::string>{failed});
}

TEST_F(MaintainTest, CleanupComesOnItsScheduleAfterTheFirstDelay) {
  const int64_t t0 = clock_->now_ms();
  struct Case {
    std::optional<std::string> stored;  // "gc_last_ms" before the thread starts
    Millis every;
    int64_t first;  // when the first cleanup runs, from t0
  };
  // The first delay is ten minutes or the interval, whichever is shorter. Text that is not wholly
  // a number counts as nothing stored: reading "12x" as 12 would make cleanup due at once. A time
  // one hour ahead plus the six-hour interval gives seven hours.
  const std::vector<Case> cases = {
      {std::nullopt, 6h, 10 * 60'000},
      {"not a number", 6h, 10 * 60'000},
      {"12x", 6h, 10 * 60'000},
      {std::nullopt, 5min, 5 * 60'000},
      // Clock turned back: a whole interval after the stored time.
      {std::to_string(t0 + kHour), 6h, 7 * kHour},
      {std::to_string(t0 - 6 * kHour), 6h, 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    clock_->set(t0);
    // Each case gets its own database, otherwise the time stored by the case before would decide
    // this one.
    state_path_ = tmp_ / fmt::format("state-{}.db", i);
    if (c.stored) {
      ASSERT_TRUE(state().set_meta("gc_last_ms", *c.stored));
    }
    Job j = job();
    j.cleanup_every = c.every;
    Upkeep u = upkeep(j);
    // A fresh database has no history_days; the cleanup step writes it, so its presence shows that
    // the step ran.
    auto ran = [&] { return state().meta("history_days").value().has_value(); };
    // A case due at once has no earlier moment to check. The others run a pass at t0 and another
    // one second before the due time.
    if (c.first > 0) {
      u.pass();
      EXPECT_FALSE(ran()) << "case " << i;
      clock_->set(t0 + c.first - 1'000);
      u.pass();
      EXPECT_FALSE(ran()) << "case " << i;
    }
    clock_->set(t0 + c.first);
    u.pass();
    EXPECT_TRUE(ran()) << "case " << i;
    EXPECT_EQ(state().meta("gc_last_ms").value(), std::to_string(t0 + c.first)) << "case " << i;
    EXPECT_EQ(status("vault_checked_ms"), std::to_string(t0 + c.first)) << "case " << i;
  }
  // The path still names the last case's database. Nothing was uploaded, so both sizes are zero,
  // and as no notes were drained before, the empty list covers all the cases: a cleanup with
  // nothing to do stays silent.
  EXPECT_EQ(state().meta("history_days").value(), "30");
  EXPECT_EQ(status("vault_stored_bytes"), "0");
  EXPECT_EQ(status("vault_live_bytes"), "0");
  EXPECT_TRUE(notes().empty());
}

TEST_F(MaintainTest, OnlyTheElectedDeviceCollectsButEveryDeviceKeepsHouse) {
  // This id sorts before the job's own and was registered just now, so the other device wins the
  // election.
  ASSERT_TRUE(repo_->register_device("0000000000000000", "other"));
  cleanup_due();
  upkeep(job()).pass();
  EXPECT_EQ(state().meta("history_days").value(), "30");
  // The missing check time shows that collection was skipped, while the history setting and this
  // device's registration were still brought up to date.
  EXPECT_FALSE(status("vault_checked_ms"));
  auto devices = repo_->devices().value();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1].first, kMe);
  EXPECT_EQ(devices[1].second.name, "here");

  // Once the other device has not been seen for 49 hours, this one cleans.
  DeviceInfo old{"other", "linux", 0, clock_->now_ms() - 49 * kHour};
  // Registration is put at 0 too, because the later of the two times counts. After the six hours
  // added next, the record is 55 hours old by the job's clock, past the 48-hour limit.
  ASSERT_TRUE(repo_->put_sealed(store::layout::device_key("0000000000000000"), old));
  clock_->advance(6h);
  upkeep(job()).pass();
  EXPECT_EQ(status("vault_checked_ms"), std::to_string(clock_->now_ms()));
}

TEST_F(MaintainTest, ADeviceRenamedWhileTheEngineRunsKeepsItsNewName) {
  // The job was made with the name of the engine's start; the folder's
  // database has the name it was renamed to since.
  ASSERT_TRUE(state().set_meta("device_name", "renamed"));
  cleanup_due();
  upkeep(job()).pass();
  auto devices = repo_->devices().value();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].second.name, "renamed");
}

TEST_F(MaintainTest, FailuresOfTheStepsAreReportedAndTheStepGoesOn) {
  // The three faults hit the settings read, the device record and the device listing, and the
  // notes must come in that order, one per step.
  faults_->fail(Match{"get", std::string(store::layout::kSettings), 1, 0});
  faults_->fail(Match{"put", "devices/*", 1, 0});
  faults_->fail(Match{"list", "devices/", 1, 0});
  cleanup_due();
  upkeep(job()).pass();
  EXPECT_EQ(notes(), (std::vector<std::string>{
                         "error [] version history: storage: injected fault",
                         "error [] registering this device: storage: injected fault",
                         "error [] cleanup: storage: injected fault",
                     }));
  // A failed settings read leaves the value unset; no default is stored in its place.
  EXPECT_FALSE(state().meta("history_days").value());
}

TEST_F(MaintainTest, TheCleanupActivityComesBeforeTheRepackNote) {
  // The first pack ends up holding one small live chunk beside a large dead
  // one, so its live chunk is rescued.
  upload({{"big.bin", fernhold::testing::pseudo_random(64 * 1024, 1)}});
  // Replacing the only file of the first pack with unrelated random data leaves nothing alive in
  // it.
  upload({{"big.bin", fernhold::testing::pseudo_random(64 * 1024, 2)}});
  ASSERT_TRUE(repo_->register_device(kMe, "here"));
  Job j = job();
  // With no undo time and no minimum age, a replaced version is dead at once and a pack just
  // uploaded may be collected. The 64 KiB of dead data exceeds the 32 KiB repack threshold.
  j.policy.undo_override = 0ms;
  j.policy.repack_min_dead = 32 * 1024;
  j.policy.min_pack_age = 0ms;
  cleanup_due();
  // Nothing repacked: both versions' packs are whole, the first one dead.
  upkeep(j).pass();
  auto first = notes();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].starts_with("cleanup [] 0 packs deleted (0 bytes), 1 condemned"))
      << first[0];

  // Both files must share a pack: replacing large.bin then leaves small.txt as the live remainder
  // worth rescuing.
  upload({{"large.bin", fernhold::testing::pseudo_random(64 * 1024, 3)}, {"small.txt", "small"}},
         /*one_commit=*/true);
  upload({{"large.bin", "now small too"}});
  cleanup_due();
  upkeep(j).pass();
  // Drained directly, because the text form would lose the chunk lists and counts checked below.
  auto second = notes_.drain();
  ASSERT_EQ(second.size(), 2u);
  auto* activity = std::get_if<Note::Activity>(&second[0].value);
  auto* repack = std::get_if<Note::Repack>(&second[1].value);
  ASSERT_TRUE(activity && repack) << shown(second[0]) << ", then " << shown(second[1]);
  auto* cleanup = std::get_if<Activity::Cleanup>(&activity->value);
  ASSERT_TRUE(cleanup) << shown(second[0]);
  ASSERT_EQ(repack->chunks.size(), 1u);
  EXPECT_EQ(cleanup->repacked, repack->chunks[0].second.size());
  // The pack condemned in the pass before is neither condemned again nor deleted, and the pack
  // being repacked is not condemned yet.
  EXPECT_EQ(cleanup->condemned + cleanup->revived + cleanup->deleted, 0u);
}

TEST_F(MaintainTest, AFailingCleanupStillSavesTheFirstSeenMap) {
  // Three versions of one file: the first two packs are dead.
  upload({{"f", "one"}, {"f", "two"}, {"f", "three"}});
  ASSERT_TRUE(repo_->register_device(kMe, "here"));
  // An entry that was there beforehand shows that the failing run adds to the saved map and does
  // not replace it.
  ASSERT_TRUE(state().set_gc_seen({{"stale", 5}}));
  // The first marker is written and the second fails, so exactly one of the two dead packs ends up
  // condemned.
  faults_->fail(Match{"put", "gc/condemned/*", 2, 1});
  Job j = job();
  j.policy.undo_override = 0ms;
  j.policy.min_pack_age = 0ms;
  cleanup_due();
  upkeep(j).pass();
  EXPECT_EQ(notes(), std::vector<std::string>{"error [] cleanup: storage: injected fault"});

  auto condemned = repo_->condemned().value();
  ASSERT_EQ(condemned.size(), 1u);
  // The pack that was condemned before the failure keeps its first-seen time; losing it would
  // restart that pack's waiting time.
  EXPECT_EQ(state().gc_seen().value(),
            (std::map<std::string, int64_t>{{"stale", 5}, {condemned[0], clock_->now_ms()}}));
  EXPECT_FALSE(status("vault_checked_ms"));
}

// ---------------------------------------------------------------- the thread

TEST_F(MaintainTest, SleepsTheShortestOfItsPeriods) {
  struct Case {
    Millis follow_wait, compact_every, expected;
  };
  // The first case shows a ceiling of two seconds when both configured periods are longer; in the
  // others the shorter period wins.
  for (const Case& c : {Case{10s, 600s, 2s}, Case{1500ms, 600s, 1500ms}, Case{10s, 700ms, 700ms}}) {
    auto sleeper = std::make_shared<util::RecordingSleeper>(clock_);
    Job j = job();
    j.follow_wait = c.follow_wait;
    j.compact_every = c.compact_every;
    j.sleeper = sleeper;
    Maintenance m = Maintenance::start(std::move(j));
    ASSERT_TRUE(m.has_thread());
    // Waits up to ten seconds of real time for the thread to ask for its first sleep.
    for (int i = 0; i < 1000 && sleeper->requests().empty(); ++i)
      std::this_thread::sleep_for(10ms);
    m.stop();
    ASSERT_FALSE(sleeper->requests().empty());
    EXPECT_EQ(sleeper->requests()[0], c.expected);
  }
}

TEST_F(MaintainTest, StopLetsABusyStepFinishOnItsOwn) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, open = false;
  };
  // Shared ownership keeps the gate alive for the hook, which runs on the maintenance thread and
  // may still use it after the test's own scope moves on.
  auto gate = std::make_shared<Gate>();
  // The first compaction blocks in its listing until the gate opens, then
  // fails, so that the thread sends a note after its handle is gone.
  faults_->before(Match{"list", "journal/*", 1, 1}, [gate](const auto&) {
    std::unique_lock lock(gate->mu);
    gate->entered = true;
    gate->cv.notify_all();
    // Waiting releases the mutex, so the test can take it to see that the step has begun and later
    // to open the gate.
    gate->cv.wait(lock, [&] { return gate->open; });
  });
  faults_->fail(Match{"list", "journal/*", 1, 1});
  Job j = job();
  j.clock = util::SystemClock::shared();
  {
    Maintenance m = Maintenance::start(std::move(j));
    {
      std::unique_lock lock(gate->mu);
      ASSERT_TRUE(gate->cv.wait_for(lock, 30s, [&] { return gate->entered; }));
    }
    auto before = std::chrono::steady_clock::now();
    m.stop();
    // Not a timing assertion: a stop that waited for the step would never
    // come back before the gate opens.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
    // The step is still blocked, so nothing can have been sent. The handle goes away at the end of
    // this block, before the gate opens.
    EXPECT_FALSE(m.notes().try_receive());
  }
  {
    // Set under the mutex so that the waiting thread cannot check the old value and then miss the
    // wakeup.
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  // The thread ends after its step and lets go of the vault.
  for (int i = 0; i < 3000 && repo_.use_count() > 1; ++i)
    std::this_thread::sleep_for(10ms);
  // One reference left means the fixture's own: the job, and with it the thread's hold on the
  // vault, is gone.
  EXPECT_EQ(repo_.use_count(), 1);
}

TEST_F(MaintainTest, AStateDatabaseThatCannotOpenEndsTheThreadQuietly) {
  // A regular file stands where the database's directory would have to be, so opening the database
  // must fail.
  fernhold::testing::write_file(tmp_ / "file", "x");
  Job j = job();
  j.state_path = tmp_ / "file" / "state.db";
  Maintenance m = Maintenance::start(std::move(j));
  for (int i = 0; i < 3000 && repo_.use_count() > 1; ++i)
    std::this_thread::sleep_for(10ms);
  // The thread has to release the vault by itself here, since stop is not called first.
  EXPECT_EQ(repo_.use_count(), 1);
  EXPECT_FALSE(m.notes().try_receive());
}

}  // namespace
}  // namespace fernhold::engine::maintain
