/*
 * Checks how vault data is sealed, layer by layer. seal and open form the envelope, which ties the
 * content to a key and to associated data. Metadata puts a zstd frame inside it, bound to the
 * object's name; a chunk puts a marker byte and raw or compressed data inside, bound to the chunk
 * id. To reach the inner layers, tests seal hand-made content with the real working key, so that
 * authentication passes and a later check fails. The exact error text tells which layer refused.
 */
#include "store/crypto.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <iterator>
#include <string>

#include "store/format.h"
#include "testing/temp_dir.h"
#include "util/hex.h"

namespace fernhold::store {
namespace {

using util::Bytes;
using util::ByteView;

Key key_of(uint8_t start) {
  Key k;
  // The same start gives the same key each time, which the fixed values below rely on, and two
  // different starts give keys that differ in every byte.
  for (size_t i = 0; i < k.size(); ++i)
    k[i] = static_cast<uint8_t>(start + i);
  return k;
}

Bytes bytes_of(std::string_view s) {
  return util::to_bytes(s);
}

Bytes zstd(ByteView data) {
  static ZSTD_CCtx* ctx = ZSTD_createCCtx();  // reused: the boundary search compresses a lot
  Bytes out(ZSTD_compressBound(data.size()));
  // The level has to match the one seal_chunk uses, or the sizes that compressing_to() finds would
  // not predict which form a chunk is stored in.
  out.resize(ZSTD_compressCCtx(ctx, out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

const std::string kAuth = "authentication failed: wrong key, or the object was altered";
const std::string kTruncated = "sealed object is truncated or of an unknown version";

TEST(WorkingKeys, DerivedFromMasterWithFixedContexts) {
  EXPECT_EQ(format::kIdKeyContext.size(), 25u);
  EXPECT_EQ(format::kChunkKeyContext.size(), 27u);
  EXPECT_EQ(format::kMetaKeyContext.size(), 25u);
  EXPECT_EQ(format::kKeyCheck.size(), 8u);
  for (auto text : {format::kIdKeyContext, format::kChunkKeyContext, format::kMetaKeyContext,
                    format::kKeyCheck}) {
    for (char c : text)
      EXPECT_TRUE(c >= 0x20 && c < 0x7f);
  }
  // The master key is the bytes 0, 1, 2 and so on. A changed context or derivation gives other
  // working keys, and data sealed before would no longer open.
  Keys keys(key_of(0));
  EXPECT_EQ(util::to_hex(keys.id_key()),
            "0981e27efc3abeacb0f6376579c7c833d8dab9b94994fbcfc1ce08cfd80b85c3");
  EXPECT_EQ(util::to_hex(keys.chunk_key()),
            "042d02faccb8d05bd7649f05504bf38891c4aac814982315aec30b3779204578");
  EXPECT_EQ(util::to_hex(keys.meta_key()),
            "b9fa13362f034a91dad1f3ca72fcae9a67b424a7d33563a6990ed6016f142922");
}

TEST(Envelope, LengthsAndTampering) {
  Key key = key_of(1);
  Bytes aad = bytes_of("journal/d/1");
  Bytes empty = seal(key, aad, {});
  // Even empty content takes 41 bytes, so 40 bytes are refused with kTruncated and not with kAuth.
  ASSERT_EQ(empty.size(), 41u);
  EXPECT_EQ(empty[0], 0x01);
  EXPECT_TRUE(open(key, aad, empty).value().empty());

  Bytes short_one(empty.begin(), empty.end() - 1);
  EXPECT_EQ(open(key, aad, short_one).error(), Error::corrupt(kTruncated));
  Bytes v2 = empty;
  v2[0] = 0x02;
  EXPECT_EQ(open(key, aad, v2).error(), Error::corrupt(kTruncated));

  Bytes text = bytes_of("hello");
  Bytes a = seal(key, aad, text), b = seal(key, aad, text);
  EXPECT_EQ(a.size(), text.size() + 41);
  EXPECT_NE(a, b);
  EXPECT_EQ(open(key, aad, a).value(), text);
  EXPECT_EQ(open(key, aad, b).value(), text);
  // Starts at 1 because byte 0 is the version, whose change gives kTruncated instead. A flipped
  // bit in each of the other 45 bytes must fail authentication.
  for (size_t i = 1; i < a.size(); ++i) {
    Bytes t = a;
    t[i] ^= 0x01;
    EXPECT_EQ(open(key, aad, t).error(), Error::corrupt(kAuth)) << i;
  }
  EXPECT_EQ(open(key_of(2), aad, a).error(), Error::corrupt(kAuth));
  EXPECT_EQ(open(key, bytes_of("journal/d/2"), a).error(), Error::corrupt(kAuth));
  EXPECT_EQ(open(key, {}, seal(key, {}, text)).value(), text);
}

TEST(Metadata, CompressedAndBoundToItsKey) {
  Keys keys(key_of(3));
  std::string record(5000, 'x');
  Bytes sealed = keys.seal_meta("settings", util::as_bytes(record));
  EXPECT_LT(sealed.size(), 200u);
  EXPECT_EQ(util::as_text(keys.open_meta("settings", sealed).value()), record);
  EXPECT_EQ(keys.open_meta("other", sealed).error(), Error::corrupt(kAuth));

  // Sealed with the right key and name, so authentication passes and the zstd step is what fails;
  // its message then begins with the object's name.
  Bytes not_zstd = seal(keys.meta_key(), bytes_of("settings"), bytes_of("{}"));
  EXPECT_EQ(keys.open_meta("settings", not_zstd).error(),
            Error::corrupt("settings: Unknown frame descriptor"));
  Bytes frame = zstd(util::as_bytes(record));
  frame.resize(frame.size() - 2);
  Bytes cut = seal(keys.meta_key(), bytes_of("settings"), frame);
  EXPECT_EQ(keys.open_meta("settings", cut).error(), Error::corrupt("settings: incomplete frame"));
}

TEST(Metadata, FrameDeclaringMoreThanItHoldsIsRefused) {
  Keys keys(key_of(5));
  // A frame header that declares 100 MiB and holds no block.
  const Bytes header = {0x28, 0xb5, 0x2f, 0xfd, 0xa0, 0x00, 0x00, 0x40, 0x06};
  Bytes sealed = seal(keys.meta_key(), bytes_of("k"), header);
  // The header was sealed properly and passes authentication, so the missing block is what gets
  // reported, not the size the header declares.
  EXPECT_EQ(keys.open_meta("k", sealed).error(), Error::corrupt("k: incomplete frame"));
}

TEST(Metadata, ReadsFramesWithoutSizeAndSeveralFrames) {
  Keys keys(key_of(4));
  std::string big = fernhold::testing::pseudo_random(300'000, 7) + std::string(3'000'000, 'a');
  Bytes stream(ZSTD_compressBound(big.size()));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_inBuffer in{big.data(), big.size(), 0};
  ZSTD_outBuffer out{stream.data(), stream.size(), 0};
  // Zero means that the frame is finished and fully written. The buffer has room for the worst
  // case, so one call is enough, and out.pos is then the frame's length.
  ASSERT_EQ(ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end), 0u);  // no size in the header
  ZSTD_freeCCtx(cctx);
  stream.resize(out.pos);
  Bytes second = zstd(util::as_bytes("tail"));
  // Frames laid end to end must open as one text; a reader that stopped after the first would lose
  // the tail.
  stream.insert(stream.end(), second.begin(), second.end());
  Bytes sealed = seal(keys.meta_key(), bytes_of("k"), stream);
  EXPECT_EQ(util::as_text(keys.open_meta("k", sealed).value()), big + "tail");
}

// What an `Inflater` gives, read to its end, and why it stopped short.
std::pair<std::string, std::optional<std::string>> inflate(ByteView compressed, size_t cap) {
  Inflater in(compressed, cap);
  // To the iterator a failure looks like the end of the input, so failure() has to be asked after
  // the reading is done.
  std::string out(std::istreambuf_iterator<char>(&in), {});
  return {out, in.failure()};
}

TEST(Metadata, InflatedPieceByPieceAfterAuthenticationWhereItLies) {
  Keys keys(key_of(6));
  std::string big = fernhold::testing::pseudo_random(400'000, 9) + std::string(1'000'000, 'b');
  Bytes sealed = keys.seal_meta("k", util::as_bytes(big));
  Bytes altered = sealed;
  altered.back() ^= 1;
  EXPECT_EQ(keys.open_meta_in_place("k", altered).error(), Error::corrupt(kAuth));
  // Opening in place works in the buffer it is given, so the attempt that must fail gets a copy
  // and `sealed` stays whole for the real one.
  Bytes copy = sealed;
  EXPECT_EQ(keys.open_meta_in_place("other", copy).error(), Error::corrupt(kAuth));
  // Filled with ones so that the version byte is right and just the length, one below the minimum
  // of 41, is wrong.
  Bytes short_one(40, 1);
  EXPECT_EQ(keys.open_meta_in_place("k", short_one).error(), Error::corrupt(kTruncated));

  // The result is still compressed and lies inside `sealed`, which must stay alive and unchanged
  // while it is in use.
  auto compressed = keys.open_meta_in_place("k", sealed).value();
  EXPECT_EQ(inflate(compressed, big.size()), std::make_pair(big, std::optional<std::string>()));
  // Past the cap, cut short, or not zstd at all: the input ends early and
  // says why, as a whole opening would.
  auto over = inflate(compressed, big.size() - 1);
  EXPECT_EQ(over.second,
            "decompresses to more than the limit of " + std::to_string(big.size() - 1) + " bytes");
  EXPECT_LT(over.first.size(), big.size());
  EXPECT_EQ(inflate(compressed.first(compressed.size() - 2), big.size()).second,
            "incomplete frame");
  EXPECT_EQ(inflate(util::as_bytes(std::string_view("{}")), 10).second, "Unknown frame descriptor");
  EXPECT_EQ(inflate({}, 10), std::make_pair(std::string(), std::optional<std::string>()));
}

// The inner envelope of a sealed chunk.
Bytes inner(const Keys& keys, const ChunkId& id, ByteView sealed) {
  return open(keys.chunk_key(), id.bytes, sealed).value();
}

// Data of `len` bytes that zstd level 3 compresses to exactly `target` bytes:
// random head, a run, a short random tail; the two lengths are searched.
std::optional<std::string> compressing_to(size_t len, size_t target) {
  for (size_t tail = 0; tail < 16; ++tail) {
    // The bound keeps len - head - tail from wrapping below zero. Fixed seeds make the search
    // repeatable, and nullopt means that no pair of lengths hit the target.
    for (size_t head = 0; head + tail <= len; ++head) {
      std::string data = fernhold::testing::pseudo_random(head, 1) +
                         std::string(len - head - tail, 'q') +
                         fernhold::testing::pseudo_random(tail, 2);
      if (zstd(util::as_bytes(data)).size() == target) return data;
    }
  }
  return std::nullopt;
}

TEST(Chunks, CompressedOnlyWhenItSavesEnough) {
  Keys keys(key_of(5));
  struct Case {
    size_t len, zstd_size;
    uint8_t marker;
  };
  // 1000 - 1000/32 = 969 is the first size kept raw.
  for (const Case& c : {Case{1000, 968, 0x01}, Case{1000, 969, 0x00}}) {
    auto data = compressing_to(c.len, c.zstd_size);
    ASSERT_TRUE(data) << c.zstd_size;
    ChunkId id = keys.chunk_id(util::as_bytes(*data));
    Bytes sealed = keys.seal_chunk(id, util::as_bytes(*data));
    Bytes plain = inner(keys, id, sealed);
    EXPECT_EQ(plain[0], c.marker) << c.zstd_size;
    // The marker byte comes on top: 1 + 968 = 969 bytes when compressed, 1 + 1000 = 1001 when raw.
    EXPECT_EQ(plain.size(), 1 + (c.marker ? c.zstd_size : c.len));
    EXPECT_EQ(util::as_text(keys.open_chunk(id, sealed).value()), *data);
  }

  // Below 32 bytes any saving counts.
  std::string run(31, 'z');
  // 31 / 32 is 0 in integers, so the limit is 31 itself and a smaller frame is used.
  ChunkId run_id = keys.chunk_id(util::as_bytes(run));
  EXPECT_EQ(inner(keys, run_id, keys.seal_chunk(run_id, util::as_bytes(run)))[0], 0x01);

  Bytes empty_sealed = keys.seal_chunk(keys.chunk_id({}), {});
  // A zstd frame of nothing is longer than nothing, so the raw form is kept: just the marker.
  EXPECT_EQ(inner(keys, keys.chunk_id({}), empty_sealed), Bytes{0x00});
  EXPECT_TRUE(keys.open_chunk(keys.chunk_id({}), empty_sealed).value().empty());
}

TEST(Chunks, SealedOneAfterAnotherIntoOneBuffer) {
  Keys keys(key_of(3));
  std::string text(100'000, 'a'), noise = fernhold::testing::pseudo_random(70'000, 9);
  Bytes out = bytes_of("head");
  // Offsets and not views, because `out` may move its storage when the next chunk is appended.
  std::vector<std::pair<size_t, size_t>> spans;
  for (const std::string* s : {&text, &noise, &text}) {
    size_t at = out.size();
    keys.seal_chunk_to(out, keys.chunk_id(util::as_bytes(*s)), util::as_bytes(*s));
    spans.emplace_back(at, out.size() - at);
  }
  EXPECT_EQ(spans[1].second, noise.size() + 1 + format::kEnvelopeOverhead) << "raw";
  EXPECT_LT(spans[0].second, text.size() / 10) << "compressed";
  int i = 0;
  for (const std::string* s : {&text, &noise, &text}) {
    auto [at, len] = spans[i++];
    auto opened =
        keys.open_chunk(keys.chunk_id(util::as_bytes(*s)), ByteView(out).subspan(at, len));
    ASSERT_TRUE(opened) << i;
    EXPECT_EQ(util::as_text(*opened), *s);
  }
  EXPECT_EQ(util::as_text(ByteView(out).first(4)), "head");
}

TEST(Chunks, OpeningChecksEnvelopeAndId) {
  Keys keys(key_of(6));
  std::string data = fernhold::testing::pseudo_random(5000, 3);
  ChunkId id = keys.chunk_id(util::as_bytes(data));
  std::string hex = id.to_hex();
  // Seals any inner bytes with the right key and id, so that the checks after authentication can
  // be reached.
  auto sealed_inner = [&](Bytes plain) { return seal(keys.chunk_key(), id.bytes, plain); };

  EXPECT_EQ(keys.open_chunk(id, sealed_inner({0x02, 'a'})).error(),
            Error::corrupt("chunk " + hex + ": unknown envelope"));
  EXPECT_EQ(keys.open_chunk(id, sealed_inner({})).error(),
            Error::corrupt("chunk " + hex + ": unknown envelope"));
  EXPECT_EQ(keys.open_chunk(id, sealed_inner({0x01, 'a', 'b', 'c', 'd'})).error(),
            Error::corrupt("chunk " + hex + ": Unknown frame descriptor"));

  // Right key and id, other content.
  Bytes other = keys.seal_chunk(id, util::as_bytes("something else"));
  // seal_chunk takes the id as given; it is opening that works out the id of the content again and
  // compares.
  EXPECT_EQ(keys.open_chunk(id, other).error(),
            Error::corrupt("chunk " + hex + ": content does not match its id"));

  Bytes good = keys.seal_chunk(id, util::as_bytes(data));
  ChunkId wrong = keys.chunk_id(util::as_bytes("x"));
  // The id is also the associated data, so a wrong one already fails in the envelope.
  EXPECT_EQ(keys.open_chunk(wrong, good).error(), Error::corrupt(kAuth));
  EXPECT_EQ(Keys(key_of(7)).open_chunk(id, good).error(), Error::corrupt(kAuth));
  EXPECT_EQ(util::as_text(keys.open_chunk(id, good).value()), data);
  // Ids are keyed: another master key names the same content differently.
  EXPECT_NE(Keys(key_of(7)).chunk_id(util::as_bytes(data)), id);
}

}  // namespace
}  // namespace fernhold::store
