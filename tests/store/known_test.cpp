#include "store/known.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fernhold::store {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

ChunkId known_id_of(uint8_t n) {
  ChunkId id;
  id.bytes.fill(n);
  return id;
}

Instant at(std::chrono::seconds s) {
  return Instant(s);
}

constexpr util::Millis kEngineWindow = 43'200s;

TEST(Known, EmptyTableKnowsNothingAndSeededIdsAreUsable) {
  Known k;
  EXPECT_FALSE(k.usable(known_id_of(1)));
  k.own(known_id_of(1));
  EXPECT_TRUE(k.usable(known_id_of(1)));
  EXPECT_FALSE(k.usable(known_id_of(2)));
}

TEST(Known, ListingIsDueAfterAQuarterWindowCappedAtTwentySeconds) {
  struct Case {
    util::Millis window;
    std::chrono::seconds since;
    bool due;
  };
  const Case cases[] = {
      {kEngineWindow, 19s, false},
      {kEngineWindow, 20s, true},
      {80s, 20s, true},
      {40s, 9s, false},
      {40s, 10s, true},
  };
  for (const Case& c : cases) {
    Known k;
    EXPECT_FALSE(k.listing_due(at(0s))) << "no window, no listing";
    k.require_recent_cleanup(c.window);
    EXPECT_TRUE(k.listing_due(at(0s))) << "a window without a listing time";
    k.listed({}, at(100s));
    EXPECT_EQ(k.listing_due(at(100s) + c.since), c.due)
        << c.window.count() << " ms window, " << c.since.count() << " s later";
  }
}

TEST(Known, AGapLongerThanTheWindowDistrustsPacks) {
  for (auto [gap, flagged] : {std::pair{43'200s, false}, std::pair{43'201s, true}}) {
    Known k;
    k.require_recent_cleanup(kEngineWindow);
    k.index_read({{known_id_of(1), "p"}}, {}, at(0s));
    k.listed({}, at(gap));
    EXPECT_EQ(k.needs_fresh_index, flagged) << gap.count();
    EXPECT_EQ(k.usable(known_id_of(1)), !flagged);
  }
}

TEST(Known, FirstListingWithoutListingTimeDistrustsPacks) {
  Known k;
  k.require_recent_cleanup(kEngineWindow);
  k.learn("p", std::vector{known_id_of(1)});
  k.listed({}, at(5s));
  EXPECT_TRUE(k.needs_fresh_index);
  EXPECT_EQ(k.listed_at, at(5s));
}

TEST(Known, WhileTheIndexIsStaleOnlyOwnChunksAreUsable) {
  Known k;
  k.require_recent_cleanup(kEngineWindow);
  k.own(known_id_of(1));
  k.learn("other", std::vector{known_id_of(2), known_id_of(3)});
  k.listed(Names{"gone"}, at(0s));
  ASSERT_TRUE(k.needs_fresh_index);
  EXPECT_TRUE(k.usable(known_id_of(1)));
  EXPECT_FALSE(k.usable(known_id_of(2)));

  // The fresh index knows chunk 2 in a live pack and chunk 3 in a condemned one.
  k.index_read({{known_id_of(2), "live"}, {known_id_of(3), "dead"}}, Names{"dead"}, at(10s));
  EXPECT_FALSE(k.needs_fresh_index);
  EXPECT_TRUE(k.usable(known_id_of(1)));
  EXPECT_TRUE(k.usable(known_id_of(2)));
  EXPECT_FALSE(k.usable(known_id_of(3)));
  EXPECT_EQ(k.listed_at, at(10s));
}

TEST(Known, IndexReadDropsOldCondemnedNamesAndIndexedEntries) {
  Known k;
  k.require_recent_cleanup(kEngineWindow);
  k.index_read({{known_id_of(1), "a"}, {known_id_of(2), "b"}}, Names{"a"}, at(0s));
  k.listed(Names{"b"}, at(30s));
  EXPECT_FALSE(k.usable(known_id_of(1)));
  EXPECT_FALSE(k.usable(known_id_of(2)));

  // Cleanup revived "a"; "b"'s chunk is no longer in the index at all.
  k.own(known_id_of(3));
  k.index_read({{known_id_of(1), "a"}, {known_id_of(3), "c"}}, {}, at(20s));
  EXPECT_TRUE(k.usable(known_id_of(1)));
  EXPECT_FALSE(k.chunks.contains(known_id_of(2)));
  ASSERT_TRUE(k.chunks.at(known_id_of(3)));
  EXPECT_EQ(*k.chunks.at(known_id_of(3)), "c") << "an own chunk takes its indexed pack";
  EXPECT_EQ(k.listed_at, at(20s)) << "set even when earlier than the last listing";
}

TEST(Known, IndexReadSharesOneNamePerPack) {
  Known k;
  k.index_read({{known_id_of(1), "a"}, {known_id_of(2), "a"}, {known_id_of(3), "b"}}, {}, at(0s));
  EXPECT_EQ(k.chunks.at(known_id_of(1)).get(), k.chunks.at(known_id_of(2)).get());
  EXPECT_NE(k.chunks.at(known_id_of(1)).get(), k.chunks.at(known_id_of(3)).get());
  EXPECT_FALSE(k.listed_at) << "no window, no listing time";
}

TEST(Known, ListingsWithoutAWindowChangeNothing) {
  Known k;
  k.learn("p", std::vector{known_id_of(1)});
  k.listed(Names{"p"}, at(0s));
  EXPECT_TRUE(k.condemned.empty());
  EXPECT_FALSE(k.listed_at);
  EXPECT_FALSE(k.needs_fresh_index);
  EXPECT_TRUE(k.usable(known_id_of(1)));
}

