#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>

#include "store/layout.h"
#include "store/repo.h"
#include "store/vault_fixture.h"
#include "testing/expected.h"

namespace fernhold::store {
namespace {

namespace fs = std::filesystem;
using testing::Call;
using testing::TestVault;
using KeyList = std::vector<std::string>;

using testing::kDev;
const std::string kOtherDevice = "d000000000000002";

// A version as a device records it, author and vector left for
// normalisation to fill in.
FileVersion version(std::string path, int64_t at_ms) {
  FileVersion f;
  f.path = std::move(path);
  f.at_ms = at_ms;
  f.hash = std::string(64, '0');
  return f;
}

std::vector<std::string> paths(const std::vector<FileVersion>& files) {
  std::vector<std::string> out;
  for (const FileVersion& f : files)
    out.push_back(f.path);
  return out;
}

// Device kDev: journal segments 3 to 12, each with one file "s{n}", and a
// checkpoint numbered 10 whose entries were recorded in segments 4, 8 and 9.
// Device kOtherDevice: checkpoints 5 and 10 and segment 11.
struct JournalVault : TestVault {
  JournalVault() {
    for (uint64_t n = 3; n <= 12; ++n) {
      put(layout::journal_key(kDev, n),
          JournalSegment{
              kDev, n, {version(fmt::format("s{}", n), static_cast<int64_t>(n))}, {}, {}});
    }
    Checkpoint cp{kDev, 10, {}, {RepoHead{"", "main", "abc", 1}}, {}};
    for (uint64_t n : {4, 8, 9})
      cp.entries.push_back({n, version(fmt::format("c{}", n), static_cast<int64_t>(n))});
    cp.replaced.push_back(Replaced{version("old", 1), 2, kDev, false});
    put(layout::checkpoint_key(kDev, 10), cp);

    Checkpoint early{kOtherDevice, 5, {{5, version("early", 5)}}, {}, {}};
    Checkpoint late{kOtherDevice, 10, {{10, version("late", 10)}}, {}, {}};
    put(layout::checkpoint_key(kOtherDevice, 5), early);
    put(layout::checkpoint_key(kOtherDevice, 10), late);
    put(layout::journal_key(kOtherDevice, 11),
        JournalSegment{kOtherDevice, 11, {version("o11", 11)}, {}, {}});

    index = {{layout::index_key(kDev, 3), IndexSegment{"p3", 10, {}, 3}},
             {layout::index_key(kOtherDevice, 1), IndexSegment{"p1", 20, {}, 1}}};
    for (const auto& [key, seg] : index)
      put(key, seg);
    rec->clear();
  }

  template <class T>
  void put(const std::string& key, const T& record) {
    ASSERT_OK(repo->put_sealed(key, record));
  }

  // Compaction elsewhere folds segments 11 and 12 into a checkpoint 12 that
  // also holds c8, and deletes the segments (and the checkpoint 10 with
  // `old_too`), just as `trigger` is first read: that read finds it gone.
  void fold_when_read(std::string trigger, bool old_too) {
    rec->set_hook(
        [this, trigger, old_too, done = false](const Call& c) mutable -> std::optional<Error> {
          if (c.op != "get" || c.key != trigger || done) return std::nullopt;
          done = true;
          const std::string key = layout::checkpoint_key(kDev, 12);
          Checkpoint newer{kDev, 12, {{8, version("c8", 8)}, {12, version("s12", 12)}}, {}, {}};
          EXPECT_OK(local->put(key, repo->keys().seal_meta(key, util::as_bytes(newer.to_json()))));
          for (uint64_t n = 3; n <= 12; ++n)
            EXPECT_OK(local->remove(layout::journal_key(kDev, n)));
          if (old_too) EXPECT_OK(local->remove(layout::checkpoint_key(kDev, 10)));
          return Error::not_found(c.key);
        });
  }

