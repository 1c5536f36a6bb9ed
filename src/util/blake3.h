#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include <blake3.h>

namespace fernhold::util::blake3 {

using Digest = std::array<uint8_t, 32>;
using Key = std::array<uint8_t, 32>;

// Streaming BLAKE3 in its three modes. Cheap to copy; finalising does not
// consume the state, so more input may follow.
class Hasher {
 public:
  Hasher();
  static Hasher keyed(const Key& key);
  static Hasher derive_key(std::string_view context);

  Hasher& update(std::span<const uint8_t> data);
  Hasher& update(std::string_view data);
  Digest finalize() const;
  // Extended output of any length.
  void finalize(std::span<uint8_t> out) const;

 private:
  blake3_hasher state_;
};

Digest hash(std::span<const uint8_t> data);
Digest keyed_hash(const Key& key, std::span<const uint8_t> data);
// BLAKE3's key derivation: `context` is a fixed, application-chosen string.
Digest derive_key(std::string_view context, std::span<const uint8_t> material);

}  // namespace fernhold::util::blake3
