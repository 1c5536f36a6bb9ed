#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "store/catalog.h"
#include "store/gc.h"
#include "store/gc_fixture.h"
#include "store/layout.h"
#include "store/restore.h"
#include "testing/expected.h"
#include "testing/temp_dir.h"

namespace fernhold::store {
namespace {

using fernhold::testing::pseudo_random;
using std::chrono::hours;
using std::chrono::minutes;
using testing::Call;
using testing::GcVault;
using KeyList = std::vector<std::string>;
using testing::Sealed;

const std::string kD = "d000000000000001";  // the cleaning device
const std::string kE = "e000000000000002";
constexpr util::Millis kGrace = hours(24);

std::string text(size_t n, uint64_t seed) {
  return pseudo_random(n, seed);
}

struct Cleanup : GcVault {
  Cleanup() { policy.undo_override = hours(48); }

  Result<gc::Collected> collect() { return gc::collect(*repo, kD, policy, seen, clock.now_ms()); }
  gc::Collected collect_ok() {
    auto r = collect();
    EXPECT_TRUE(r) << r.error().debug();
    return r.value_or(gc::Collected{});
  }

  // A settled pack that nothing lists: a job whose journal segment is empty.
  std::string dead_pack(uint64_t seed, std::string_view device = kD) {
    Sealed chunks;
    seal(text(100, seed), chunks);
    return commit(device, {}, chunks);
  }
  // A pack stored without a journal segment, so not settled.
  std::string loose_pack(uint64_t seed, std::string_view device) {
    Sealed chunks;
    seal(text(100, seed), chunks);
    return commit(device, {}, chunks, false);
  }
  uint64_t pack_len(const std::string& name) {
    return local->get(layout::pack_key(name).value()).value().size();
  }
  bool marked(const std::string& name) { return exists(layout::condemned_key(name)); }
  void mark(const std::string& name) { place(layout::condemned_key(name), Condemned{name, 1, kE}); }