  std::vector<std::pair<std::string, IndexSegment>> index;
};

TEST(Snapshot, TakesTheNewestCheckpointAndTheSegmentsAfterIt) {
  JournalVault v;
  auto snap = v.repo->snapshot();
  ASSERT_OK(snap);
  EXPECT_EQ(paths(snap->files),
            (std::vector<std::string>{"c4", "c8", "c9", "late", "s11", "s12", "o11"}));
  // Checkpoint entries are taken as stored; segments are normalised.
  EXPECT_EQ(snap->files[0].author, "");
  EXPECT_TRUE(snap->files[0].vv.empty());
  EXPECT_EQ(snap->files[4].author, kDev);
  EXPECT_EQ(snap->files[4].vv, (VersionVector{{kDev, 11}}));
  ASSERT_EQ(snap->replaced.size(), 1u);
  EXPECT_EQ(snap->replaced[0].version.path, "old");
  EXPECT_EQ(snap->heads, (std::map<std::string, uint64_t>{{kDev, 12}, {kOtherDevice, 11}}));
  // Index keys sort device by device.
  EXPECT_EQ(snap->index,
            (std::vector<std::pair<std::string, IndexSegment>>{v.index[0], v.index[1]}));

  // Folded segments and the older checkpoint are never read.
  std::set<std::string> read;
  for (const std::string& k : v.rec->keys("get"))
    read.insert(k);
  EXPECT_EQ(read, (std::set<std::string>{
                      layout::checkpoint_key(kDev, 10), layout::journal_key(kDev, 11),
                      layout::journal_key(kDev, 12), layout::checkpoint_key(kOtherDevice, 10),
                      layout::journal_key(kOtherDevice, 11), v.index[0].first, v.index[1].first}));
  EXPECT_EQ(v.rec->keys("list"), (KeyList{"journal/", "index/"}));
}

TEST(Snapshot, EmptyVault) {
  TestVault v;
  Snapshot snap = v.repo->snapshot().value();
  EXPECT_TRUE(snap.files.empty() && snap.replaced.empty() && snap.index.empty() &&
              snap.heads.empty());
}

TEST(Snapshot, DamageFoldedAwayIsNotReadButDamageInTheIndexIs) {
  JournalVault v;
  fernhold::testing::write_file(v.dir / layout::journal_key(kDev, 5), "damaged");
  ASSERT_OK(v.repo->snapshot());
  fernhold::testing::write_file(v.dir / layout::index_key(kDev, 9), "damaged");
  auto snap = v.repo->snapshot();
  ASSERT_FALSE(snap);
  EXPECT_TRUE(snap.error().is(Error::Kind::Corrupt));
}

TEST(ChangesAfter, PositionsBeforeAtAndAfterTheCheckpoint) {
  JournalVault v;
  auto at7 = v.repo->changes_after(kDev, 7);
  ASSERT_OK(at7);
  ASSERT_EQ(at7->size(), 3u);
  EXPECT_EQ((*at7)[0].seq, 10u);
  EXPECT_EQ((*at7)[0].device, kDev);
  EXPECT_EQ(paths((*at7)[0].files), (std::vector<std::string>{"c8", "c9"}));
  // Built from the checkpoint, then normalised like any segment.
  EXPECT_EQ((*at7)[0].files[0].author, kDev);
  EXPECT_EQ((*at7)[0].files[0].vv, (VersionVector{{kDev, 8}}));
  EXPECT_EQ((*at7)[0].repos.size(), 1u);
  EXPECT_EQ((*at7)[0].replaced.size(), 1u);
  EXPECT_EQ((*at7)[1].seq, 11u);
  EXPECT_EQ((*at7)[2].seq, 12u);
  EXPECT_EQ(paths((*at7)[2].files), std::vector<std::string>{"s12"});
  EXPECT_EQ(v.rec->count("get", layout::journal_key(kDev, 9)), 0u);

  auto at10 = v.repo->changes_after(kDev, 10).value();
  ASSERT_EQ(at10.size(), 2u);
  EXPECT_EQ(at10[0].seq, 11u);
  EXPECT_EQ(at10[1].seq, 12u);
  EXPECT_TRUE(v.repo->changes_after(kDev, 12).value().empty());
  EXPECT_TRUE(v.repo->changes_after("unknown", 0).value().empty());
}

// The pieces `read_changes` hands over, as "seq:last:paths".
struct Pieces {
  std::vector<std::string> shown;
  std::vector<JournalPart> parts;
};
Pieces read_pieces(const Repo& repo, std::string_view device, uint64_t after, size_t part,
                   size_t stop_after = SIZE_MAX) {
  Pieces out;
  auto r = repo.read_changes(
      device, after,
      [&](JournalPart& p) {
        std::string shown = fmt::format("{}:{}:", p.segment.seq, p.last ? "last" : "more");
        for (const FileVersion& f : p.segment.files)
          shown += f.path + ",";
        for (const Replaced& old : p.segment.replaced)
          shown += "~" + old.version.path + ",";
        out.shown.push_back(std::move(shown));
        out.parts.push_back(std::move(p));
        return out.parts.size() < stop_after;
      },
      part);
  EXPECT_OK(r);
  return out;
}

TEST(ReadChanges, HandsACheckpointOverInPiecesAndHoldsOnePieceOrSegmentAtATime) {
  JournalVault v;
  // A checkpoint 20 of 9 entries and 2 replaced versions, after the one
  // numbered 10, and segments 21 and 22.
  Checkpoint cp{kDev, 20, {}, {RepoHead{"", "main", "def", 2}}, {}};
  for (uint64_t n = 1; n <= 9; ++n)
    cp.entries.push_back({n + 11, version(fmt::format("e{}", n), static_cast<int64_t>(n))});
  cp.replaced = {Replaced{version("r1", 1), 2, kDev, false},
                 Replaced{version("r2", 1), 2, kDev, true}};
  v.put(layout::checkpoint_key(kDev, 20), cp);
  for (uint64_t n : {21, 22})
    v.put(layout::journal_key(kDev, n), JournalSegment{kDev, n, {version("t", 1)}, {}, {}});
  ASSERT_EQ(v.repo->journal_high_water(), 0u);

  // Entries recorded at 12 and 13 are old news at position 13.
  Pieces p = read_pieces(*v.repo, kDev, 13, 3);
  EXPECT_EQ(p.shown, (std::vector<std::string>{"20:more:e3,e4,e5,", "20:more:e6,e7,e8,",
                                               "20:more:e9,~r1,~r2,", "20:last:", "21:last:t,",
                                               "22:last:t,"}));
  EXPECT_LE(v.repo->journal_high_water(), 3u);
  // Every piece is normalised; the heads ride on the checkpoint's last piece.
  EXPECT_EQ(p.parts[0].segment.files[0].author, kDev);
  EXPECT_TRUE(p.parts[0].segment.repos.empty());
  EXPECT_EQ(p.parts[3].segment.repos, cp.repos);

  // The whole list reads as one segment per checkpoint, as before.
  auto whole = v.repo->changes_after(kDev, 13).value();
  ASSERT_EQ(whole.size(), 3u);
  EXPECT_EQ(paths(whole[0].files),
            (std::vector<std::string>{"e3", "e4", "e5", "e6", "e7", "e8", "e9"}));
  EXPECT_EQ(whole[0].replaced.size(), 2u);
  EXPECT_EQ(whole[0].repos, cp.repos);

  // Told to stop, it stops.
  EXPECT_EQ(read_pieces(*v.repo, kDev, 13, 3, 2).shown.size(), 2u);
}

TEST(ReadChanges, ADamagedCheckpointHandsOverNothing) {
  JournalVault v;
  const std::string key = layout::checkpoint_key(kDev, 20);
  // Good entries first, then one without its hash.
  const std::string good = version("fine", 1).to_json();
  std::string bad = good;
  bad.erase(bad.find(",\"hash\""), 74);
  ASSERT_FALSE(FileVersion::from_json(bad));
  const std::string text = fmt::format(
      R"({{"device":"{}","seq":20,"entries":[{{"seq":15,"version":{}}},{{"seq":16,"version":{}}}],"repos":[],"replaced":[]}})",
      kDev, good, bad);
  ASSERT_OK(v.local->put(key, v.repo->keys().seal_meta(key, util::as_bytes(text))));
  size_t taken = 0;
  auto r = v.repo->read_changes(kDev, 12, [&](JournalPart&) { return ++taken, true; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Error::Kind::Corrupt));
  EXPECT_EQ(taken, 0u);
}

TEST(ReadChanges, GoesOnAfterTheLastWholeSegmentWhenTheJournalIsFoldedMeanwhile) {
  JournalVault v;
  // Once the checkpoint 10 was taken, compaction folds 11 and 12 into a
  // checkpoint 12 and deletes them before they are read.
  v.fold_when_read(layout::journal_key(kDev, 11), false);
  Pieces p = read_pieces(*v.repo, kDev, 7, 100);
  // c8 is not taken twice: the second listing starts after the checkpoint 10.
  EXPECT_EQ(p.shown, (std::vector<std::string>{"10:last:c8,c9,~old,", "12:last:s12,"}));
  EXPECT_EQ(v.rec->count("list_after"), 2u);
}

TEST(IndexAfter, NumbersAndNoRestart) {
  JournalVault v;
  ASSERT_OK(v.repo->put_sealed(layout::index_key(kDev, 7), IndexSegment{"p7", 7, {}, 7}));
  auto after = v.repo->index_after(kDev, 3).value();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].first, 7u);
  EXPECT_EQ(after[0].second.pack, "p7");
  EXPECT_EQ(v.repo->index_after(kDev, 0).value().size(), 2u);

