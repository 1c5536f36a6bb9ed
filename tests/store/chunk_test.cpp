#include "store/chunk.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "testing/temp_dir.h"
#include "util/blake3.h"
#include "util/bytes.h"

namespace fernhold::store::chunk {
namespace {

using fernhold::testing::kMiB;
using fernhold::testing::pseudo_random;
using Lengths = std::vector<size_t>;

Lengths lengths_of(const std::vector<ByteView>& chunks) {
  Lengths out;
  for (auto c : chunks)
    out.push_back(c.size());
  return out;
}

// The cut rule written out one position at a time, mask chosen per position:
// the yardstick for the two-bytes-per-step loop of `cut`.
size_t reference_cut(ByteView rest) {
  const size_t r = rest.size();
  if (r <= kMinSize) return r;
  const size_t end = std::min(r, kMaxSize);
  const size_t center = r < kAvgSize ? r : kAvgSize;
  uint64_t h = 0;
  for (size_t a = kMinSize; a + 2 <= end; a += 2) {
    const uint64_t mask = a + 2 <= center ? kMaskS : kMaskL;
    h = (h << 2) + (kGear[rest[a]] << 1);
    if ((h & (mask << 1)) == 0) return a;
    h = h + kGear[rest[a + 1]];
    if ((h & mask) == 0) return a + 1;
  }
  return end;
}

Lengths reference_lengths(ByteView data) {
  Lengths out;
  while (!data.empty()) {
    out.push_back(reference_cut(data));
    data = data.subspan(out.back());
  }
  return out;
}

// Content that reads `data`, answering each read with at most the next of
// `sizes` (taken in turn) bytes.
Reader reader_over(ByteView data, Lengths sizes) {
  return [data, sizes, i = size_t{0}](std::span<uint8_t> out) mutable {
    size_t n = std::min({out.size(), sizes[i++ % sizes.size()], data.size()});
    std::copy_n(data.begin(), n, out.begin());
    data = data.subspan(n);
    return util::Result<size_t>(n);
  };
}

Lengths streamed_lengths(Stream s) {
  Lengths out;
  for (;;) {
    auto next = s.next();
    EXPECT_TRUE(next) << next.error().debug();
    if (!next || !*next) return out;
    out.push_back((*next)->size());
  }
}

// Zeros with a random byte every `stride` positions: matches are rare, so
// chunks run up to the average and maximum sizes.
std::string sparse(size_t n, size_t stride, uint64_t seed) {
  std::string noise = pseudo_random(n / stride + 1, seed);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += stride)
    out[i] = noise[i / stride];
  return out;
}

// One step of the fingerprint over the byte at position `pos`.
uint64_t step(uint64_t h, size_t pos, uint8_t b) {
  return pos % 2 == 0 ? (h << 2) + (kGear[b] << 1) : h + kGear[b];
}

bool matches(uint64_t h, size_t pos, uint64_t mask) {
  return (h & (pos % 2 == 0 ? mask << 1 : mask)) == 0;
}

// `size` zero bytes but for the three ending at position `p`, chosen so that
// the fingerprint at `p` matches `hit` and not `miss` (0: no such mask) and
// nothing before `p` matches. Zeros never match, so this places exactly one
// match where a test wants it.
std::string with_match_at(size_t size, size_t p, uint64_t hit, uint64_t miss) {
  uint64_t h0 = 0;
  for (size_t pos = kMinSize; pos < p - 2; ++pos)
    h0 = step(h0, pos, 0);
  std::string data(size, '\0');
  for (int x = 0; x < 256; ++x) {
    const uint64_t h1 = step(h0, p - 2, static_cast<uint8_t>(x));
    for (int y = 0; y < 256; ++y) {
      const uint64_t h2 = step(h1, p - 1, static_cast<uint8_t>(y));
      for (int z = 0; z < 256; ++z) {
        const uint64_t h3 = step(h2, p, static_cast<uint8_t>(z));
        if (!matches(h3, p, hit) || (miss && matches(h3, p, miss))) continue;
        data[p - 2] = static_cast<char>(x);
        data[p - 1] = static_cast<char>(y);
        data[p] = static_cast<char>(z);
        if (reference_cut(util::as_bytes(data)) >= p) return data;
      }
    }
  }
  ADD_FAILURE() << "no bytes give a match at " << p;
  return data;
}

TEST(Chunk, GearTableIsTheMd5OfEachRepeatedByte) {
  EXPECT_EQ(kGear[0], 0x3b5d3c7d207e37dcull);
  EXPECT_EQ(kGear[1], 0x784d68ba91123086ull);
  for (int b = 0; b < 256; ++b) {
    uint8_t block[64], digest[EVP_MAX_MD_SIZE];
    std::fill(std::begin(block), std::end(block), static_cast<uint8_t>(b));
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(block, sizeof block, digest, &len, EVP_md5(), nullptr), 1);
    uint64_t expected = 0;
    for (int i = 0; i < 8; ++i)
      expected = expected << 8 | digest[i];
    EXPECT_EQ(kGear[b], expected) << "gear[" << b << "]";
  }
}