  gc::Policy policy;
  gc::FirstSeen seen;
};

TEST(Collect, ADeadPackIsCondemnedOnceAnHourOld) {
  for (auto [age, condemned] : {std::pair{minutes(59), 0u}, std::pair{minutes(60), 1u}}) {
    SCOPED_TRACE(age.count());
    Cleanup v;
    std::string live = v.upload(kD, {v.version(kD, "a", text(150, 1))});
    std::string dead = v.dead_pack(2);
    v.clock.advance(age);
    gc::Collected r = v.collect_ok();
    EXPECT_EQ(r.condemned, condemned);
    EXPECT_EQ(v.marked(dead), condemned == 1);
    EXPECT_FALSE(v.marked(live));
    EXPECT_EQ(r.stored_bytes, v.pack_len(live) + v.pack_len(dead));
    EXPECT_EQ(r.deleted + r.revived, 0u);
    if (condemned) {
      EXPECT_EQ(v.seen, (gc::FirstSeen{{dead, v.clock.now_ms()}}));
    }
    // Three pieces of one live file.
    Catalog c = v.repo->catalog().value();
    uint64_t live_bytes = 0;
    for (const auto& [id, at] : c.chunks())
      if (at.pack == live) live_bytes += at.len;
    EXPECT_EQ(r.live_bytes, live_bytes);
  }
}

TEST(Collect, APackNamedTwiceIsAsOldAsItsNewestSegmentAndAsSettledAsItsLast) {
  struct Case {
    int64_t first_age_h;  // of the segment that comes first in the index
    uint64_t second_seq;  // the second's device's journal reaches 1
    uint64_t condemned;
  };
  for (Case c : {Case{3, 1, 1}, Case{0, 1, 0}, Case{3, 5, 0}}) {
    SCOPED_TRACE(fmt::format("{} {}", c.first_age_h, c.second_seq));
    Cleanup v;
    v.clock.advance(hours(3));
    const int64_t now = v.clock.now_ms();
    auto ago = [&](int64_t h) { return now - util::Millis(hours(h)).count(); };
    Sealed chunks;
    v.seal(text(100, 1), chunks);
    const std::string name = v.commit(kD, {}, chunks);  // index and journal 1 of kD
    v.place(layout::index_key(kD, 1), IndexSegment{name, 10, {}, ago(c.first_age_h)});
    v.commit(kE, {}, {});
    v.place(layout::index_key(kE, c.second_seq), IndexSegment{name, v.pack_len(name), {}, ago(3)});
    v.clock.advance(minutes(30));
    gc::Collected r = v.collect_ok();
    EXPECT_EQ(r.condemned, c.condemned);
    EXPECT_EQ(r.stored_bytes, v.pack_len(name));  // the last segment's length
  }
}

TEST(Collect, DeletesOnlyAtTheGraceTimeIndexFirstThenPackThenMarker) {
  Cleanup v;
  std::string live = v.upload(kD, {v.version(kD, "a", text(150, 1))});
  std::string dead = v.dead_pack(2);
  v.clock.advance(hours(1));
  ASSERT_EQ(v.collect_ok().condemned, 1u);
  const int64_t condemned_at = v.clock.now_ms();

  v.clock.advance(kGrace - util::Millis(1));
  gc::Collected r = v.collect_ok();
  EXPECT_EQ(r.deleted + r.condemned + r.revived, 0u);
  EXPECT_TRUE(v.exists(layout::pack_key(dead).value()));
  EXPECT_EQ(v.seen.at(dead), condemned_at);

  v.clock.advance(util::Millis(1));
  const uint64_t dead_len = v.pack_len(dead);
  v.rec->clear();
  r = v.collect_ok();
  EXPECT_EQ(r.deleted, 1u);
  EXPECT_EQ(r.deleted_bytes, dead_len);
  EXPECT_EQ(r.stored_bytes, v.pack_len(live));
  EXPECT_EQ(v.rec->keys("remove"),
            (KeyList{layout::index_key(kD, 2), layout::pack_key(dead).value(),
                     layout::condemned_key(dead)}));
  EXPECT_TRUE(v.seen.empty());
}

TEST(Collect, AMarkerOfAnotherDeviceWaitsAFullGraceHere) {
  Cleanup v;
  std::string dead = v.dead_pack(2);
  v.mark(dead);
  v.clock.advance(hours(30));
  const int64_t first = v.clock.now_ms();
  EXPECT_EQ(v.collect_ok().deleted, 0u);
  EXPECT_EQ(v.seen.at(dead), first);
  v.clock.advance(kGrace);
  EXPECT_EQ(v.collect_ok().deleted, 1u);
  EXPECT_FALSE(v.marked(dead));
}

TEST(Collect, ACondemnedPackNeededAgainIsRevived) {
  Cleanup v;
  const std::string junk = text(100, 2);
  std::string dead = v.dead_pack(2);
  v.clock.advance(hours(1));
  ASSERT_EQ(v.collect_ok().condemned, 1u);
  // A writer that listed the markers just before they were written commits
  // a version relying on the pack's chunks.
  v.commit(kE, {v.version(kE, "b", junk)}, {});
  v.clock.advance(kGrace);
  gc::Collected r = v.collect_ok();
  EXPECT_EQ(r.revived, 1u);
  EXPECT_EQ(r.deleted, 0u);
  EXPECT_FALSE(v.marked(dead));
  EXPECT_TRUE(v.exists(layout::pack_key(dead).value()));
  EXPECT_TRUE(v.seen.empty());
  EXPECT_EQ(v.repo->catalog()
                .value()
                .chunk(v.repo->keys().chunk_id(util::as_bytes(junk.substr(0, testing::kPiece))))
                ->pack,
            dead);
}

TEST(Collect, UnsettledPacksAreNeverCondemnedAndTheirMarkersAreRevived) {
  // No journal at all, so no pack is settled.
  {
    Cleanup v;
    std::string p = v.loose_pack(1, kE);
    std::string q = v.loose_pack(1, kE);
    v.mark(q);
    v.clock.advance(hours(100));
    gc::Collected r = v.collect_ok();
    EXPECT_EQ(r.condemned, 0u);
    EXPECT_EQ(r.revived, 1u);
    EXPECT_FALSE(v.marked(p) || v.marked(q));
  }
  // A pack committed after its device's last journal segment.
  {
    Cleanup v;
    v.upload(kD, {v.version(kD, "a", text(10, 1))});
    std::string late = v.loose_pack(2, kD);
    v.mark(late);
    v.clock.advance(hours(100));
    gc::Collected r = v.collect_ok();
    EXPECT_EQ(r.revived, 1u);
    EXPECT_EQ(r.condemned, 0u);
    // Settled once the journal reaches it.
    v.commit(kD, {}, {});
    EXPECT_EQ(v.collect_ok().condemned, 1u);
  }
}

TEST(Collect, OrphanMarkersGoWithTheirPackAfterTheGracePeriodUncounted) {
  Cleanup v;
  const std::string orphan = v.next_pack_name();
  const std::string key = layout::pack_key(orphan).value();
  v.place_bytes(key, util::as_bytes("leftover"));
  v.mark(orphan);

  const int64_t first = v.clock.now_ms();
  gc::Collected r = v.collect_ok();
  EXPECT_EQ(v.seen, (gc::FirstSeen{{orphan, first}}));
  v.clock.advance(kGrace - util::Millis(1));
  v.collect_ok();
  EXPECT_TRUE(v.exists(key));

  v.clock.advance(util::Millis(1));
  v.rec->clear();
  r = v.collect_ok();
  EXPECT_EQ(v.rec->keys("remove"), (KeyList{key, layout::condemned_key(orphan)}));
  EXPECT_EQ(r.deleted + r.deleted_bytes + r.condemned + r.revived + r.stored_bytes, 0u);
  EXPECT_TRUE(v.seen.empty());
}

TEST(Collect, AStoppedDeletionIsFinishedWithoutANewGracePeriod) {
  Cleanup v;
  std::string dead = v.dead_pack(2);
  v.clock.advance(hours(1));
  v.collect_ok();
  v.clock.advance(kGrace);
  const std::string pack_key = layout::pack_key(dead).value();
  v.rec->set_hook([&](const Call& c) -> std::optional<Error> {
    if (c.op == "remove" && c.key == pack_key) return Error::backend("refused");
    return std::nullopt;
  });
  auto r = v.collect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::backend("refused"));
  EXPECT_FALSE(v.exists(layout::index_key(kD, 1)));
  EXPECT_TRUE(v.marked(dead));
  EXPECT_TRUE(v.seen.contains(dead));

