#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace fernhold::store {

// The identity of a chunk: the keyed BLAKE3 hash of its plaintext.
struct ChunkId {
  std::array<uint8_t, 32> bytes{};

  friend bool operator==(const ChunkId&, const ChunkId&) = default;
  friend auto operator<=>(const ChunkId&, const ChunkId&) = default;

  // 64 lowercase hex digits.
  std::string to_hex() const;
  // Either case. Fails with "Odd number of digits", "Invalid string length"
  // or "Invalid character 'x' at position N", checked in that order.
  static std::expected<ChunkId, std::string> from_hex(std::string_view text);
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