TEST(Known, AnEarlierListingAddsNamesButKeepsTheListingTime) {
  Known k;
  k.require_recent_cleanup(kEngineWindow);
  k.index_read(ChunkIndex{}, {}, at(100s));
  k.listed(Names{"x"}, at(50s));
  EXPECT_EQ(k.listed_at, at(100s));
  EXPECT_TRUE(k.condemned.contains("x"));
  EXPECT_FALSE(k.needs_fresh_index);
}

TEST(Known, ClaimReplacesUnusableEntriesAndConfirmNamesOnlyOwnChunks) {
  Known k;
  k.require_recent_cleanup(kEngineWindow);
  k.index_read({{known_id_of(1), "dead"}, {known_id_of(2), "live"}}, Names{"dead"}, at(0s));
  EXPECT_TRUE(k.claim(known_id_of(1))) << "a chunk in a condemned pack is stored again";
  EXPECT_FALSE(k.claim(known_id_of(2)));
  EXPECT_TRUE(k.claim(known_id_of(3)));
  EXPECT_FALSE(k.claim(known_id_of(3))) << "an own chunk is usable at once";

  k.confirm("new", std::vector{known_id_of(1), known_id_of(2), known_id_of(3), known_id_of(4)});
  EXPECT_EQ(*k.chunks.at(known_id_of(1)), "new");
  EXPECT_EQ(*k.chunks.at(known_id_of(2)), "live") << "held with another pack";
  EXPECT_EQ(k.chunks.at(known_id_of(1)).get(), k.chunks.at(known_id_of(3)).get());
  EXPECT_FALSE(k.chunks.contains(known_id_of(4))) << "unknown ids are not added";

  k.forget(std::vector{known_id_of(1), known_id_of(2)});
  EXPECT_FALSE(k.usable(known_id_of(1)));
  EXPECT_FALSE(k.usable(known_id_of(2)));
  EXPECT_TRUE(k.usable(known_id_of(3)));
}

JournalSegment segment_using(std::vector<std::vector<ChunkId>> files) {
  JournalSegment s;
  for (auto& chunks : files) {
    FileVersion f;
    f.chunks = std::move(chunks);
    s.files.push_back(std::move(f));
  }
  return s;
}

TEST(SharedKnown, CheckListsMarkersOnlyWhenDue) {
  util::ManualClock clock(0);
  Shared shared;
  shared.with([](Known& k) {
    k.own(known_id_of(1));
    k.learn("p", std::vector{known_id_of(2)});
  });
  int listings = 0;
  Names markers;
  ListCondemned list = [&]() -> Result<std::vector<std::string>> {
    ++listings;
    return markers;
  };
  auto seg = segment_using({{known_id_of(1)}, {known_id_of(2)}});
  // The own chunk goes with the segment's pack.
  const std::vector<ChunkId> own{known_id_of(1)};

  EXPECT_EQ(shared.check(list, seg, own, clock), true);
  EXPECT_EQ(listings, 0) << "no window: nothing is listed";

  shared.with([&](Known& k) {
    k.require_recent_cleanup(kEngineWindow);
    k.index_read({{known_id_of(2), "p"}}, {}, clock.steady());
  });
  clock.advance(19s);
  EXPECT_EQ(shared.check(list, seg, own, clock), true);
  EXPECT_EQ(listings, 0);

  markers = {"p"};
  clock.advance(1s);
  EXPECT_EQ(shared.check(list, seg, own, clock), false);
  EXPECT_EQ(listings, 1);
  EXPECT_EQ(shared.check(list, segment_using({{known_id_of(1)}, {}}), own, clock), true);
  EXPECT_EQ(shared.check(list, JournalSegment{}, {}, clock), true);
  EXPECT_EQ(listings, 1) << "listed at most once per 20 s";
}

// Jobs are stored one at a time, so by a segment's check an own chunk is
// stored only if it goes with the segment's pack or was seeded stored.
TEST(SharedKnown, AnOwnChunkCountsOnlyInTheSegmentsPackOrSeeded) {
  util::ManualClock clock(0);
  Shared shared;
  shared.with([](Known& k) {
    k.own(known_id_of(1));
    k.own(known_id_of(2));
    k.seeded.insert(known_id_of(2));
    k.learn("p", std::vector{known_id_of(3)});
  });
  ListCondemned list = [] { return Result<std::vector<std::string>>(Names{}); };
  struct Case {
    int chunk;
    std::vector<ChunkId> packed;
    bool stored;
  };
  const Case cases[] = {
      {1, {}, false}, {1, {known_id_of(1)}, true},  {2, {}, true},
      {3, {}, true},  {4, {known_id_of(4)}, false},  // not in the table at all: forgotten
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shared.check(list, segment_using({{known_id_of(c.chunk)}}), c.packed, clock),
              c.stored)
        << c.chunk;
  }
}

TEST(SharedKnown, AListingErrorFailsTheCheckAndKeepsTheTable) {
  util::ManualClock clock(0);
  Shared shared;
  shared.with([](Known& k) { k.require_recent_cleanup(kEngineWindow); });
  ListCondemned list = [] {
    return Result<std::vector<std::string>>(fail(Error::backend("down")));
  };
  auto r = shared.check(list, segment_using({{known_id_of(1)}}), {}, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "storage: down");
  shared.with([](Known& k) {
    EXPECT_FALSE(k.listed_at);
    EXPECT_FALSE(k.needs_fresh_index);
  });
}

}  // namespace
}  // namespace fernhold::store