  v.rec->set_hook(nullptr);
  v.clock.advance(util::Millis(1));
  ASSERT_OK(v.collect());
  EXPECT_FALSE(v.exists(pack_key));
  EXPECT_FALSE(v.marked(dead));
  EXPECT_TRUE(v.seen.empty());
}

TEST(Collect, TheFirstSeenMapKeepsOnlyKnownMarkers) {
  Cleanup v;
  std::string live = v.upload(kD, {v.version(kD, "a", text(10, 1))});
  std::string dead = v.dead_pack(2);
  const std::string orphan = v.next_pack_name();
  v.mark(orphan);
  v.clock.advance(hours(1));
  const int64_t now = v.clock.now_ms();
  v.seen = {{"gone", 5}, {live, 7}, {orphan, now}};
  v.collect_ok();
  EXPECT_EQ(v.seen, (gc::FirstSeen{{dead, now}, {orphan, now}}));
}

TEST(Collect, AMarkerThatComesBackWaitsAFullGracePeriod) {
  Cleanup v;
  const std::string junk = text(100, 2);
  std::string dead = v.dead_pack(2);
  v.clock.advance(hours(1));
  ASSERT_EQ(v.collect_ok().condemned, 1u);
  // While another device cleaned, it revived the pack, which is needed for a
  // while, then dead again and condemned by that device.
  ASSERT_OK(v.local->remove(layout::condemned_key(dead)));
  v.commit(kE, {v.version(kE, "b", junk)}, {});
  v.clock.advance(hours(1));
  v.collect_ok();
  v.commit(kE, {v.deletion(kE, "b", {{kE, 2}})}, {});
  v.clock.advance(hours(49));
  v.mark(dead);
  v.clock.advance(hours(1));
  gc::Collected r = v.collect_ok();
  EXPECT_EQ(r.deleted, 0u);
  EXPECT_EQ(v.seen, (gc::FirstSeen{{dead, v.clock.now_ms()}}));
  v.clock.advance(kGrace);
  EXPECT_EQ(v.collect_ok().deleted, 1u);
}

// While this device was away (or not the elected cleaner) another device
// removed the marker and later made a new one: the time this device first
// saw the old marker says nothing of the new one, which waits a full grace
// period from now.
TEST(Collect, AMarkerMadeAgainUnseenWaitsAFullGracePeriod) {
  Cleanup v;
  std::string dead = v.dead_pack(2);
  v.clock.advance(hours(1));
  ASSERT_EQ(v.collect_ok().condemned, 1u);
  const int64_t first = v.clock.now_ms();
  v.clock.advance(hours(72));
  v.place(layout::condemned_key(dead), Condemned{dead, v.clock.now_ms() - hours(1).count(), kE});
  gc::Collected r = v.collect_ok();
  EXPECT_EQ(r.deleted, 0u);
  EXPECT_TRUE(v.marked(dead));
  EXPECT_EQ(v.seen, (gc::FirstSeen{{dead, v.clock.now_ms()}}));
  v.clock.advance(kGrace);
  EXPECT_EQ(v.collect_ok().deleted, 1u);

  // The marker this device made itself is no newer than its first sight.
  std::string other = v.dead_pack(3);
  v.clock.advance(hours(1));
  ASSERT_EQ(v.collect_ok().condemned, 1u);
  EXPECT_EQ(v.seen.at(other), v.clock.now_ms());
  EXPECT_NE(first, v.clock.now_ms());
  v.clock.advance(kGrace);
  EXPECT_EQ(v.collect_ok().deleted, 1u);
}

TEST(Collect, ARevivalThatFailsAfterTakingEffectForgetsTheTime) {
  Cleanup v;
  std::string dead = v.dead_pack(2);
  v.clock.advance(hours(1));
  ASSERT_EQ(v.collect_ok().condemned, 1u);
  v.commit(kE, {v.version(kE, "b", text(100, 2))}, {});
  const std::string marker = layout::condemned_key(dead);
  v.rec->set_hook([&](const Call& c) -> std::optional<Error> {
    if (c.op == "remove" && c.key == marker) {
      EXPECT_OK(v.local->remove(marker));
      return Error::backend("lost answer");
    }
    return std::nullopt;
  });
  ASSERT_FALSE(v.collect());
  EXPECT_FALSE(v.marked(dead));
  EXPECT_TRUE(v.seen.empty());
}

TEST(Collect, OnlyNamesOfTheWritersFormBecomeKeys) {
  Cleanup v;
  // An index segment naming a pack that no writer would name, and marker
  // keys that carry no pack name.
  Sealed chunks;
  v.seal(text(100, 1), chunks);
  v.place(layout::index_key(kD, 1), IndexSegment{"..", 100, {}, v.clock.now_ms()});
  v.commit(kD, {}, {});
  for (std::string name :
       {"ABCDEF0123456789ABCDEF0123456789", "0123456789abcdef0123456789abcdeg", "short"})
    fernhold::testing::write_file(v.dir / (std::string(layout::kCondemned) + name), "x");
  v.clock.advance(hours(100));
  for (int i = 0; i < 2; ++i) {
    gc::Collected r = v.collect_ok();
    EXPECT_EQ(r.condemned + r.deleted + r.revived, 0u);
    EXPECT_EQ(r.stored_bytes, 100u);
    v.clock.advance(kGrace);
  }
  EXPECT_EQ(v.rec->count("remove") + v.rec->count("put"), 0u);
  EXPECT_TRUE(v.seen.empty());
}

TEST(Collect, ALiveChunkKeepsOnlyThePackItIsReadFrom) {
  Cleanup v;
  FileVersion a = v.version(kD, "a", text(150, 1));
  std::string first = v.upload(kD, {a});
  v.clock.advance(hours(1));
  // The same chunks stored again by another device, an hour later.
  std::string second = v.upload(kE, {v.version(kE, "b", text(150, 1))});
  v.clock.advance(hours(1));
  gc::Collected r = v.collect_ok();
  EXPECT_EQ(r.condemned, 1u);
  EXPECT_TRUE(v.marked(first));
  EXPECT_FALSE(v.marked(second));
}

TEST(Collect, UndoWindowBoundary) {
  // A version superseded exactly one window ago is dead; a millisecond
  // later it still counts.
  for (auto [back, condemned] : {std::pair{0, 1u}, std::pair{1, 0u}}) {
    SCOPED_TRACE(back);
    Cleanup v;
    std::string old = v.upload(kD, {v.version(kD, "a", text(150, 1))});
    v.clock.advance(hours(2));
    const int64_t replaced_at = v.clock.now_ms();
    v.upload(kD, {v.version(kD, "a", text(150, 2), {{kD, 2}})});
    v.clock.set(replaced_at + v.policy.undo_override->count() - back);
    gc::Collected r = v.collect_ok();
    EXPECT_EQ(r.condemned, condemned);
    EXPECT_EQ(v.marked(old), condemned == 1);
  }
}

TEST(Collect, UsesTheVaultsKeepDaysWithoutAnOverride) {
  Cleanup v;
  v.policy.undo_override.reset();
  ASSERT_OK(v.repo->set_settings(VaultSettings{1}));
  std::string old = v.upload(kD, {v.version(kD, "a", text(150, 1))});
  v.clock.advance(hours(2));
  v.upload(kD, {v.version(kD, "a", text(150, 2), {{kD, 2}})});
  v.clock.advance(hours(23));
  EXPECT_EQ(v.collect_ok().condemned, 0u);
  v.clock.advance(hours(1));
  EXPECT_EQ(v.collect_ok().condemned, 1u);
  EXPECT_TRUE(v.marked(old));
}

TEST(Collect, RepacksAMostlyDeadPackAndCondemnsItOnceItsChunksMoved) {
  Cleanup v;
  v.policy.repack_min_dead = 200;
  // One pack with a kept file of one piece and a replaced file of five.
  const std::string keep = text(testing::kPiece, 1);
  FileVersion kept = v.version(kD, "kept", keep);
  FileVersion gone = v.version(kD, "gone", text(5 * testing::kPiece, 2));
  std::string mixed = v.upload(kD, {kept, gone});
  v.clock.advance(hours(1));
  v.commit(kD, {v.deletion(kD, "gone", {{kD, 2}})}, {});
  v.clock.advance(hours(49));

  gc::Collected r = v.collect_ok();
  ASSERT_EQ(r.rescued.size(), 1u);
  EXPECT_EQ(r.condemned, 0u);
  EXPECT_EQ(r.rescued[0].first, kept.chunks[0]);
  // The envelope exactly as the pack stores it.
  Catalog c = v.repo->catalog().value();
  auto at = c.chunk(kept.chunks[0]).value();
  util::Bytes pack = v.local->get(layout::pack_key(mixed).value()).value();
  EXPECT_EQ(r.rescued[0].second,
            util::Bytes(pack.begin() + static_cast<ptrdiff_t>(at.offset),
                        pack.begin() + static_cast<ptrdiff_t>(at.offset + at.len)));
  EXPECT_EQ(r.live_bytes, at.len);

  // The writer appends it to a new pack; the old one is dead from then on.
  v.clock.advance(util::Millis(1));
  std::string moved = v.commit(kD, {}, r.rescued, false);
  r = v.collect_ok();
  EXPECT_EQ(r.condemned, 1u);
  EXPECT_TRUE(r.rescued.empty());
  EXPECT_TRUE(v.marked(mixed));
  EXPECT_FALSE(v.marked(moved));
}

// Keep one day and no grace periods: a version whose pack cleanup removed
// after it left the undo window must not come back into the trash when a
// later fold of a journal records something new about its path.
TEST(Collect, AVersionWhosePackWasRemovedStaysOutOfTheTrash) {
  const std::string kA = kD, kB = kE;
  for (bool deleted : {true, false}) {
    SCOPED_TRACE(deleted ? "B deletes the path" : "A edits the path again");
    Cleanup v;
    v.policy.undo_override = hours(24);
    v.policy.orphan_grace = util::Millis(0);
    v.policy.min_pack_age = util::Millis(0);
    const int64_t t0 = v.clock.now_ms();
    auto at = [&](util::Millis d) { v.clock.set(t0 + d.count()); };

    FileVersion v1 = v.version(kA, "p", text(150, 1), {{kA, 1}});
    std::string first = v.upload(kA, {v1});
    at(hours(1));
    FileVersion v2 = v.version(kB, "p", text(150, 2), {{kA, 1}, {kB, 1}});
    v.upload(kB, {v2});

    // v1 left the window an hour after it was superseded: condemned, then
    // deleted by the next run.
    at(hours(26));
    EXPECT_EQ(v.collect_ok().condemned, 1u);
    EXPECT_EQ(v.collect_ok().deleted, 1u);
    ASSERT_FALSE(v.exists(layout::pack_key(first).value()));

    at(hours(27));
    if (deleted) {
      v.commit(kB, {v.deletion(kB, "p", {{kA, 1}, {kB, 2}})}, {});
      ASSERT_TRUE(gc::compact(*v.repo, kB, 1, v.policy.undo_override, v.clock.now_ms()).value());
    } else {
      v.upload(kA, {v.version(kA, "p", text(150, 3), {{kA, 2}, {kB, 1}})});
      ASSERT_TRUE(gc::compact(*v.repo, kA, 1, v.policy.undo_override, v.clock.now_ms()).value());
    }

    // Every version listed reads back byte for byte: v2, superseded just
    // now, and not v1.
    Catalog c = v.repo->catalog().value();
    std::vector<FileVersion> listed;
    for (const Trashed& t : c.trash(gc::window_start(v.clock.now_ms(), *v.policy.undo_override)))
      listed.push_back(*t.version);
    Fetcher fetch(*v.repo, c, listed);
    for (const FileVersion& f : listed) {
      auto bytes = fetch.read(f);
      EXPECT_OK(bytes);
      if (bytes) {
        EXPECT_EQ(util::as_text(*bytes), v.contents.at(f.hash));
      }
    }
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].hash, v2.hash);
    // Nothing the trash lists keeps a removed pack alive: cleanup agrees.
    EXPECT_EQ(v.collect_ok().revived, 0u);
  }
}

