#pragma once

// Constants of the vault format. Every computer that opens a vault must use
// the same values: changing any of them makes existing vaults unreadable.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fernhold::store::format {

// BLAKE3 key-derivation contexts of the three working keys.
inline constexpr std::string_view kIdKeyContext = "Fernhold 2026-12 chunk id";
inline constexpr std::string_view kChunkKeyContext = "Fernhold 2026-12 chunk data";
inline constexpr std::string_view kMetaKeyContext = "Fernhold 2026-12 metadata";

// The plain text of the key check object; opening it, not its content, is
// what proves a key.
inline constexpr std::string_view kKeyCheck = "fhkeyok1";

// Envelope version 1: version byte, XChaCha20-Poly1305 nonce, ciphertext, tag.
inline constexpr uint8_t kEnvelopeVersion = 0x01;
inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kEnvelopeHeader = 1 + kNonceSize;
inline constexpr size_t kEnvelopeOverhead = kEnvelopeHeader + kTagSize;

// Inner envelope of a chunk: marker byte, then the raw or compressed bytes.
inline constexpr uint8_t kChunkRaw = 0x00;
inline constexpr uint8_t kChunkZstd = 0x01;

inline constexpr int kZstdLevel = 3;

// Argon2id as the passphrase wrapping of the master key and sealing under a
// typed secret use it. Records carry their own parameters; only new ones
// take these.
inline constexpr std::string_view kKdfName = "argon2id";
inline constexpr uint32_t kArgonMemoryKib = 65536;
inline constexpr uint32_t kArgonPasses = 3;
inline constexpr uint32_t kArgonLanes = 1;
inline constexpr size_t kSaltSize = 16;

static_assert(kIdKeyContext.size() == 25 && kChunkKeyContext.size() == 27 &&
              kMetaKeyContext.size() == 25 && kKeyCheck.size() == 8);

}  // namespace fernhold::store::format
