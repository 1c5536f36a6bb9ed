#include "store/writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "store/faulty_backend.h"
#include "store/layout.h"
#include "store/vault_fixture.h"
#include "testing/temp_dir.h"
#include "util/blake3.h"
#include "util/hex.h"

namespace fernhold::store {
namespace {

using namespace std::chrono_literals;
using fernhold::testing::kMiB;
using fernhold::testing::pseudo_random;
using testing::FaultyBackend;
using testing::TestVault;
using util::as_bytes;
using writer::Committed;
using writer::Content;
using writer::Event;
using writer::Failed;
using writer::Rejected;

constexpr std::string_view kWriterDevice = "0123456789abcdef";
constexpr auto kLong = 60s;  // a finish that should never reach its timeout

template <class T>
std::vector<T> only(const std::vector<Event>& events) {
  std::vector<T> out;
  for (const Event& e : events)
    if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
  return out;
}

// Returns at once for waits below a minute, like a recording sleeper, so
// that a failing job soon reaches the longest wait; that one the real
// sleeper waits.
class MinuteSleeper final : public util::Sleeper {
 public:
  bool sleep(util::Millis d, util::StopSignal& stop) override {
    if (d < 60s) return stop.stopped();
    return util::RealSleeper::instance().sleep(d, stop);
  }
};

struct WriterTest : ::testing::Test {
  TestVault vault;
  std::shared_ptr<FaultyBackend> faults = std::make_shared<FaultyBackend>(vault.local);
  RepoPtr repo = Repo::open_with_key(std::make_unique<testing::RecordingBackend>(faults, vault.rec),
                                     MasterKey(testing::test_key(0x11)))
                     .value();
  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>();
  std::shared_ptr<util::RecordingSleeper> sleeper = std::make_shared<util::RecordingSleeper>(clock);
  std::shared_ptr<MinuteSleeper> minute = std::make_shared<MinuteSleeper>();

  Writer start(std::string_view device = kWriterDevice,
               std::shared_ptr<util::Sleeper> s = nullptr) {
    return Writer::start(repo, std::string(device), {}, {clock, s ? s : sleeper}).value();
  }

  static writer::Meta meta(std::string_view path, std::string_view content) {
    writer::Meta m;
    m.path = path;
    m.size = content.size();
    m.modified_ns = 5;
    m.hash = util::blake3::hash(as_bytes(content));
    m.at_ms = 7;
    m.vv = {{std::string(kWriterDevice), 1}};
    return m;
  }
  static uint64_t add(Writer& w, std::string_view path, std::string_view content) {
    return w.add_file(meta(path, content), Content::Buffer{as_bytes(content)}).value();
  }

  std::vector<uint64_t> numbers(std::string_view prefix) {
    std::vector<uint64_t> out;
    auto keys = vault.local->list(prefix).value();
    for (const std::string& key : keys)
      out.push_back(*model::seq_of(key));
    return out;
  }
  JournalSegment journal(uint64_t seq) {
    return repo->get_sealed<JournalSegment>(layout::journal_key(kWriterDevice, seq)).value();
  }
  IndexSegment index(uint64_t seq) {
    return repo->get_sealed<IndexSegment>(layout::index_key(kWriterDevice, seq)).value();
  }
  ChunkId id_of(std::string_view content) { return repo->keys().chunk_id(as_bytes(content)); }

  // A writer whose every put fails, with its first job ("1") in its sixth
  // attempt's minute-long wait.
  Writer start_stuck() {
    faults->fail({.op = "put", .times = 0});
    Writer w = start(kWriterDevice, minute);
    add(w, "1", "one");
    EXPECT_TRUE(w.commit());
    eventually([&] { return vault.rec->count("put") >= 6; });
    return w;
  }

