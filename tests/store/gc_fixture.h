#pragma once

// A vault for cleanup and compaction tests, filled the way upload writers
// fill one but on a manual clock and with predictable pack names: each job
// stores a pack of new chunks, its index segment, then a journal segment,
// all under the device's next number.

#include <fmt/format.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/gc.h"
#include "store/layout.h"
#include "store/vault_fixture.h"
#include "testing/expected.h"
#include "util/blake3.h"
#include "util/clock.h"
#include "util/hex.h"

namespace fernhold::store::testing {

inline constexpr size_t kPiece = 64;  // contents are cut into pieces of this size

struct GcVault : TestVault {
  // A version of `path` with `content` by `device`, recorded now.
  FileVersion version(std::string_view device, std::string path, std::string_view content,
                      VersionVector vv = {}) {
    FileVersion f;
    f.path = std::move(path);
    f.size = content.size();
    f.hash = util::to_hex(util::blake3::hash(util::as_bytes(content)));
    for (size_t at = 0; at < content.size(); at += kPiece)
      f.chunks.push_back(repo->keys().chunk_id(util::as_bytes(content.substr(at, kPiece))));
    f.at_ms = clock.now_ms();
    f.author = std::string(device);
    f.vv = vv.empty() ? VersionVector{{std::string(device), 1}} : std::move(vv);
    contents[f.hash] = std::string(content);
    return f;
  }

  FileVersion deletion(std::string_view device, std::string path, VersionVector vv) {
    FileVersion f;
    f.path = std::move(path);
    f.deleted = true;
    f.at_ms = clock.now_ms();
    f.author = std::string(device);
    f.vv = std::move(vv);
    return f;
  }

  // Seals the pieces of `content` for a pack.
  void seal(std::string_view content, std::vector<std::pair<ChunkId, util::Bytes>>& out) {
    for (size_t at = 0; at < content.size(); at += kPiece) {
      auto piece = util::as_bytes(content.substr(at, kPiece));
      ChunkId id = repo->keys().chunk_id(piece);
      out.emplace_back(id, repo->keys().seal_chunk(id, piece));
    }
  }

  // Names in the writer's form, in the order they are made.
  std::string next_pack_name() { return fmt::format("{:032x}", ++pack_names); }

  // One job of `device` at the present time: a pack of `chunks` (none when
  // empty) with its index segment, then a journal segment of `files` (none
  // when `journal` is false). The pack's name, or "" without one.
  std::string commit(std::string_view device, const std::vector<FileVersion>& files,
                     const std::vector<std::pair<ChunkId, util::Bytes>>& chunks,
                     bool journal = true) {
    const uint64_t seq = ++seqs[std::string(device)];
    std::string name;
    if (!chunks.empty()) {
      name = next_pack_name();
      PackBuilder b;
      for (const auto& [id, sealed] : chunks) {
        b.entries.push_back({id, b.buf.size(), static_cast<uint32_t>(sealed.size())});
        b.buf.insert(b.buf.end(), sealed.begin(), sealed.end());
      }
      const std::string key = layout::pack_key(name).value();
      auto done = std::move(b).finish(repo->keys(), key);
      place_bytes(key, done.bytes);
      place(layout::index_key(device, seq),
            IndexSegment{name, done.bytes.size(), done.entries, clock.now_ms()});
    }
    if (journal) {
      place(layout::journal_key(device, seq),
            JournalSegment{std::string(device), seq, files, {}, {}});
    }
    return name;
  }

  // A job storing every chunk of `files` afresh.
  std::string upload(std::string_view device, const std::vector<FileVersion>& files) {
    std::vector<std::pair<ChunkId, util::Bytes>> chunks;
    for (const FileVersion& f : files) {
      if (!f.deleted) seal(contents.at(f.hash), chunks);
    }
    return commit(device, files, chunks);
  }

  bool exists(const std::string& key) { return local->exists(key).value(); }

  util::ManualClock clock;
  std::map<std::string, uint64_t> seqs;         // the last number each device used
  std::map<std::string, std::string> contents;  // hash -> content
  uint64_t pack_names = 0;
};

}  // namespace fernhold::store::testing