  v.rec->set_hook([](const Call& c) -> std::optional<Error> {
    if (c.op == "get") return Error::not_found(c.key);
    return std::nullopt;
  });
  v.rec->clear();
  auto gone = v.repo->index_after(kDev, 0);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(Error::Kind::NotFound));
  EXPECT_EQ(v.rec->count("list_after"), 1u);
}

// ---- Restarting when objects vanish ----

TEST(Snapshot, StartsAgainWhenASegmentVanishes) {
  JournalVault v;
  const std::string victim = layout::journal_key(kDev, 11);
  // Compaction elsewhere deletes the segment between our listing and read.
  v.rec->set_hook([&, done = false](const Call& c) mutable -> std::optional<Error> {
    if (c.op == "get" && c.key == victim && !done) {
      done = true;
      EXPECT_OK(v.local->remove(victim));
    }
    return std::nullopt;
  });
  auto snap = v.repo->snapshot();
  ASSERT_OK(snap);
  EXPECT_EQ(paths(snap->files), (std::vector<std::string>{"c4", "c8", "c9", "late", "s12", "o11"}));
  EXPECT_EQ(v.rec->count("list", "journal/"), 2u);
}

TEST(Snapshot, GivesUpAfterSixAttempts) {
  JournalVault v;
  const std::string victim = layout::journal_key(kDev, 12);
  int misses = 0;
  v.rec->set_hook([&](const Call& c) -> std::optional<Error> {
    if (c.op == "get" && c.key == victim) {
      ++misses;
      return Error::not_found(victim);
    }
    return std::nullopt;
  });
  auto snap = v.repo->snapshot();
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error(), Error::not_found(victim));
  EXPECT_EQ(misses, 6);
  EXPECT_EQ(v.rec->count("list", "journal/"), 6u);

  // The fifth miss in a row is still followed by a good attempt.
  misses = 0;
  v.rec->set_hook([&](const Call& c) -> std::optional<Error> {
    if (c.op == "get" && c.key == victim && ++misses <= 5) return Error::not_found(victim);
    return std::nullopt;
  });
  ASSERT_OK(v.repo->snapshot());
}