  // Waits (briefly, in real time) until `done` holds.
  template <class F>
  static void eventually(F done) {
    for (int i = 0; i < 10'000 && !done(); ++i)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(done());
  }
};

TEST_F(WriterTest, NumbersFollowTheDevicesStoredKeys) {
  struct Case {
    std::vector<std::string> keys;  // below "journal/{device}/" or "index/{device}/"
    uint64_t first;
  };
  const Case cases[] = {
      {{}, 1},
      {{"index/{}/00000000000000000007", "journal/{}/00000000000000000005"}, 8},
      {{"journal/{}/00000000000000000005", "journal/{}/00000000000000000009.checkpoint"}, 10},
      {{"journal/{}/notanumber", "index/{}/00000000000000000003",
        "journal/{}x/00000000000000000050"},
       4},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string device = fmt::format("{:016x}", ++n);
    for (const std::string& k : c.keys)
      ASSERT_TRUE(vault.local->put(fmt::format(fmt::runtime(k), device), as_bytes("x")));
    Writer w = start(device);
    w.remove("gone", {}, 1);
    ASSERT_TRUE(w.commit());
    auto events = w.finish(kLong).value();
    EXPECT_TRUE(vault.local->exists(layout::journal_key(device, c.first)).value()) << c.first;
    ASSERT_EQ(only<Committed>(events).size(), 1u);
    EXPECT_EQ(only<Committed>(events)[0].seq, c.first);
  }
}

TEST_F(WriterTest, JobsStoreWhatWasPendingUnderOneNumber) {
  Writer w = start();
  std::string a = pseudo_random(100'000, 1);
  add(w, "a.txt", a);
  RepoHead h1{"sub", "main", "c1", 1}, h2{"sub", "dev", "c2", 2}, h3{"", std::nullopt, "c3", 3};
  w.announce(h1);
  w.announce(h3);
  w.announce(h2);
  EXPECT_EQ(w.pending_files(), 1u);

  ASSERT_TRUE(w.commit_pack());  // 1: pack and index only
  ASSERT_TRUE(w.commit());       // 2: journal only
  ASSERT_TRUE(w.commit());       // nothing pending: no number
  w.remove("a.txt", {{std::string(kWriterDevice), 2}}, 9);
  ASSERT_TRUE(w.commit());  // 3: a deletion, no pack
  auto events = w.finish(kLong).value();
  EXPECT_EQ(w.pending_files(), 0u);

  EXPECT_EQ(numbers(layout::index_prefix(kWriterDevice)), (std::vector<uint64_t>{1}));
  EXPECT_EQ(numbers(layout::journal_prefix(kWriterDevice)), (std::vector<uint64_t>{2, 3}));
  auto committed = only<Committed>(events);
  ASSERT_EQ(committed.size(), 3u);
  EXPECT_EQ(committed[0].seq, 1u);
  EXPECT_FALSE(committed[0].journal);
  EXPECT_EQ(committed[0].chunks, std::vector{id_of(a)});
  EXPECT_EQ(committed[1].chunks, std::vector<ChunkId>{});
  EXPECT_EQ(committed[1].pack_bytes, 0u);

  IndexSegment idx = index(1);
  EXPECT_EQ(committed[0].pack_bytes, idx.pack_len);
  EXPECT_EQ(idx.at_ms, clock->now_ms());
  ASSERT_EQ(idx.entries.size(), 1u);
  auto key = layout::pack_key(idx.pack).value();
  EXPECT_EQ(vault.local->get(key).value().size(), idx.pack_len);
  auto sealed = vault.local->get_range(key, idx.entries[0].offset, idx.entries[0].len).value();
  EXPECT_EQ(util::as_text(repo->keys().open_chunk(idx.entries[0].id, sealed).value()), a);

  JournalSegment j2 = journal(2);
  ASSERT_EQ(j2.files.size(), 1u);
  const FileVersion& f = j2.files[0];
  EXPECT_EQ(f.path, "a.txt");
  EXPECT_EQ(f.size, a.size());
  EXPECT_EQ(f.hash, util::to_hex(util::blake3::hash(as_bytes(a))));
  EXPECT_EQ(f.chunks, std::vector{id_of(a)});
  EXPECT_EQ(f.author, kWriterDevice);
  EXPECT_EQ(j2.repos, (std::vector{h3, h2})) << "one head per repository, the latest";
  EXPECT_EQ(committed[1].files, j2.files);

  FileVersion gone = journal(3).files.at(0);
  EXPECT_TRUE(gone.deleted);
  EXPECT_EQ(gone.hash, "");
  EXPECT_TRUE(gone.chunks.empty());
  EXPECT_EQ(gone.at_ms, 9);
}

TEST_F(WriterTest, MaybeCommitWaitsForTheOldestChange) {
  Writer w = start();
  std::vector<ChunkId> ids;
  ASSERT_TRUE(w.add_chunk(as_bytes("loose chunk"), ids));
  clock->advance(10s);
  ASSERT_TRUE(w.maybe_commit(2s));
  EXPECT_EQ(w.pending_files(), 0u) << "a chunk alone does not start the clock";

  add(w, "f", "x");
  clock->advance(1999ms);
  ASSERT_TRUE(w.maybe_commit(2s));
  clock->advance(1ms);
  ASSERT_TRUE(w.maybe_commit(2s));
  auto committed = only<Committed>(w.finish(kLong).value());
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(committed[0].files.size(), 1u);
  EXPECT_EQ(committed[0].chunks.size(), 2u);
}

TEST_F(WriterTest, SameContentIsStoredOnce) {
  std::string big = pseudo_random(1 << 20, 2);
  std::string seeded = pseudo_random(60'000, 3);  // one chunk
  Writer w =
      Writer::start(repo, std::string(kWriterDevice), {id_of(seeded)}, {clock, sleeper}).value();
  uint64_t first = add(w, "one", big);
  EXPECT_GT(first, big.size());
  EXPECT_EQ(add(w, "two", big), 0u);
  EXPECT_EQ(add(w, "seeded", seeded), 0u) << "an id passed at start is usable at once";
  EXPECT_EQ(add(w, "empty", ""), 0u);
  ASSERT_TRUE(w.commit());
  auto committed = only<Committed>(w.finish(kLong).value());
  ASSERT_EQ(committed.size(), 1u);
  const auto& files = committed[0].files;
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].chunks, files[1].chunks);
  EXPECT_FALSE(files[0].chunks.empty());
  EXPECT_TRUE(files[3].chunks.empty());
  EXPECT_EQ(committed[0].chunks, files[0].chunks) << "each new chunk once, nothing else";
}

// Reads `data`, which must outlive the reader, in the pieces asked for.
Content::Reader reader_of(const std::string& data) {
  return {
      [&data, at = std::make_shared<size_t>(0)](std::span<uint8_t> out) -> util::Result<size_t> {
        size_t n = std::min(out.size(), data.size() - *at);
        std::memcpy(out.data(), data.data() + *at, n);
        *at += n;
        return n;
      }};
}

TEST_F(WriterTest, ReaderContentCutsLikeABufferAndItsFailureQueuesNothing) {
  std::string data = pseudo_random(3 << 20, 4);
  Writer w = start();
  ASSERT_TRUE(w.add_file(meta("r", data), reader_of(data)));
  add(w, "b", data);
  auto broken = [](std::span<uint8_t>) -> util::Result<size_t> {
    return util::fail(util::Error::from_errno(EIO));
  };
  auto r = w.add_file(meta("broken", "?"), Content::Reader{broken});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);
  EXPECT_TRUE(r.error().to_string().starts_with("I/O error: ")) << r.error().to_string();
  ASSERT_TRUE(w.commit());
  auto files = only<Committed>(w.finish(kLong).value()).at(0).files;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_GT(files[0].chunks.size(), 1u);
  EXPECT_EQ(files[0].chunks, files[1].chunks);
}

TEST_F(WriterTest, APackIsQueuedOnceItsSealedChunksReachSixteenMebibytes) {
  // Random bytes stay raw when sealed: 1 marker byte and the envelope.
  constexpr uint64_t kSealing = 42;
  constexpr uint64_t kTarget = 16 * 1024 * 1024;
  for (uint64_t total : {kTarget - 1, kTarget}) {
    Writer w = start();
    std::string a = pseudo_random(8 << 20, 5);
    std::string b = pseudo_random(total - a.size() - 2 * kSealing, 6);
    std::vector<ChunkId> ids;
    EXPECT_EQ(w.add_chunk(as_bytes(a), ids).value(), a.size() + kSealing);
    EXPECT_EQ(w.add_chunk(as_bytes(b), ids).value(), b.size() + kSealing);
    ASSERT_TRUE(w.commit());  // only what is still open
    auto committed = only<Committed>(w.finish(kLong).value());
    ASSERT_EQ(committed.size(), 1u);
    EXPECT_EQ(committed[0].chunks, ids);
    EXPECT_EQ(committed[0].journal, total < kTarget) << total;
  }
}

TEST_F(WriterTest, AddedSealedChunksArePackedAsTheyAre) {
  Writer w = start();
  ChunkId id = id_of("rescued");
  util::Bytes sealed = repo->keys().seal_chunk(id, as_bytes("rescued"));
  ASSERT_TRUE(w.add_sealed(id, sealed));
  clock->advance(2s);
  ASSERT_TRUE(w.maybe_commit(2s)) << "a sealed chunk starts the clock";
  EXPECT_EQ(add(w, "f", "rescued"), 0u) << "usable at once";
  ASSERT_TRUE(w.commit());
  auto committed = only<Committed>(w.finish(kLong).value());
  ASSERT_EQ(committed.size(), 2u);
  EXPECT_EQ(committed[0].chunks, std::vector{id});
  EXPECT_TRUE(committed[1].chunks.empty());
  IndexSegment idx = index(committed[0].seq);
  auto stored = vault.local
                    ->get_range(layout::pack_key(idx.pack).value(), idx.entries.at(0).offset,
                                idx.entries.at(0).len)
                    .value();
  EXPECT_EQ(stored, sealed);
}

TEST(WriterRetry, WaitsGrowToAMinute) {
  std::vector<int64_t> secs;
  for (uint32_t n = 1; n <= 8; ++n)
    secs.push_back(writer::retry_wait(n).count() / 1000);
  EXPECT_EQ(secs, (std::vector<int64_t>{2, 4, 8, 16, 32, 60, 60, 60}));
  EXPECT_EQ(writer::retry_wait(UINT32_MAX), 60s);
}

TEST_F(WriterTest, FailedAttemptsRepeatTheWholeJobAfterGrowingWaits) {
  faults->fail({.op = "put", .pattern = "index/*", .times = 3});
  Writer w = start();
  add(w, "f", "content");
  ASSERT_TRUE(w.commit());
  auto events = w.finish(kLong).value();
  ASSERT_EQ(events.size(), 4u);
  for (uint32_t n = 1; n <= 3; ++n) {
    auto& f = std::get<Failed>(events[n - 1]);
    EXPECT_EQ(f.attempt, n);
    EXPECT_EQ(f.seq, 1u);
    EXPECT_EQ(f.message, "storage: injected fault");
  }
  EXPECT_EQ(std::get<Committed>(events[3]).files.size(), 1u);
  EXPECT_EQ(sleeper->requests(), (std::vector<util::Millis>{2s, 4s, 8s}));
  EXPECT_EQ(vault.rec->count("put", std::string(layout::kIndex) + std::string(kWriterDevice) +
                                        "/00000000000000000001"),
            4u);
  EXPECT_EQ(vault.rec->keys("put").size(), 4u + 4u + 1u) << "pack, index each time; journal once";
}

TEST_F(WriterTest, AStopEndsAWaitBeforeAnotherAttempt) {
  Writer w = start_stuck();
  auto began = std::chrono::steady_clock::now();
  w.stop_handle().stop();
  eventually([&] { return !w.running(); });
  // Loose: a stop that waited out the minute would take twice this.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  add(w, "g", "more");
  EXPECT_EQ(w.commit().error(), Error::stopped());
}

TEST_F(WriterTest, FinishReturnsAtItsTimeoutWhileAJobIsStuck) {
  Writer w = start_stuck();
  auto began = std::chrono::steady_clock::now();
  auto events = w.finish(50ms).value();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  auto failed = only<Failed>(events);
  ASSERT_EQ(failed.size(), 6u);
  EXPECT_EQ(failed.back().attempt, 6u);
  EXPECT_TRUE(only<Committed>(events).empty());
  EXPECT_TRUE(numbers(layout::journal_prefix(kWriterDevice)).empty());
}

TEST_F(WriterTest, FinishDropsTheJobsNotBegunByItsTimeout) {
  // Every storage call succeeds, slowly, and none begins before the three
  // jobs are queued: however slow this thread is, the first job is still
  // under way when the timeout passes.
  std::atomic<bool> queued = false;
  faults->before({.op = "put", .times = 0}, [&](const testing::Call&) {
    eventually([&] { return queued.load(); });
    std::this_thread::sleep_for(200ms);
  });
  Writer w = start();
  for (std::string name : {"1", "2", "3"}) {
    add(w, name, name);
    ASSERT_TRUE(w.commit());
  }
  queued = true;
  auto committed = only<Committed>(w.finish(0ms).value());
  // The first job may or may not have been begun when the timeout passed;
  // the two behind it were not.
  EXPECT_LE(committed.size(), 1u);
  auto stored = numbers(layout::journal_prefix(kWriterDevice));
  EXPECT_EQ(stored.size(), committed.size());
  EXPECT_TRUE(std::ranges::find(stored, 3u) == stored.end());
}

TEST_F(WriterTest, AFullQueueEndsTheHandOverAtAStopOrAtFinishsTimeout) {
  Writer w = start_stuck();
  add(w, "2", "two");
  ASSERT_TRUE(w.commit());
  add(w, "3", "three");
  ASSERT_TRUE(w.commit());
  EXPECT_TRUE(w.queue_full());
  EXPECT_EQ(w.pending_files(), 3u);

  add(w, "4", "four");
  auto r = w.finish(50ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::stopped());
}

// A finish that cannot hand over its last job fails, but the jobs stored
// before it are still reported: only what was not stored is sent again.
TEST_F(WriterTest, AFailedFinishStillReportsTheJobsStoredBeforeIt) {
  Writer w = start(kWriterDevice, minute);
  add(w, "1", "one");
  ASSERT_TRUE(w.commit());
  eventually([&] { return numbers(layout::journal_prefix(kWriterDevice)).size() == 1; });
  // From here every put fails: the second job stays under way, the next two
  // fill the queue, and the fourth cannot be handed over.
  faults->fail({.op = "put", .times = 0});
  for (std::string name : {"2", "3", "4"}) {
    add(w, name, name);
    ASSERT_TRUE(w.commit());
  }
  ASSERT_TRUE(w.queue_full());
  add(w, "5", "five");
  auto r = w.finish(50ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::stopped());
  auto committed = only<Committed>(w.events());
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(committed[0].seq, 1u);
}

// Holds the calls of a writer's upload thread until the test lets them
// through, counting from 1; at its end it lets every call through, so it
// must go before the writer.
class Turns {
 public:
  Turns() = default;
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;
  ~Turns() { let_through(std::numeric_limits<int>::max()); }

