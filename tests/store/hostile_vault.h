#pragma once

// Vaults written by someone who holds the keys but not our intentions: every
// record and chunk is sealed exactly as the upload writer seals it, so it
// opens, yet holds what our writer never makes (zstd frames that inflate far
// beyond their size, sizes that do not add up, extreme key-derivation
// parameters).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/crypto.h"
#include "store/format.h"
#include "store/gc_fixture.h"
#include "store/layout.h"
#include "store/wrap.h"
#include "util/bytes.h"

namespace fernhold::store::testing {

// A zstd frame, written by hand, holding `size` zero bytes as blocks that
// repeat one byte (4 bytes stand for each 128 KiB). Its header states
// `declared` as the content size when given, and no size otherwise.
inline util::Bytes zero_frame(uint64_t size, std::optional<uint64_t> declared = std::nullopt) {
  constexpr uint32_t kBlock = 128 * 1024;
  util::Bytes out = {0x28, 0xb5, 0x2f, 0xfd};  // magic number
  // Descriptor: an 8-byte content size or none; then the window, 128 KiB.
  out.push_back(declared ? 0xc0 : 0x00);
  out.push_back((17 - 10) << 3);
  for (int i = 0; declared && i < 8; ++i)
    out.push_back(static_cast<uint8_t>(*declared >> (8 * i)));
  do {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size, kBlock));
    size -= n;
    // Last-block bit, block type 1 (one byte repeated n times), n.
    const uint32_t header = (size == 0 ? 1u : 0u) | (1u << 1) | (n << 3);
    out.insert(out.end(), {static_cast<uint8_t>(header), static_cast<uint8_t>(header >> 8),
                           static_cast<uint8_t>(header >> 16), 0x00});
  } while (size > 0);
  return out;
}

struct HostileVault : GcVault {
  using GcVault::GcVault;

  // A version of `path` with one chunk whose inner envelope (marker byte
  // and body) is `inner`, stored by `device` the way the writer stores
  // chunks; the chunk's id is that of `content`, and so are the version's
  // size and hash.
  FileVersion with_inner(std::string_view device, std::string path, util::ByteView inner,
                         std::string_view content = "bomb") {
    FileVersion f = version(device, std::move(path), content);
    f.chunks = {repo->keys().chunk_id(util::as_bytes(content))};
    commit(device, {f},
           {{f.chunks[0], store::seal(repo->keys().chunk_key(), f.chunks[0].bytes, inner)}});
    return f;
  }

  // The record `key` as the writer seals records, with `plain` as the
  // plaintext of the envelope: the compressed form, made by the caller.
  void place_compressed(std::string_view key, util::ByteView plain) {
    place_bytes(key, store::seal(repo->keys().meta_key(), util::as_bytes(key), plain));
  }

  // Replaces the passphrase wrapping with one whose parameters are changed
  // by `change` after wrapping.
  template <class F>
  void rewrap(std::string_view passphrase, F change) {
    WrappedKey k =
        cheap_wrap(repo->master(), util::as_bytes(passphrase), util::as_bytes(repo->repo_id()));
    change(k);
    place_bytes(layout::kMasterKey, util::as_bytes(k.to_json()));
  }
};

// The inner envelope of a compressed chunk holding `frame`.
inline util::Bytes compressed_inner(const util::Bytes& frame) {
  util::Bytes inner = {format::kChunkZstd};
  inner.insert(inner.end(), frame.begin(), frame.end());
  return inner;
}

}  // namespace fernhold::store::testing