TEST(RepackPasses, Thresholds) {
  constexpr uint64_t MiB = 1 << 20;
  const gc::Policy p;  // 0.3, 4 MiB dead, 64 MiB per run
  struct Case {
    uint64_t len, live, total;
    bool passes;
  };
  const Case cases[] = {
      {10 * MiB, 2 * MiB, 0, true},            // 2 < 3, 8 dead
      {10 * MiB, 3 * MiB, 0, false},           // the ratio is strict
      {5 * MiB, 1 * MiB, 0, true},             // 1 < 1.5, exactly 4 dead
      {4 * MiB, MiB / 2, 0, false},            // 3.5 dead
      {200 * MiB, 40 * MiB, 0, true},          // the first in name order fits
      {200 * MiB, 30 * MiB, 40 * MiB, false},  // 70 > 64: passed over
      {200 * MiB, 20 * MiB, 40 * MiB, true},   // 60 <= 64
      {200 * MiB, 24 * MiB, 40 * MiB, true},   // exactly 64
      {0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.len, c.live, c.total));
    EXPECT_EQ(gc::repack_passes(p, c.len, c.live, c.total), c.passes);
  }
  // Live bytes beyond the pack's length (a damaged index) have no dead bytes.
  gc::Policy generous;
  generous.repack_ratio = 10;
  generous.repack_min_dead = 0;
  EXPECT_FALSE(gc::repack_passes(generous, 10, 20, 0));
}