  // Waits for the next turn.
  void take() {
    std::unique_lock lock(mu_);
    const int turn = ++taken_;
    cv_.wait(lock, [&] { return through_ >= turn; });
  }
  // Lets the calls up to the `n`th through.
  void let_through(int n) {
    {
      std::lock_guard lock(mu_);
      through_ = n;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int taken_ = 0;
  int through_ = 0;
};

// A pack dropped at a stop takes with it the chunks of files added before:
// nothing stored may count on them. The next content that has them stores
// them again; a journal that names them without is refused, to be sent
// again. With seal threads the hand-over that meets the stop is the
// commit's or the file's, whichever fills the pack.
class DroppedPack : public WriterTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(DroppedPack, ItsChunksAreNeverCountedAsStored) {
  Writer w =
      Writer::start(repo, std::string(kWriterDevice), {}, {clock, sleeper}, GetParam()).value();
  // Every pack waits until the test lets them through.
  Turns packs;
  faults->before({.op = "put", .pattern = "packs/*", .times = 0},
                 [&](const testing::Call&) { packs.take(); });
  for (std::string name : {"1", "2", "3"}) {
    add(w, name, name);
    ASSERT_TRUE(w.commit());
  }
  eventually([&] { return w.queue_full(); });
  add(w, "small", "small");
  w.stop_handle().stop();
  // Fills the open pack, whose hand-over finds the queue full and ends.
  const std::string big = pseudo_random(17 * kMiB, 9);
  auto added = w.add_file(meta("big", big), Content::Buffer{as_bytes(big)});
  EXPECT_EQ(w.commit().error(), Error::stopped());
  packs.let_through(std::numeric_limits<int>::max());
  eventually([&] { return !w.queue_full(); });
  // The same content again finds nothing stored to share.
  EXPECT_GT(add(w, "again", "small"), 0u);
  std::vector<Event> events = w.finish(kLong).value();

  std::set<ChunkId> indexed;
  for (uint64_t seq : numbers(layout::index_prefix(kWriterDevice)))
    for (const pack::Entry& e : index(seq).entries)
      indexed.insert(e.id);
  std::vector<std::string> stored;
  for (uint64_t seq : numbers(layout::journal_prefix(kWriterDevice))) {
    for (const FileVersion& f : journal(seq).files) {
      stored.push_back(f.path);
      for (const ChunkId& id : f.chunks)
        EXPECT_TRUE(indexed.contains(id)) << f.path << " names a chunk no pack holds";
    }
  }
  if (GetParam() == 0) {
    EXPECT_EQ(added.error(), Error::stopped());
    // "small" went with the commit's dropped job.
    EXPECT_EQ(stored, (std::vector<std::string>{"1", "2", "3", "again"}));
    EXPECT_TRUE(only<Rejected>(events).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(SealThreads, DroppedPack, ::testing::Values(0u, 2u));

TEST_F(WriterTest, CanTakeSaysWhetherAHandOverFindsRoomForEveryPackItMayFill) {
  Writer w = start_stuck();  // the first job is stuck: the queue is empty
  EXPECT_TRUE(w.can_take(0));
  EXPECT_TRUE(w.can_take(47 * kMiB)) << "two packs fit";
  EXPECT_FALSE(w.can_take(48 * kMiB)) << "three do not";

  add(w, "2", "two");
  ASSERT_TRUE(w.commit());
  EXPECT_TRUE(w.can_take(31 * kMiB));
  EXPECT_FALSE(w.can_take(33 * kMiB));
  add(w, "3", "three");
  ASSERT_TRUE(w.commit());
  ASSERT_TRUE(w.queue_full());

  // A full queue still takes content that fills no pack: the open pack
  // grows, and what it holds counts.
  std::string most = pseudo_random(15 * kMiB, 8);
  ASSERT_TRUE(w.can_take(most.size()));
  std::atomic<bool> added{false};
  std::thread stopper([&, h = w.stop_handle()] {
    // Were the hand-over to wait, only this stop would end it.
    for (int i = 0; i < 10'000 && !added.load(); ++i)
      std::this_thread::sleep_for(1ms);
    if (!added.load()) h.stop();
  });
  auto r = w.add_file(meta("4", most), Content::Buffer{as_bytes(most)});
  added = true;
  stopper.join();
  ASSERT_TRUE(r) << "the hand-over did not wait";
  EXPECT_TRUE(w.can_take(512 * 1024));
  EXPECT_FALSE(w.can_take(kMiB + 1)) << "the open pack would reach its target";
}

TEST_F(WriterTest, AStopFromAnotherThreadEndsAWaitingCommit) {
  Writer w = start_stuck();
  for (std::string name : {"2", "3"}) {
    add(w, name, name);
    ASSERT_TRUE(w.commit());
  }
  ASSERT_TRUE(w.queue_full());
  add(w, "4", "4");
  std::thread stopper([h = w.stop_handle()] {
    std::this_thread::sleep_for(20ms);
    h.stop();
  });
  EXPECT_EQ(w.commit().error(), Error::stopped());
  stopper.join();
  EXPECT_EQ(w.pending_files(), 3u) << "the dropped job's file is not pending any more";
}

TEST_F(WriterTest, CommitAfterTheThreadEndedDropsThePendingFiles) {
  Writer w = start();
  auto handle = w.stop_handle();
  faults->before({.op = "put"}, [&](const testing::Call&) { handle.stop(); });
  faults->fail({.op = "put"});
  add(w, "first", "1");
  ASSERT_TRUE(w.commit());
  eventually([&] { return !w.running(); });
  add(w, "second", "2");
  EXPECT_EQ(w.commit().error(), Error::stopped());
  EXPECT_TRUE(w.commit()) << "nothing pending: the files went with the job";
  auto events = w.finish(kLong).value();
  EXPECT_EQ(only<Failed>(events).size(), 1u);
  EXPECT_TRUE(numbers(layout::journal_prefix(kWriterDevice)).empty());
}

TEST_F(WriterTest, AMarkerAppearingBeforeTheJournalRejectsTheSegment) {
  const std::string other_pack(32, 'a');
  std::string theirs = "chunk another device stored";
  std::string mine = "chunk of this device";
  Writer w = start();
  w.require_recent_cleanup(43'200s);
  w.index_read({{id_of(theirs), other_pack}}, {}, clock->steady());
  EXPECT_EQ(add(w, "theirs", theirs), 0u);
  EXPECT_GT(add(w, "mine", mine), 0u);

  // Cleanup condemns the other pack while ours is being stored, and the
  // check before the journal is due to list the markers again.
  faults->after({.op = "put", .pattern = "index/*"}, [&](const testing::Call&) {
    ASSERT_TRUE(vault.local->put(layout::condemned_key(other_pack), as_bytes("m")));
    clock->advance(20s);
  });
  ASSERT_TRUE(w.commit());
  auto events = w.finish(kLong).value();
  auto rejected = only<Rejected>(events);
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].seq, 1u);
  ASSERT_EQ(rejected[0].files.size(), 2u);
  EXPECT_EQ(rejected[0].files[0].path, "theirs");
  EXPECT_TRUE(only<Committed>(events).empty());
  EXPECT_EQ(numbers(layout::index_prefix(kWriterDevice)), (std::vector<uint64_t>{1}));
  EXPECT_TRUE(numbers(layout::journal_prefix(kWriterDevice)).empty());

  // Sent again, both chunks are stored afresh.
  Writer again = start();
  again.require_recent_cleanup(43'200s);
  again.index_read({{id_of(theirs), other_pack}}, std::vector{other_pack}, clock->steady());
  EXPECT_GT(add(again, "theirs", theirs), 0u);
  ASSERT_TRUE(again.commit());
  EXPECT_EQ(only<Committed>(again.finish(kLong).value()).size(), 1u);
}

TEST_F(WriterTest, ARejectedJobsChunksAreForgotten) {
  const std::string other_pack(32, 'b');
  std::string theirs = "theirs", mine = "mine";
  Writer w = start();
  w.learn(other_pack, std::vector{id_of(theirs)});
  add(w, "theirs", theirs);
  add(w, "mine", mine);
  // A gap in the listings: packs are not to be trusted any more.
  w.require_recent_cleanup(10s);
  w.cleanup_listed({}, clock->steady());
  EXPECT_TRUE(w.needs_fresh_index());
  ASSERT_TRUE(w.commit());
  eventually([&] { return w.pending_files() == 0; });
  ASSERT_EQ(only<Rejected>(w.events()).size(), 1u);
  EXPECT_GT(add(w, "mine", mine), 0u) << "the refused job's own chunk is stored again";
  EXPECT_GT(add(w, "theirs", theirs), 0u);
  ASSERT_TRUE(w.commit());
  EXPECT_EQ(only<Committed>(w.finish(kLong).value()).size(), 1u);
}

// A chunk claimed again after its job was refused lies in a pack still to
// come: a journal queued before, which counted on it, is refused too rather
// than stored ahead of the chunk.
TEST_F(WriterTest, AJournalCountingOnAChunkClaimedAgainWaitsForItsPack) {
  const std::string other_pack(32, 'c');
  std::string theirs = "chunk another device stored", mine = "chunk of this device";
  Writer w = start();
  w.require_recent_cleanup(43'200s);
  w.index_read({{id_of(theirs), other_pack}}, {}, clock->steady());
  EXPECT_EQ(add(w, "theirs", theirs), 0u);
  EXPECT_GT(add(w, "mine", mine), 0u);
  ASSERT_TRUE(vault.local->put(layout::condemned_key(other_pack), as_bytes("m")));
  clock->advance(20s);

  // Each job's check lists the markers; each listing waits for its turn.
  Turns listings;
  faults->before({.op = "list", .pattern = "gc/condemned/*", .times = 0},
                 [&](const testing::Call&) {
                   listings.take();
                   clock->advance(20s);
                 });
  ASSERT_TRUE(w.commit());  // 1: pack [mine], journal [theirs, mine]
  EXPECT_EQ(add(w, "copy", mine), 0u) << "the same content as the queued own chunk";
  ASSERT_TRUE(w.commit());  // 2: journal [copy]
  std::vector<Event> seen;
  auto take = [&] {
    for (Event& e : w.events())
      seen.push_back(std::move(e));
  };
  listings.let_through(1);
  eventually([&] { return take(), only<Rejected>(seen).size() == 1; });
  // The refused "mine" is sent again, as the engine does: its chunk is
  // claimed afresh, for a pack not yet handed over.
  EXPECT_GT(add(w, "mine", mine), 0u);
  listings.let_through(std::numeric_limits<int>::max());
  eventually(
      [&] { return take(), only<Rejected>(seen).size() + only<Committed>(seen).size() == 2; });

  std::set<ChunkId> indexed;
  for (uint64_t seq : numbers(layout::index_prefix(kWriterDevice)))
    for (const pack::Entry& e : index(seq).entries)
      indexed.insert(e.id);
  for (uint64_t seq : numbers(layout::journal_prefix(kWriterDevice)))
    for (const FileVersion& f : journal(seq).files)
      for (const ChunkId& id : f.chunks)
        EXPECT_TRUE(indexed.contains(id)) << f.path << " was stored before its chunk";
  auto rejected = only<Rejected>(seen);
  ASSERT_EQ(rejected.size(), 2u);
  ASSERT_EQ(rejected[1].files.size(), 1u);
  EXPECT_EQ(rejected[1].files[0].path, "copy");
}

// What a writer stored, apart from the random parts (pack names, nonces).
struct Stored {
  std::vector<uint64_t> seqs;
  std::vector<std::vector<ChunkId>> pack_chunks;
  std::vector<uint64_t> pack_bytes;
  std::vector<std::vector<pack::Entry>> index_entries;
  std::vector<std::vector<FileVersion>> journals;
};

// The same files, deletions and rescued chunks, with several packs filling
// along the way, through a writer that seals with `seal_threads` threads.
Stored write_the_same(unsigned seal_threads) {
  TestVault vault;
  RepoPtr repo = vault.repo;
  auto clock = std::make_shared<util::ManualClock>();
  auto sleeper = std::make_shared<util::RecordingSleeper>(clock);
  Writer w =
      Writer::start(repo, std::string(kWriterDevice), {}, {clock, sleeper}, seal_threads).value();
  auto meta = [](const std::string& path, const std::string& content) {
    writer::Meta m;
    m.path = path;
    m.size = content.size();
    m.hash = util::blake3::hash(as_bytes(content));
    m.at_ms = 7;
    m.vv = {{std::string(kWriterDevice), 1}};
    return m;
  };
  auto add = [&](const std::string& path, const std::string& content) {
    EXPECT_TRUE(w.add_file(meta(path, content), Content::Buffer{as_bytes(content)}));
  };
  for (int i = 0; i < 200; ++i) {
    // Text that compresses, some of it the same.
    std::string text;
    for (int line = 0; line < 50 + i * 7; ++line)
      text += fmt::format("line {} of file {}: {}\n", line, i % 150, line * i % 13);
    add(fmt::format("src/{}.c", i), text);
    if (i % 40 == 5) {
      // Content that stays raw, large enough to fill packs.
      std::string big = pseudo_random(1 << 20, static_cast<uint64_t>(i));
      EXPECT_TRUE(w.add_file(meta(fmt::format("big/{}", i), big), reader_of(big)));
      add(fmt::format("big/{}.copy", i), big);
    }
    if (i % 50 == 7) w.remove(fmt::format("src/{}.c", i - 1), {{std::string(kWriterDevice), 2}}, 8);
    if (i == 120) {
      std::string rescued = "rescued chunk";
      ChunkId id = repo->keys().chunk_id(as_bytes(rescued));
      EXPECT_TRUE(w.add_sealed(id, repo->keys().seal_chunk(id, as_bytes(rescued))));
    }
    if (i == 150) {
      EXPECT_TRUE(w.commit());
    }
    if (i % 50 == 3)
      add(fmt::format("noise/{}", i), pseudo_random(4 << 20, 1000 + static_cast<uint64_t>(i)));
  }
  EXPECT_TRUE(w.commit());
  Stored out;
  const std::vector<Event> events = w.finish(kLong).value();
  for (const Event& e : events) {
    const auto* c = std::get_if<Committed>(&e);
    if (!c) continue;
    out.seqs.push_back(c->seq);
    out.pack_chunks.push_back(c->chunks);
    out.pack_bytes.push_back(c->pack_bytes);
    if (c->pack_bytes != 0) {
      out.index_entries.push_back(
          repo->get_sealed<IndexSegment>(layout::index_key(kWriterDevice, c->seq)).value().entries);
    }
    if (c->journal) {
      out.journals.push_back(
          repo->get_sealed<JournalSegment>(layout::journal_key(kWriterDevice, c->seq))
              .value()
              .files);
    }
  }
  return out;
}

TEST(WriterSealThreads, StoreWhatSealingInPlaceStores) {
  Stored in_place = write_the_same(0);
  Stored threads = write_the_same(3);
  ASSERT_GT(in_place.index_entries.size(), in_place.journals.size())
      << "a pack filled along the way";
  EXPECT_EQ(threads.seqs, in_place.seqs);
  EXPECT_EQ(threads.pack_chunks, in_place.pack_chunks);
  EXPECT_EQ(threads.pack_bytes, in_place.pack_bytes);
  EXPECT_EQ(threads.index_entries, in_place.index_entries);
  EXPECT_EQ(threads.journals, in_place.journals);
}

}  // namespace
}  // namespace fernhold::store
