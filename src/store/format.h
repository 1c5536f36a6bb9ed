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

// What a compressed chunk or metadata record may decompress to at most; more
// is damage. A chunk is never longer than the chunker's largest cut. A
// record's limit lies far above the largest real one (a checkpoint takes
// some 350 bytes a file: this is over a million and a half files), yet
// bounds what a forged one can cost.
inline constexpr size_t kMaxChunkSize = 8 * 1024 * 1024;
inline constexpr size_t kMaxRecordSize = 512 * 1024 * 1024;

// Argon2id as the passphrase wrapping of the master key and sealing under a
// typed secret use it. Records carry their own parameters; only new ones
// take these.
inline constexpr std::string_view kKdfName = "argon2id";
inline constexpr uint32_t kArgonMemoryKib = 65536;
inline constexpr uint32_t kArgonPasses = 3;
inline constexpr uint32_t kArgonLanes = 1;
inline constexpr size_t kSaltSize = 16;
// The most a record may ask of Argon2. The parameters are read before
// anything in the vault can be authenticated, so a forged record must not
// make opening take for ever; these lie far above what this program writes
// (up to 2 GiB, 16 passes, 64 lanes: a derivation of under a minute).
inline constexpr uint32_t kMaxArgonMemoryKib = 2 * 1024 * 1024;
inline constexpr uint32_t kMaxArgonPasses = 16;
inline constexpr uint32_t kMaxArgonLanes = 64;

static_assert(kIdKeyContext.size() == 25 && kChunkKeyContext.size() == 27 &&
              kMetaKeyContext.size() == 25 && kKeyCheck.size() == 8);

}  // namespace fernhold::store::format