TEST(Chunk, ContentUpToJustPastTheMinimumIsOneChunk) {
  for (size_t n : {size_t{0}, size_t{1}, kMinSize - 1, kMinSize, kMinSize + 1}) {
    const std::string data = pseudo_random(n, n);
    Lengths expected = n ? Lengths{n} : Lengths{};
    EXPECT_EQ(lengths_of(split(util::as_bytes(data))), expected) << n;
    EXPECT_EQ(streamed_lengths(stream(reader_over(util::as_bytes(data), {kMiB}))), expected) << n;
  }
}

TEST(Chunk, ZerosAreCutAtTheMaximumSize) {
  const Bytes zeros(20 * kMiB, 0);
  const Lengths expected = {kMaxSize, kMaxSize, 4 * kMiB};
  EXPECT_EQ(lengths_of(split(zeros)), expected);
  EXPECT_EQ(streamed_lengths(stream(reader_over(zeros, {3 * kMiB + 1}))), expected);
}

TEST(Chunk, CutsFollowTheRuleAroundEveryThreshold) {
  // Lengths on both sides of where the rule changes (the first pair, the
  // switch of masks, the maximum), as random content and as content whose
  // rare matches let chunks run to those lengths. The long ones only sparse:
  // random content is cut long before.
  struct Case {
    size_t size;
    std::vector<size_t> strides;  // 1: random content
  };
  const std::vector<size_t> all = {1, 64, 4096};
  const Case cases[] = {
      {kMinSize + 2, all},
      {kMinSize + 3, all},
      {100001, all},
      {kAvgSize - 1, all},
      {kAvgSize, all},
      {kAvgSize + 1, all},
      {kAvgSize + 2, all},
      {kAvgSize + 3, all},
      {kMaxSize - 1, {4096}},
      {kMaxSize + 1, {4096}},
      {2 * kMaxSize + 5, {4096}},
  };
  std::set<size_t> seen;
  for (const auto& c : cases) {
    for (size_t stride : c.strides) {
      const size_t n = c.size;
      const std::string data = stride == 1 ? pseudo_random(n, n) : sparse(n, stride, n + stride);
      const Lengths got = lengths_of(split(util::as_bytes(data)));
      ASSERT_EQ(got, reference_lengths(util::as_bytes(data))) << n << " / " << stride;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_LE(got[i], kMaxSize);
        if (i + 1 < got.size()) {
          EXPECT_GE(got[i], kMinSize);
        }
        seen.insert(got[i]);
      }
    }
  }
  // The fixtures reach the interesting lengths: cuts short of the average,
  // chunks that ran to the end of the content and to the maximum.
  EXPECT_TRUE(seen.contains(kMaxSize));
  EXPECT_TRUE(seen.contains(kAvgSize - 1));
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](size_t n) { return n < kAvgSize; }));
}