TEST(Snapshot, OtherFailuresEndItAtOnce) {
  JournalVault v;
  v.rec->set_hook([](const Call& c) -> std::optional<Error> {
    if (c.op == "list" && c.key == "index/") return Error::backend("down");
    return std::nullopt;
  });
  EXPECT_EQ(v.repo->snapshot().error(), Error::backend("down"));
  EXPECT_EQ(v.rec->count("list", "journal/"), 1u);
}

TEST(ChangesAfter, StartsAgainWhenTheCheckpointIsReplaced) {
  JournalVault v;
  // Compaction folds segments 11 and 12 into a new checkpoint 12 and deletes
  // the old one while we read.
  v.fold_when_read(layout::checkpoint_key(kDev, 10), true);
  auto changes = v.repo->changes_after(kDev, 7);
  ASSERT_OK(changes);
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ((*changes)[0].seq, 12u);
  EXPECT_EQ(paths((*changes)[0].files), (std::vector<std::string>{"c8", "s12"}));
  EXPECT_EQ(v.rec->count("list_after"), 2u);
}

// ---- The parallel reader ----

TEST(GetAll, PieceSizes) {
  struct Case {
    size_t keys, piece, threads;
  };
  for (Case c : {Case{0, 1, 0},
                 {1, 1, 1},
                 {5, 1, 5},
                 {16, 1, 16},
                 {17, 2, 9},
                 {100, 7, 15},
                 {256, 16, 16},
                 {257, 17, 16}}) {
    EXPECT_EQ(repo::piece_size(c.keys), c.piece) << c.keys;
    EXPECT_EQ((c.keys + c.piece - 1) / c.piece, c.threads) << c.keys;
  }
}

