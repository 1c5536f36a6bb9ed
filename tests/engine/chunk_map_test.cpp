/*
 * Checks which pack a chunk resolves to when several index segments list it, and that the answer
 * does not depend on the order of adding them. The helpers build segments from one-byte chunk
 * numbers with predictable offsets and lengths, so expected locations can be worked out by hand.
 * One test replays each set of segments in every order; the other takes a single map through four
 * adds, then reads it back through its lookups.
 */
#include "engine/chunk_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace fernhold::engine {
namespace {

ChunkId id(uint8_t n) {
  ChunkId c;
  c.bytes.fill(n);
  return c;
}

// Chunks lie back to back, each 10 + c long: {3, 4} puts chunk 3 at 0 with length 13 and chunk 4
// at 13 with length 14. The pack's own length is 1000 plus the number of chunks.
store::IndexSegment segment(std::string pack, int64_t at_ms, std::vector<uint8_t> chunks) {
  store::IndexSegment s{std::move(pack), 1000 + chunks.size(), {}, at_ms};
  uint64_t offset = 0;
  for (uint8_t c : chunks) {
    s.entries.push_back({id(c), offset, 10u + c});
    offset += 10u + c;
  }
  return s;
}

std::string pack_of(const ChunkMap& map, uint8_t c) {
  auto loc = map.chunk(id(c));
  return loc ? std::string(loc->pack) : "(none)";
}

TEST(ChunkMap, AChunkInSeveralPacksPointsAtTheNewestIndexWhateverTheOrder) {
  struct Case {
    const char* what;
    std::vector<store::IndexSegment> segments;
    std::string expected;  // the pack chunk 1 points into
  };
  const std::vector<Case> cases = {
      {"newer index wins", {segment("p-a", 1000, {1}), segment("p-b", 2000, {1})}, "p-b"},
      {"newer index wins over a greater name",
       {segment("p-z", 1000, {1}), segment("p-a", 2000, {1})},
       "p-a"},
      {"equal times: the greater name",
       {segment("p-a", 1000, {1}), segment("p-b", 1000, {1})},
       "p-b"},
      {"three packs",
       {segment("p-c", 500, {1}), segment("p-a", 3000, {1}), segment("p-b", 3000, {1})},
       "p-b"},
      {"an index without a time loses", {segment("p-b", 0, {1}), segment("p-a", 7, {1})}, "p-a"},
  };
  for (const Case& c : cases) {
    std::vector<size_t> order(c.segments.size());
    // next_permutation returns false on wrapping round to ascending order, so the loop covers all
    // six orders of three segments only because it starts from 0, 1, 2.
    for (size_t i = 0; i < order.size(); ++i)
      order[i] = i;
    // Every reading order gives the same map.
    do {
      ChunkMap map;
      for (size_t i : order)
        map.add(c.segments[i]);
      EXPECT_EQ(pack_of(map, 1), c.expected) << c.what;
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

TEST(ChunkMap, AddReturnsTheChunksItPlacedAndLocatesChunksAndPacks) {
  ChunkMap map;
  EXPECT_EQ(map.add(segment("p-b", 2000, {1, 2})), (std::vector<ChunkId>{id(1), id(2)}));
  // An older pack keeps only what nobody else holds.
  EXPECT_EQ(map.add(segment("p-a", 1000, {2, 3})), (std::vector<ChunkId>{id(3)}));
  // A newer one takes what it holds.
  EXPECT_EQ(map.add(segment("p-c", 3000, {1, 3})), (std::vector<ChunkId>{id(1), id(3)}));
  // A later index segment of a known pack is compared by its own time; the
  // pack keeps the length and time of its first segment.
  EXPECT_EQ(map.add(segment("p-a", 9000, {3, 4})), (std::vector<ChunkId>{id(3), id(4)}));

  EXPECT_EQ(map.chunk(id(1)), (store::ChunkLocation{"p-c", 0, 11}));
  EXPECT_EQ(map.chunk(id(2)), (store::ChunkLocation{"p-b", 11, 12}));
  EXPECT_EQ(map.chunk(id(4)), (store::ChunkLocation{"p-a", 13, 14}));
  EXPECT_EQ(map.chunk(id(9)), std::nullopt);
  EXPECT_EQ(map.pack("p-b"), (store::PackLocation{1002, 0}));
  // The second number is the pack's place by first add, so p-a stays at 1 after its second
  // segment.
  EXPECT_EQ(map.pack("p-a"), (store::PackLocation{1002, 1}));
  EXPECT_EQ(map.pack("p-c"), (store::PackLocation{1002, 2}));
  EXPECT_EQ(map.pack("p-x"), std::nullopt);
  EXPECT_EQ(map.packs()[1].at_ms, 1000);

  auto where = map.locations();
  // Eight entries were added, but a chunk listed by several packs counts once.
  EXPECT_EQ(where.size(), 4u);
  EXPECT_EQ(*where.at(id(1)), "p-c");
  EXPECT_EQ(*where.at(id(2)), "p-b");
  EXPECT_EQ(*where.at(id(3)), "p-a");
  EXPECT_EQ(*where.at(id(4)), "p-a");
}

}  // namespace
}  // namespace fernhold::engine