TEST(Chunk, MasksAndLimitsApplyToTheRightPositions) {
  // A single match placed at each edge of the rule: the last pair under the
  // small mask, the first under the large one, the last pair that fits
  // before the maximum or the end of the content.
  struct Case {
    size_t size, at;
    uint64_t hit, miss;
    Lengths expected;
  };
  const size_t two = 2 * kMiB, nine = 9 * kMiB, odd = 300001;
  const Case cases[] = {
      {two, kAvgSize - 2, kMaskL, kMaskS, {two}},
      {two, kAvgSize - 1, kMaskL, kMaskS, {two}},
      {two, kAvgSize, kMaskL, kMaskS, {kAvgSize, two - kAvgSize}},
      {two, kAvgSize + 1, kMaskL, kMaskS, {kAvgSize + 1, two - kAvgSize - 1}},
      {nine, kMaxSize - 2, kMaskL, 0, {kMaxSize - 2, nine - kMaxSize + 2}},
      {nine, kMaxSize - 1, kMaskL, 0, {kMaxSize - 1, nine - kMaxSize + 1}},
      {nine, kMaxSize, kMaskL, 0, {kMaxSize, nine - kMaxSize}},
      {odd, odd - 2, kMaskS, 0, {odd - 2, 2}},
      {odd, odd - 1, kMaskS, 0, {odd}},
  };
  for (const auto& c : cases) {
    const std::string data = with_match_at(c.size, c.at, c.hit, c.miss);
    EXPECT_EQ(lengths_of(split(util::as_bytes(data))), c.expected) << c.size << " @ " << c.at;
  }
}

TEST(Chunk, StreamCutsLikeSplitWhateverTheReadSizes) {
  std::string data = pseudo_random(3 * kMiB, 11);
  data += std::string(9 * kMiB, '\0');  // forces a cut at the maximum mid-stream
  data += pseudo_random(2 * kMiB + 12345, 12);
  const auto bytes = util::as_bytes(data);
  const auto chunks = split(bytes);
  ASSERT_GT(chunks.size(), 4u);
  ASSERT_TRUE(std::ranges::any_of(chunks, [](ByteView c) { return c.size() == kMaxSize; }));

  for (Lengths sizes : {Lengths{kMaxSize}, Lengths{1, 7, 65537, 3 * kMiB + 1}, Lengths{4093}}) {
    Stream s = stream(reader_over(bytes, sizes));
    for (size_t i = 0;; ++i) {
      auto next = s.next();
      ASSERT_TRUE(next) << next.error().debug();
      if (!*next) {
        EXPECT_EQ(i, chunks.size());
        break;
      }
      ASSERT_LT(i, chunks.size());
      ASSERT_TRUE(std::ranges::equal(**next, chunks[i])) << "chunk " << i;
    }
  }
}

TEST(Chunk, InsertedByteKeepsMostChunks) {
  const std::string before = pseudo_random(16 * kMiB, 21);
  std::string after = before;
  after.insert(after.begin() + 8 * kMiB, 'x');

  std::set<util::blake3::Digest> ids;
  for (auto c : split(util::as_bytes(before)))
    ids.insert(util::blake3::hash(c));
  const auto chunks = split(util::as_bytes(after));
  ASSERT_GT(chunks.size(), 8u);
  size_t changed = 0;
  for (auto c : chunks)
    changed += !ids.contains(util::blake3::hash(c));
  EXPECT_GE(changed, 1u);
  EXPECT_LE(changed, 2u);
}

TEST(Chunk, StreamStopsAtTheFirstFailedRead) {
  const std::string data = pseudo_random(10 * kMiB, 31);
  const auto expected = split(util::as_bytes(data));
  size_t calls = 0;
  Reader inner = reader_over(util::as_bytes(data), {kMiB});
  size_t delivered = 0;
  // Hands over the content, then fails with an interruption instead of
  // reporting the end.
  Stream s = stream([&](std::span<uint8_t> out) -> util::Result<size_t> {
    ++calls;
    if (delivered == data.size())
      return util::fail(util::Error::from_errno(EINTR));
    auto n = inner(out);
    delivered += *n;
    return n;
  });

  auto first = s.next();
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(std::ranges::equal(**first, expected[0]));
  Result<std::optional<Bytes>> next;
  while ((next = s.next()) && *next) {
  }
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind(), Error::Kind::Io);
  EXPECT_EQ(next.error().code(), std::errc::interrupted);
  EXPECT_EQ(next.error().to_string(), "I/O error: Interrupted system call (os error 4)");
  const size_t calls_at_failure = calls;
  auto after = s.next();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  EXPECT_EQ(calls, calls_at_failure);  // not retried
}

}  // namespace
}  // namespace fernhold::store::chunk