// A test vault with n index segments, and their keys.
KeyList put_segments(TestVault& v, size_t n) {
  KeyList keys;
  for (size_t i = 0; i < n; ++i) {
    keys.push_back(layout::index_key(kDev, i + 1));
    EXPECT_OK(v.repo->put_sealed(keys.back(), IndexSegment{fmt::format("p{}", i), i, {}, 0}));
  }
  v.rec->clear();
  return keys;
}

TEST(GetAll, ReadsPiecesOnNamedThreadsAtOnce) {
  TestVault v;
  EXPECT_TRUE(v.repo->get_all<IndexSegment>({}).value().empty());
  EXPECT_EQ(v.rec->calls().size(), 0u);

  KeyList keys = put_segments(v, 17);
  // Each reading thread holds its first read until all nine are under way,
  // so nine distinct threads must exist at once. The wait is bounded so a
  // reader with fewer threads fails the count instead of hanging.
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> waiting;
  v.rec->set_hook([&](const Call& c) -> std::optional<Error> {
    std::unique_lock lock(mu);
    if (waiting.insert(c.thread_id).second) {
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return waiting.size() >= 9; });
    }
    return std::nullopt;
  });
  auto all = v.repo->get_all<IndexSegment>(keys);
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 17u);
  for (size_t i = 0; i < 17; ++i)
    EXPECT_EQ((*all)[i].pack, fmt::format("p{}", i));
  EXPECT_EQ(waiting.size(), 9u);

  // Consecutive keys two by two on one thread, in order.
  std::vector<Call> calls = v.rec->calls();
  std::map<std::thread::id, KeyList> by_thread;
  for (const Call& c : calls) {
    EXPECT_EQ(c.thread, "vault read");
    by_thread[c.thread_id].push_back(c.key);
  }
  std::set<KeyList> pieces;
  for (auto& [id, ks] : by_thread)
    pieces.insert(ks);
  std::set<KeyList> expected;
  for (size_t i = 0; i < 17; i += 2)
    expected.insert(KeyList(keys.begin() + i, keys.begin() + std::min<size_t>(i + 2, 17)));
  EXPECT_EQ(pieces, expected);
}

TEST(GetAll, TheEarliestFailingPieceDecides) {
  TestVault v;
  KeyList keys = put_segments(v, 16);  // one key per piece
  std::mutex mu;
  std::condition_variable cv;
  bool later_failed = false;
  v.rec->set_hook([&](const Call& c) -> std::optional<Error> {
    std::unique_lock lock(mu);
    if (c.key == keys[4]) {
      later_failed = true;
      cv.notify_all();
      return Error::backend("piece 5");
    }
    if (c.key == keys[1]) {
      // Fails only after piece 5 has failed.
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return later_failed; });
      return Error::backend("piece 2");
    }
    return std::nullopt;
  });
  EXPECT_EQ(v.repo->get_all<IndexSegment>(keys).error(), Error::backend("piece 2"));
  EXPECT_EQ(v.rec->calls().size(), 16u);  // every thread ran to its end
}

TEST(GetAll, AnExceptionInAReaderIsAFailure) {
  TestVault v;
  KeyList keys = put_segments(v, 3);
  v.rec->set_hook([&](const Call& c) -> std::optional<Error> {
    if (c.key == keys[2]) throw std::runtime_error("boom");
    return std::nullopt;
  });
  auto r = v.repo->get_all<IndexSegment>(keys);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Error::Kind::Io));
  EXPECT_EQ(r.error().to_string(), "fetch thread panicked");
}

}  // namespace
}  // namespace fernhold::store
