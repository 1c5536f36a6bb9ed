#pragma once

// The restore catalogue: an immutable in-memory view of a whole-vault
// snapshot that answers which versions exist, which are current, which were
// superseded lately, and where each chunk lies, without touching storage.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/crypto.h"
#include "store/model.h"
#include "store/pack.h"
#include "store/repo.h"
#include "util/string_hash.h"

namespace fernhold::store {

// Where a sealed chunk lies. `pack` is owned by the locator that gave it.
struct ChunkLocation {
  std::string_view pack;
  uint64_t offset = 0;
  uint32_t len = 0;

  friend bool operator==(const ChunkLocation&, const ChunkLocation&) = default;
};

struct PackLocation {
  uint64_t len = 0;  // of the whole pack object
  size_t order = 0;  // sorts downloads pack by pack

  friend bool operator==(const PackLocation&, const PackLocation&) = default;
};

// Places chunks and packs for the chunk fetcher. Pure lookups.
class Locate {
 public:
  virtual ~Locate() = default;
  virtual std::optional<ChunkLocation> chunk(const ChunkId& id) const = 0;
  virtual std::optional<PackLocation> pack(std::string_view name) const = 0;
};

// A superseded version, as the trash lists it; refers into its catalogue.
struct Trashed {
  const FileVersion* version = nullptr;
  std::string_view by;  // author of the version that superseded it
  int64_t replaced_ms = 0;
  bool deleted = false;  // superseded by a deletion
};

class Catalog final : public Locate {
 public:
  struct Pack {
    uint64_t len = 0;
    size_t ordinal = 0;  // position of its index segment in the index list
    int64_t at_ms = 0;
  };
  using PackMap = std::unordered_map<std::string, Pack, util::StringHash, std::equal_to<>>;
  struct Chunk {
    std::string pack;
    uint64_t offset = 0;
    uint32_t len = 0;
  };

  // Consumes the snapshot; hands its index list back unchanged.
  static std::pair<Catalog, IndexList> from_snapshot(Snapshot snapshot);

  Catalog(Catalog&&) = default;
  Catalog& operator=(Catalog&&) = default;
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // Every version, sorted by `at_ms` (stable).
  const std::vector<FileVersion>& files() const { return files_; }
  const std::vector<Replaced>& replaced() const { return replaced_; }
  const PackMap& packs() const { return packs_; }
  const std::unordered_map<ChunkId, Chunk>& chunks() const { return chunks_; }

  // Path -> the versions no other version of the path is ahead of, in
  // `files` order; of versions with equal vectors only the earliest.
  std::map<std::string_view, std::vector<const FileVersion*>> heads() const;
  // Path -> the version a restore of the whole folder writes, in byte order
  // of the path; a path whose winning head is a deletion is absent.
  std::map<std::string_view, const FileVersion*> current() const;
  // Versions superseded after `since_ms` whose content no head still has,
  // most recently replaced first, each content once. A version is dated by
  // the first version ahead of it, replaced records' versions included, so
  // that it never comes back into a window it has left; one whose chunks
  // are not all indexed cannot be restored and is not listed.
  std::vector<Trashed> trash(int64_t since_ms) const;
  // Every version, then every replaced record's version with its record.
  std::vector<std::pair<const FileVersion*, const Replaced*>> all() const;

  std::optional<ChunkLocation> chunk(const ChunkId& id) const override;
  std::optional<PackLocation> pack(std::string_view name) const override;

 private:
  Catalog() = default;

  std::vector<FileVersion> files_;
  std::vector<Replaced> replaced_;
  PackMap packs_;
  std::unordered_map<ChunkId, Chunk> chunks_;
};

}  // namespace fernhold::store
