/*
 * Checks the byte layout of a finished pack and the JSON form of an index segment. The pack tests
 * fill a PackBuilder's entries and buffer by hand, and finish consumes the builder and returns the
 * object bytes with the entries. They then read the object from its end: the last four bytes give
 * the table's length, the length gives its start, and open_meta under the object key plus "#toc"
 * yields JSON to compare with the entries. The segment tests need no keys and cover what from_json
 * accepts and refuses.
 */
#include "store/pack.h"

#include <gtest/gtest.h>

#include "store/layout.h"
#include "testing/temp_dir.h"
#include "util/bytes.h"

namespace fernhold::store {
namespace {

using util::Bytes;
using util::ByteView;

// Built on first use and then shared, so what one call seals another can open.
const Keys& keys() {
  static const Keys k([] {
    Key m;
    m.fill(7);
    return m;
  }());
  return k;
}

// Appends one sealed chunk the way the writer does: entry first, at the
// current end of the buffer.
void append(PackBuilder& b, std::string_view content) {
  ChunkId id = keys().chunk_id(util::as_bytes(content));
  Bytes sealed = keys().seal_chunk(id, util::as_bytes(content));
  // The length is that of the sealed bytes, not of the content: 458 bytes of content are recorded
  // as 500.
  b.entries.push_back({id, b.buf.size(), static_cast<uint32_t>(sealed.size())});
  b.buf.insert(b.buf.end(), sealed.begin(), sealed.end());
}

// Reads the little-endian table length; the last bytes 74 01 00 00 (hex) give 0x174, or 372. The
// pack must hold at least four bytes, or n - 4 wraps around. The top byte is widened before its
// shift because a value of 128 or more would reach the sign bit of an int.
uint32_t trailer(const Bytes& pack) {
  size_t n = pack.size();
  return pack[n - 4] | pack[n - 3] << 8 | pack[n - 2] << 16 |
         static_cast<uint32_t>(pack[n - 1]) << 24;
}

TEST(Pack, ObjectIsChunksThenSealedTableThenItsLength) {
  const std::string key = layout::pack_key(std::string(32, 'a')).value();
  EXPECT_EQ(key, "packs/aa/" + std::string(32, 'a'));
  PackBuilder b;
  // 458 bytes of incompressible content seal to exactly 500 bytes.
  append(b, fernhold::testing::pseudo_random(458, 3));
  // The offsets below are written as plain 500, so the test stops here if the sealed size differs.
  ASSERT_EQ(b.buf.size(), 500u);
  // Copied now because finish takes the builder as an rvalue and b is not read afterwards.
  std::vector<pack::Entry> expected = b.entries;

  PackBuilder::Finished f = std::move(b).finish(keys(), key);
  EXPECT_EQ(f.entries, expected);
  uint32_t t = trailer(f.bytes);
  ASSERT_EQ(f.bytes.size(), 500u + t + 4);
  // The little-endian length sits in the last four bytes.
  EXPECT_EQ(f.bytes[500 + t], t & 0xff);
  EXPECT_EQ(f.bytes[500 + t + 1], (t >> 8) & 0xff);

  ByteView toc = ByteView(f.bytes).subspan(500, t);
  auto opened = keys().open_meta(key + "#toc", toc);
  ASSERT_TRUE(opened) << opened.error().debug();
  EXPECT_EQ(pack::entries_from_json(util::as_text(*opened)).value(), expected);
  for (const pack::Entry& e : f.entries)
    EXPECT_LE(e.offset + e.len, 500u);

  // The table is bound to its own object key, not to the bare name or
  // another pack's key.
  for (std::string other :
       {std::string(32, 'a') + "#toc", "packs/bb/" + std::string(32, 'b') + "#toc"}) {
    // A wrong key name gives the same error as altered bytes, since authentication cannot tell the
    // two apart.
    auto wrong = keys().open_meta(other, toc);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(),
              Error::corrupt("authentication failed: wrong key, or the object was altered"));
  }
  // The chunk opens where its entry says.
  EXPECT_TRUE(keys().open_chunk(expected[0].id, ByteView(f.bytes).subspan(0, 500)));
}

TEST(Pack, EntriesTileTheChunksAndMatchTheTable) {
  PackBuilder b;
  for (int i = 0; i < 3; ++i)
    append(b, fernhold::testing::pseudo_random(1000 + i * 77, i));
  const std::string key = "packs/01/0123";
  PackBuilder::Finished f = std::move(b).finish(keys(), key);
  // Start of the table, and so the end of the chunks: the total less the four length bytes and the
  // table itself.
  uint64_t c = f.bytes.size() - 4 - trailer(f.bytes);
  uint64_t at = 0;
  for (const pack::Entry& e : f.entries) {
    // Each entry must start where the one before it ended, which rules out gaps and overlaps.
    EXPECT_EQ(e.offset, at);
    at += e.len;
  }
  EXPECT_EQ(at, c);
  auto toc = keys().open_meta(key + "#toc", ByteView(f.bytes).subspan(c, trailer(f.bytes)));
  EXPECT_EQ(pack::entries_from_json(util::as_text(toc.value())).value(), f.entries);
}

TEST(Pack, EmptyBuilderGivesOnlyAnEmptyTable) {
  PackBuilder::Finished f = PackBuilder{}.finish(keys(), "packs/00/00");
  uint32_t t = trailer(f.bytes);
  ASSERT_EQ(f.bytes.size(), t + 4u);
  // With no chunks the table starts at offset 0.
  auto toc = keys().open_meta("packs/00/00#toc", ByteView(f.bytes).first(t));
  EXPECT_EQ(util::as_text(toc.value()), "[]");
  EXPECT_TRUE(f.entries.empty());
}

TEST(IndexSegment, JsonForm) {
  ChunkId id;
  id.bytes.fill(0xab);
  // The negative time shows that at_ms is signed and survives the round trip.
  IndexSegment s{"0123456789abcdef0123456789abcdef", 624, {{id, 0, 500}}, -5};
  const std::string hex(64, 'a');
  std::string ab;
  for (int i = 0; i < 32; ++i)
    ab += "ab";
  EXPECT_EQ(s.to_json(),
            R"({"pack":"0123456789abcdef0123456789abcdef","pack_len":624,"entries":[{"id":")" + ab +
                R"(","offset":0,"len":500}],"at_ms":-5})");
  EXPECT_EQ(IndexSegment::from_json(s.to_json()).value(), s);
  EXPECT_EQ(pack::entries_to_json(s.entries), R"([{"id":")" + ab + R"(","offset":0,"len":500}])");

  // Pretty input, keys in another order, unknown keys: all read.
  auto pretty = IndexSegment::from_json(
      "{\n \"entries\": [ {\"len\": 500, \"extra\": [1], \"offset\": 0, \"id\": \"" + ab +
      "\"} ],\n \"pack_len\": 624, \"pack\": \"0123456789abcdef0123456789abcdef\", \"x\": null }");
  ASSERT_TRUE(pretty) << pretty.error();
  EXPECT_EQ(pretty->at_ms, 0);
  EXPECT_EQ(pretty->entries, s.entries);
}