TEST(Collect, RepackBudgetGoesToTheFirstPacksByName) {
  Cleanup v;
  v.policy.repack_min_dead = 1;
  v.policy.repack_max = 0;
  // Packs of one kept and one replaced piece each, named in order.
  std::vector<FileVersion> kept;
  const size_t sizes[] = {20, 60, 30};
  for (uint64_t i = 0; i < 3; ++i) {
    kept.push_back(v.version(kD, fmt::format("k{}", i), text(sizes[i], 10 + i)));
    v.upload(kD, {kept.back(), v.version(kD, fmt::format("g{}", i), text(300, 20 + i))});
  }
  v.clock.advance(hours(1));
  std::vector<FileVersion> deletions;
  for (uint64_t i = 0; i < 3; ++i)
    deletions.push_back(v.deletion(kD, fmt::format("g{}", i), {{kD, 2}}));
  v.commit(kD, deletions, {});
  v.clock.advance(hours(49));

  Catalog c = v.repo->catalog().value();
  const uint64_t one = c.chunk(kept[0].chunks[0])->len;
  // Room for the first and the third only: their pieces are shorter.
  v.policy.repack_max = one + c.chunk(kept[2].chunks[0])->len;
  ASSERT_GT(c.chunk(kept[1].chunks[0])->len + one, v.policy.repack_max);
  gc::Collected r = v.collect_ok();
  ASSERT_EQ(r.rescued.size(), 2u);
  EXPECT_EQ(r.rescued[0].first, kept[0].chunks[0]);
  EXPECT_EQ(r.rescued[1].first, kept[2].chunks[0]);
}

