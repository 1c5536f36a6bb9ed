/*
 * Checks how gc::compact folds one device's numbered journal segments, and an earlier checkpoint
 * if there is one, into a new checkpoint, and how the undo window is chosen. The Compact tests
 * share one path: a Journal places sealed records in a vault, a fold runs against the fixed kNow,
 * and the returned counts, the new checkpoint or the remaining keys are compared. The recorder rec
 * shows which storage calls were made; clearing it after the setup leaves those of the fold. Hooks
 * set on it make chosen calls fail.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "store/gc.h"
#include "store/layout.h"
#include "store/vault_fixture.h"
#include "testing/expected.h"

namespace fernhold::store {
namespace {

using testing::Call;
using testing::TestVault;
using KeyList = std::vector<std::string>;
using std::chrono::hours;

using testing::kDev;
const std::string kOtherAuthor = "e000000000000002";
// Compaction gets this as the current time, so what falls inside the undo window does not depend
// on the machine's clock.
constexpr int64_t kNow = 1'700'000'000'000;
constexpr util::Millis kDay = hours(24);

// A version of `path` whose content is named by one letter.
FileVersion version(std::string path, char content, int64_t at_ms) {
  FileVersion f;
  f.path = std::move(path);
  // Equal letters give equal hashes, so two versions of a path with one letter count as the same
  // content written twice.
  f.hash = std::string(64, content);
  f.size = 1;
  f.at_ms = at_ms;
  return f;
}

FileVersion deletion(std::string path, int64_t at_ms) {
  FileVersion f;
  f.path = std::move(path);
  f.deleted = true;
  f.at_ms = at_ms;
  return f;
}

struct Journal : TestVault {
  void segment(uint64_t seq, std::vector<FileVersion> files, std::vector<RepoHead> repos = {}) {
    place(layout::journal_key(kDev, seq),
          JournalSegment{kDev, seq, std::move(files), std::move(repos), {}});
  }
  void checkpoint(const Checkpoint& cp) { place(layout::checkpoint_key(kDev, cp.seq), cp); }
  Checkpoint read_checkpoint(uint64_t seq) {
    return repo->get_sealed<Checkpoint>(layout::checkpoint_key(kDev, seq)).value();
  }
  KeyList listing() { return local->list(layout::journal_prefix(kDev)).value(); }

  // The result has three states: an error, success with an empty optional when too few segments
  // are there, and success with the counts of a fold. Check the Result before looking into the
  // optional.
  Result<std::optional<gc::Compacted>> compact(uint64_t min_segments, util::Millis window = kDay) {
    return gc::compact(*repo, kDev, min_segments, window, kNow);
  }
};

TEST(Compact, WaitsForEnoughSegmentsThenFoldsThemAll) {
  Journal j;
  // n % 7 gives the seven paths f0 to f6, rewritten with the same content each time, so nothing
  // counts as replaced.
  for (uint64_t n = 1; n <= 499; ++n)
    j.segment(n, {version("f" + std::to_string(n % 7), 'a', kNow)});
  j.rec->clear();
  auto r = j.compact(500);
  ASSERT_OK(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(j.rec->keys("list"), KeyList{layout::journal_prefix(kDev)});
  EXPECT_EQ(j.rec->count("put") + j.rec->count("remove") + j.rec->count("get"), 0u);

  j.segment(500, {version("last", 'b', kNow)});
  r = j.compact(500);
  ASSERT_OK(r);
  ASSERT_TRUE(*r);
  // The fields are the highest folded number, the files in the checkpoint, the replaced records
  // kept and the keys deleted. Seven f paths and "last" make 8, and 500 segments go.
  EXPECT_EQ(**r, (gc::Compacted{500, 8, 0, 500}));
  EXPECT_EQ(j.listing(), KeyList{layout::checkpoint_key(kDev, 500)});
}

// A checkpoint does not count as a segment: with checkpoint 4 alone there is still nothing to
// fold. Once segment 5 exists both are folded, so 2 keys go.
TEST(Compact, MinimumOfZeroStillNeedsOneSegment) {
  Journal j;
  auto r = j.compact(0);
  ASSERT_OK(r);
  EXPECT_FALSE(*r);

  j.checkpoint(Checkpoint{kDev, 4, {{4, version("a", 'a', 1)}}, {}, {}});
  r = j.compact(0);
  ASSERT_OK(r);
  EXPECT_FALSE(*r);

  j.segment(5, {version("b", 'b', 2)});
  r = j.compact(0);
  ASSERT_OK(r);
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, (gc::Compacted{5, 2, 0, 2}));
  EXPECT_EQ(j.listing(), KeyList{layout::checkpoint_key(kDev, 5)});
}

// Each time is t plus the segment number, and number 5 is left out, so gaps are allowed. Path "a"
// is overwritten by another author, "same" is rewritten unchanged, and "c" is written, deleted and
// written again.
TEST(Compact, FoldTable) {
  Journal j;
  const int64_t t = kNow - 1000;
  FileVersion a7 = version("a", '2', t + 7);
  a7.author = kOtherAuthor;  // another author's version carried in this journal
  j.segment(3, {version("a", '1', t + 3), version("same", 's', t + 3), version("c", '1', t + 3)});
  j.segment(4, {deletion("c", t + 4)});
  j.segment(6, {version("c", '2', t + 6)});
  j.segment(7, {a7, version("same", 's', t + 7)});

  auto r = j.compact(0);
  ASSERT_OK(r);
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, (gc::Compacted{7, 3, 2, 4}));
  Checkpoint cp = j.read_checkpoint(7);
  EXPECT_EQ(cp.device, kDev);
  ASSERT_EQ(cp.entries.size(), 3u);
  // Entries in path order, each with the segment that carried it, normalised.
  EXPECT_EQ(cp.entries[0].seq, 7u);
  EXPECT_EQ(cp.entries[0].version.hash, a7.hash);
  EXPECT_EQ(cp.entries[0].version.author, kOtherAuthor);
  EXPECT_EQ(cp.entries[1].version.path, "c");
  EXPECT_EQ(cp.entries[1].seq, 6u);
  EXPECT_EQ(cp.entries[1].version.vv, (VersionVector{{kDev, static_cast<uint64_t>(t + 6)}}));
  EXPECT_EQ(cp.entries[2].version.path, "same");
  // The content did not change, yet the entry takes the number of the latest segment that wrote
  // it, 7 and not 3.
  EXPECT_EQ(cp.entries[2].seq, 7u);

  // The version before the deletion is kept as replaced by a deletion; the
  // deletion itself and the same content written twice leave nothing.
  ASSERT_EQ(cp.replaced.size(), 2u);
  // Replaced records come in the order of the replacements, "c" at t + 4 before "a" at t + 7,
  // unlike the entries.
  EXPECT_EQ(cp.replaced[0].version.path, "c");
  EXPECT_EQ(cp.replaced[0].version.hash, std::string(64, '1'));
  EXPECT_EQ(cp.replaced[0].replaced_ms, t + 4);
  EXPECT_EQ(cp.replaced[0].by, kDev);
  EXPECT_TRUE(cp.replaced[0].deleted);
  EXPECT_EQ(cp.replaced[1].version.path, "a");
  EXPECT_EQ(cp.replaced[1].version.hash, std::string(64, '1'));
  EXPECT_EQ(cp.replaced[1].replaced_ms, t + 7);
  EXPECT_EQ(cp.replaced[1].by, kOtherAuthor);
  EXPECT_FALSE(cp.replaced[1].deleted);
}

TEST(Compact, ReplacedTimeIsTheLaterOfTheTwo) {
  // A clock that went back: the superseded version is the newer by time.
  Journal j;
  // Segment order decides which version wins, so content 2 replaces content 1 although its time is
  // 40 ms earlier. The record takes the larger of kNow - 10 and kNow - 50.
  j.segment(1, {version("p", '1', kNow - 10)});
  j.segment(2, {version("p", '2', kNow - 50)});
  ASSERT_OK(j.compact(0));
  Checkpoint cp = j.read_checkpoint(2);
  ASSERT_EQ(cp.replaced.size(), 1u);
  EXPECT_EQ(cp.replaced[0].replaced_ms, kNow - 10);
}

TEST(Compact, ReplacedRecordsAtTheCutoff) {
  const int64_t cutoff = kNow - kDay.count();
  struct Case {
    int64_t replaced_ms;
    bool kept;
  };
  // The bound is exclusive: a record replaced exactly one day before kNow is dropped, and one a
  // millisecond later is kept.
  for (Case c : {Case{cutoff - 1, false}, Case{cutoff, false}, Case{cutoff + 1, true}}) {
    SCOPED_TRACE(c.replaced_ms - cutoff);
    Journal j;
    j.segment(1, {version("p", '1', c.replaced_ms - 5)});
    j.segment(2, {version("p", '2', c.replaced_ms)});
    auto r = j.compact(0);
    ASSERT_OK(r);
    EXPECT_EQ((*r)->replaced, c.kept ? 1u : 0u);
    EXPECT_EQ(j.read_checkpoint(2).replaced.size(), c.kept ? 1u : 0u);
  }
}

TEST(Compact, CarriesTheOldCheckpointForward) {
  Journal j;
  const int64_t t = kNow - 1000;
  Checkpoint old{kDev,
                 4,
                 {{2, version("p", '1', t)}, {4, version("q", '1', t)}, {3, version("r", 'r', t)}},
                 {RepoHead{"", "main", "abc", t}, RepoHead{"lib", std::nullopt, "fed", t}},
                 {Replaced{version("p", '0', t - 5), t, kDev, false},
                  // The same content as the path's newest version: dropped.
                  Replaced{version("q", '2', t - 5), t, kDev, false},
                  // Outside the window: dropped.
                  Replaced{version("r", '0', t - 5), kNow - kDay.count(), kDev, false}}};
  j.checkpoint(old);
  j.segment(5, {version("q", '2', t + 5)}, {RepoHead{"", "main", "def", t + 5}});
  j.segment(6, {version("s", 's', t + 6)});

  auto r = j.compact(0);
  ASSERT_OK(r);
  // Paths p, q, r and s make 4 entries. Of the three old records just the one of p survives, and
  // content 1 of q joins it when segment 5 overwrites it, which makes 2. Checkpoint 4 and segments
  // 5 and 6 are the 3 deleted keys.
  EXPECT_EQ(**r, (gc::Compacted{6, 4, 2, 3}));
  Checkpoint cp = j.read_checkpoint(6);
  std::vector<std::pair<std::string, uint64_t>> entries;
  for (const Recorded& e : cp.entries)
    entries.emplace_back(e.version.path, e.seq);
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, uint64_t>>{
                         {"p", 2}, {"q", 5}, {"r", 3}, {"s", 6}}));
  EXPECT_EQ(cp.repos, (std::vector<RepoHead>{RepoHead{"", "main", "def", t + 5},
                                             RepoHead{"lib", std::nullopt, "fed", t}}));
  ASSERT_EQ(cp.replaced.size(), 2u);
  EXPECT_EQ(cp.replaced[0], old.replaced[0]);
  EXPECT_EQ(cp.replaced[1].version.hash, std::string(64, '1'));  // q from the checkpoint
  EXPECT_EQ(cp.replaced[1].replaced_ms, t + 5);
}

// The put has to come before the removes: a fold that stops in between then leaves extra keys
// behind, not lost data.
TEST(Compact, WritesFirstThenDeletesInListingOrderSparingUnnumberedKeys) {
  Journal j;
  // Leftovers of a fold that stopped early, the checkpoint it wrote, two new
  // segments and keys that carry no number.
  j.segment(1, {version("a", 'a', 1)});
  j.segment(2, {version("a", 'b', 2)});
  j.checkpoint(Checkpoint{kDev, 2, {{2, version("a", 'b', 2)}}, {}, {}});
  j.segment(3, {version("b", 'b', 3)});
  j.segment(4, {version("c", 'c', 4)});
  // Neither key is a plain numbered name. The second is built from number 9, yet the new
  // checkpoint must still be number 4.
  const std::string odd = layout::journal_prefix(kDev) + "notes";
  const std::string odd2 = layout::journal_key(kDev, 9) + ".bak";
  fernhold::testing::write_file(j.dir / odd, "x");
  fernhold::testing::write_file(j.dir / odd2, "x");
  j.rec->clear();

  auto r = j.compact(0);
  ASSERT_OK(r);
  EXPECT_EQ(**r, (gc::Compacted{4, 3, 0, 5}));
  std::vector<std::string> writes;
  for (const Call& c : j.rec->calls())
    if (c.op == "put" || c.op == "remove") writes.push_back(c.op + " " + c.key);
  EXPECT_EQ(
      writes,
      (KeyList{
          "put " + layout::checkpoint_key(kDev, 4), "remove " + layout::journal_key(kDev, 1),
          "remove " + layout::journal_key(kDev, 2), "remove " + layout::checkpoint_key(kDev, 2),
          "remove " + layout::journal_key(kDev, 3), "remove " + layout::journal_key(kDev, 4)}));
  // Folded segments are never read again.
  EXPECT_EQ(j.rec->count("get", layout::journal_key(kDev, 1)), 0u);
  EXPECT_EQ(j.listing(), (KeyList{layout::checkpoint_key(kDev, 4), odd2, odd}));
}

TEST(Compact, AFailedWriteDeletesNothingAndAFailedDeleteIsFinishedLater) {
  Journal j;
  for (uint64_t n = 1; n <= 3; ++n)
    j.segment(n, {version("p", static_cast<char>('0' + n), kNow - 10 + static_cast<int64_t>(n))});
  const KeyList before = j.listing();

  j.rec->set_hook([](const Call& c) -> std::optional<Error> {
    if (c.op == "put") return Error::backend("refused");
    return std::nullopt;
  });
  auto r = j.compact(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::backend("refused"));
  EXPECT_EQ(j.rec->count("remove"), 0u);
  EXPECT_EQ(j.listing(), before);

  j.rec->set_hook([&](const Call& c) -> std::optional<Error> {
    if (c.op == "remove" && c.key == layout::journal_key(kDev, 2)) return Error::backend("gone");
    return std::nullopt;
  });
  r = j.compact(0);
  ASSERT_FALSE(r);
  // Deleting stops at the first failure: segment 1 is gone, 2 was refused and 3 was not tried, but
  // the new checkpoint is in place.
  EXPECT_EQ(j.listing(), (KeyList{layout::journal_key(kDev, 2), layout::journal_key(kDev, 3),
                                  layout::checkpoint_key(kDev, 3)}));
  // Readers already see the fold, and the leftovers go with the next one.
  auto snap = j.repo->snapshot();
  ASSERT_OK(snap);
  // Segments 2 and 3 are still listed but must not be applied again: p stays at content 3, with 1
  // and 2 as its replaced versions.
  ASSERT_EQ(snap->files.size(), 1u);
  EXPECT_EQ(snap->files[0].hash, std::string(64, '3'));
  EXPECT_EQ(snap->replaced.size(), 2u);

  j.rec->set_hook(nullptr);
  j.segment(4, {version("q", 'q', kNow)});
  r = j.compact(0);
  ASSERT_OK(r);
  // Segments 2, 3 and 4 and checkpoint 3 are the 4 deleted keys; both replaced records belong to
  // p.
  EXPECT_EQ(**r, (gc::Compacted{4, 2, 2, 4}));
  EXPECT_EQ(j.listing(), KeyList{layout::checkpoint_key(kDev, 4)});
}

TEST(Compact, FailuresBeforeWritingAreReturned) {
  for (std::string op : {"list", "get"}) {
    SCOPED_TRACE(op);
    Journal j;
    j.checkpoint(Checkpoint{kDev, 1, {}, {}, {}});
    j.segment(2, {version("a", 'a', 1)});
    j.rec->clear();
    j.rec->set_hook([op](const Call& c) -> std::optional<Error> {
      if (c.op == op) return Error::backend("down");
      return std::nullopt;
    });
    auto r = j.compact(0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::backend("down"));
    EXPECT_EQ(j.rec->count("put") + j.rec->count("remove"), 0u);
  }
  // A damaged settings object is an error, not the default window.
  Journal j;
  j.segment(1, {version("a", 'a', 1)});
  fernhold::testing::write_file(j.dir / "settings", "damaged");
  // Journal::compact() passes a one-day window by default, so this calls gc::compact itself with
  // none, which makes the stored settings matter.
  auto r = gc::compact(*j.repo, kDev, 0, std::nullopt, kNow);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Error::Kind::Corrupt));
}

TEST(UndoWindow, OverrideElseKeepDays) {
  TestVault v;
  EXPECT_EQ(gc::undo_window(*v.repo, std::nullopt).value(), 30 * kDay);
  ASSERT_OK(v.repo->set_settings(VaultSettings{7}));
  EXPECT_EQ(gc::undo_window(*v.repo, std::nullopt).value(), 7 * kDay);
  EXPECT_EQ(gc::undo_window(*v.repo, hours(2)).value(), hours(2));
  ASSERT_OK(v.repo->set_settings(VaultSettings{4294967295u}));
  // The largest 32-bit number of days comes to about 3.7e17 ms, which fits int64_t but not 32
  // bits, so the product must be formed in 64 bits.
  EXPECT_EQ(gc::undo_window(*v.repo, std::nullopt).value().count(),
            int64_t{4294967295} * 86'400'000);
}

TEST(UndoWindow, StartIsClamped) {
  EXPECT_EQ(gc::window_start(kNow, kDay), kNow - 86'400'000);
  // -5 minus the largest int64_t lies 4 below the smallest one, and 5 minus the smallest lies 6
  // above the largest. Both must stop at the limit, since signed overflow is undefined.
  EXPECT_EQ(gc::window_start(-5, util::Millis(std::numeric_limits<int64_t>::max())),
            std::numeric_limits<int64_t>::min());
  EXPECT_EQ(gc::window_start(5, util::Millis(std::numeric_limits<int64_t>::min())),
            std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace fernhold::store
