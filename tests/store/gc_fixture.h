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

using Sealed = std::vector<std::pair<ChunkId, util::Bytes>>;

// One upload job of `device`, written straight into the vault folder `root`
// (not flushed): when `chunks` is not empty, the pack `name` holding them
// and its index segment; then, when `journal` is set, a journal segment of
// `files`; both under the device's next number.
inline void place_job(const std::filesystem::path& root, const Keys& keys, std::string_view device,
                      const std::vector<FileVersion>& files, const Sealed& chunks,
                      const std::string& name, int64_t at_ms, bool journal = true) {
  auto put = [&](const std::string& key, util::ByteView bytes) {
    fernhold::testing::write_file(root / key, util::as_text(bytes));
  };
  auto seal = [&](const std::string& key, const auto& record) {
    put(key, keys.seal_meta(key, util::as_bytes(record.to_json())));
  };
  Local folder(root);
  std::vector<std::string> numbered = folder.list(layout::journal_prefix(device)).value();
  std::vector<std::string> index = folder.list(layout::index_prefix(device)).value();
  numbered.insert(numbered.end(), index.begin(), index.end());
  const uint64_t seq = layout::next_seq(numbered);
  if (!chunks.empty()) {
    PackBuilder b;
    for (const auto& [id, sealed] : chunks) {
      b.entries.push_back({id, b.buf.size(), static_cast<uint32_t>(sealed.size())});
      b.buf.insert(b.buf.end(), sealed.begin(), sealed.end());
    }
    const std::string key = layout::pack_key(name).value();
    auto done = std::move(b).finish(keys, key);
    put(key, done.bytes);
    seal(layout::index_key(device, seq),
         IndexSegment{name, done.bytes.size(), done.entries, at_ms});
  }
  if (journal) {
    seal(layout::journal_key(device, seq), JournalSegment{std::string(device), seq, files, {}, {}});
  }
}

struct GcVault : TestVault {
  explicit GcVault(const std::filesystem::path& parent = std::filesystem::temp_directory_path())
      : TestVault("pass", 0x11, parent) {}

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
  void seal(std::string_view content, Sealed& out) {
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
                     const Sealed& chunks, bool journal = true) {
    std::string name = chunks.empty() ? "" : next_pack_name();
    place_job(dir.path(), repo->keys(), device, files, chunks, name, clock.now_ms(), journal);
    return name;
  }

  // A job storing every chunk of `files` afresh.
  std::string upload(std::string_view device, const std::vector<FileVersion>& files) {
    Sealed chunks;
    for (const FileVersion& f : files) {
      if (!f.deleted) seal(contents.at(f.hash), chunks);
    }
    return commit(device, files, chunks);
  }

  bool exists(const std::string& key) { return local->exists(key).value(); }

  util::ManualClock clock;
  std::map<std::string, std::string> contents;  // hash -> content
  uint64_t pack_names = 0;
};

}  // namespace fernhold::store::testing