TEST(LiveChunks, AnyBadEntryGivesNothing) {
  Cleanup v;
  FileVersion f = v.version(kD, "a", text(200, 1));
  std::string name = v.upload(kD, {f});
  Catalog c = v.repo->catalog().value();
  std::vector<pack::Entry> entries;
  for (const ChunkId& id : f.chunks) {
    auto at = c.chunk(id).value();
    entries.push_back({id, at.offset, at.len});
  }
  auto all = gc::live_chunks(*v.repo, name, entries);
  ASSERT_OK(all);
  EXPECT_EQ(all->size(), entries.size());

  const uint64_t len = v.pack_len(name);
  std::vector<pack::Entry> beyond = entries, wrapping = entries, wrong = entries;
  beyond[1].offset = len - beyond[1].len + 1;
  wrapping[1].offset = std::numeric_limits<uint64_t>::max() - 1;
  wrong[1].id = f.chunks[0];
  for (const auto& bad : {beyond, wrapping, wrong}) {
    auto r = gc::live_chunks(*v.repo, name, bad);
    ASSERT_OK(r);
    EXPECT_TRUE(r->empty());
  }

  auto missing = gc::live_chunks(*v.repo, v.next_pack_name(), entries);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(Error::Kind::NotFound));
}

TEST(Collect, FailuresBeforeAnyWriteLeaveTheMapAlone) {
  for (std::string prefix : {"settings", "gc/condemned/", "journal/", "index/"}) {
    SCOPED_TRACE(prefix);
    Cleanup v;
    v.policy.undo_override.reset();
    std::string dead = v.dead_pack(2);
    v.clock.advance(hours(2));
    v.seen = {{"gone", 1}};
    v.rec->clear();
    v.rec->set_hook([&](const Call& c) -> std::optional<Error> {
      if (c.key.starts_with(prefix)) return Error::backend("down");
      return std::nullopt;
    });
    auto r = v.collect();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::backend("down"));
    EXPECT_EQ(v.seen, (gc::FirstSeen{{"gone", 1}}));
    EXPECT_EQ(v.rec->count("put") + v.rec->count("remove"), 0u);
  }
}

TEST(Collect, AFailedMarkerWriteKeepsWhatWasDone) {
  Cleanup v;
  std::string p1 = v.dead_pack(1);
  std::string p2 = v.dead_pack(2);
  v.clock.advance(hours(1));
  v.rec->set_hook([&](const Call& c) -> std::optional<Error> {
    if (c.op == "put" && c.key == layout::condemned_key(p2)) return Error::backend("full");
    return std::nullopt;
  });
  auto r = v.collect();
  ASSERT_FALSE(r);
  EXPECT_TRUE(v.marked(p1));
  EXPECT_EQ(v.seen, (gc::FirstSeen{{p1, v.clock.now_ms()}}));
}

}  // namespace
}  // namespace fernhold::store
