#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.h"
#include "util/bytes.h"

namespace fernhold::store {

using Key = std::array<uint8_t, 32>;

// The identity of a chunk: the keyed BLAKE3 hash of its plaintext.
struct ChunkId {
  std::array<uint8_t, 32> bytes{};

  friend bool operator==(const ChunkId&, const ChunkId&) = default;
  friend auto operator<=>(const ChunkId&, const ChunkId&) = default;

  // 64 lowercase hex digits.
  std::string to_hex() const;
  // Either case. Fails with "Odd number of digits", "Invalid string length"
  // or "Invalid character 'x' at position N", checked in that order.
  [[nodiscard]] static util::Result<ChunkId> from_hex(std::string_view text);
};

// Envelope version 1 under `key`, bound to `aad` (which is not stored): 0x01,
// a fresh 24-byte nonce, the XChaCha20-Poly1305 ciphertext and its tag.
util::Bytes seal(const Key& key, util::ByteView aad, util::ByteView plaintext);
// Reverses `seal`; every failure is `Corrupt`.
[[nodiscard]] Result<util::Bytes> open(const Key& key, util::ByteView aad, util::ByteView sealed);

// The three working keys of an opened vault, derived from its master key.
// Immutable once made; the keys are wiped when the value goes away.
class Keys {
 public:
  explicit Keys(const Key& master);
  Keys(const Keys&) = default;
  Keys& operator=(const Keys&) = default;
  ~Keys();

  const Key& id_key() const { return id_key_; }
  const Key& chunk_key() const { return chunk_key_; }
  const Key& meta_key() const { return meta_key_; }

  // The keyed BLAKE3 hash of a chunk's bytes under the id key.
  ChunkId chunk_id(util::ByteView data) const;

  // Metadata records: always zstd-compressed, sealed under the metadata key.
  util::Bytes seal_meta(std::string_view aad, util::ByteView record) const;
  [[nodiscard]] Result<util::Bytes> open_meta(std::string_view aad, util::ByteView sealed) const;
  // Authenticates and decrypts a sealed record where it lies, leaving it
  // compressed: the part of `sealed` that holds the zstd stream, for a reader
  // that inflates it piece by piece (`Inflater`). Fails as `open` does, and
  // then leaves `sealed` unusable.
  [[nodiscard]] Result<std::span<const uint8_t>> open_meta_in_place(std::string_view aad,
                                                                    util::Bytes& sealed) const;

  // Chunks: compressed only when that saves more than len/32 bytes, sealed
  // under the chunk key with the id bytes as associated data. Opening checks
  // that the content hashes to `id`; sealing trusts the caller's id.
  util::Bytes seal_chunk(const ChunkId& id, util::ByteView data) const;
  // The same, appended to `out` (a pack being filled) without a copy.
  void seal_chunk_to(util::Bytes& out, const ChunkId& id, util::ByteView data) const;
  [[nodiscard]] Result<util::Bytes> open_chunk(const ChunkId& id, util::ByteView sealed) const;

 private:
  Key id_key_;
  Key chunk_key_;
  Key meta_key_;
};

// A record's zstd stream inflated one buffer at a time as its reader takes
// it, so that a record of any length costs a buffer, not its whole text. The
// same cap as a whole opening applies: past it, and at a damaged or cut
// stream, the input ends early and `failure` says why. One thread.
class Inflater : public std::streambuf {
 public:
  Inflater(std::span<const uint8_t> compressed, size_t cap);
  ~Inflater() override;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Why the input ended before the stream did; none while it is whole.
  const std::optional<std::string>& failure() const { return failure_; }

 protected:
  int_type underflow() override;

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
  std::span<const uint8_t> in_;
  size_t in_pos_ = 0;
  std::vector<char> buf_;
  size_t cap_;
  size_t total_ = 0;
  size_t pending_ = 0;  // what the decoder still owes, 0 at a frame's end
  bool full_ = false;   // the last call filled the buffer: more may be held back
  std::optional<std::string> failure_;
};

}  // namespace fernhold::store

template <>
struct std::hash<fernhold::store::ChunkId> {
  // Ids are keyed hashes, so any eight of their bytes are already uniform.
  size_t operator()(const fernhold::store::ChunkId& id) const noexcept {
    size_t h;
    std::memcpy(&h, id.bytes.data(), sizeof h);
    return h;
  }
};

// Formats as the hex text; any width or other spec is ignored.
template <>
struct fmt::formatter<fernhold::store::ChunkId> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}')
      ++it;
    return it;
  }
  template <class Ctx>
  auto format(const fernhold::store::ChunkId& id, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", id.to_hex());
  }
};