TEST(IndexSegment, ReadingRefusesBadFields) {
  const std::string id = "\"" + std::string(64, 'c') + "\"";
  // Wraps one entry in an otherwise valid segment, so a refusal can only come from the entry's own
  // fields.
  auto entry = [&](std::string fields) {
    return R"({"pack":"p","pack_len":1,"entries":[)" + fields + "]}";
  };
  const std::string refused[] = {
      R"({"pack":"p","entries":[]})",                                // no pack_len
      R"({"pack_len":1,"entries":[]})",                              // no pack
      R"({"pack":"p","pack_len":1})",                                // no entries
      R"({"pack":"p","pack":"q","pack_len":1,"entries":[]})",        // repeated key
      R"({"pack":"p","pack_len":-1,"entries":[]})",                  // negative length
      entry(R"({"id":)" + id + R"(,"offset":0,"len":4294967296})"),  // len beyond 32 bits
      entry(R"({"id":)" + id + R"(,"offset":0})"),                   // no len
      entry(R"({"id":"abc","offset":0,"len":1})"),                   // short id
      entry(R"({"id":")" + std::string(64, 'g') + R"(","offset":0,"len":1})"),
      R"({"pack":"p","pack_len":1,"entries":[]} x)",  // trailing text
  };
  for (const std::string& text : refused)
    EXPECT_FALSE(IndexSegment::from_json(text)) << text;
  // The largest 32-bit length is accepted, which also shows that the wrapper is not what gets the
  // entries above refused.
  EXPECT_TRUE(
      IndexSegment::from_json(entry(R"({"id":)" + id + R"(,"offset":0,"len":4294967295})")));
}

}  // namespace
}  // namespace fernhold::store
