#pragma once

// Where every chunk of the vault lies, as the devices' index segments say.
// Built by the engine at each start and kept up to date by its polls; the
// apply step fetches chunks through it, and the writer learns from it which
// chunks the vault already holds. One thread at a time.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/catalog.h"
#include "store/known.h"
#include "store/pack.h"
#include "util/string_hash.h"

namespace fernhold::engine {

using store::ChunkId;

class ChunkMap final : public store::Locate {
 public:
  // A pack as the first index segment naming it describes it.
  struct Pack {
    std::string name;
    uint64_t len = 0;
    int64_t at_ms = 0;
  };
  struct Location {
    uint32_t pack = 0;  // position in `packs`
    uint64_t offset = 0;
    uint32_t len = 0;
  };

  // Takes in one index segment; the chunks whose location it set, in entry
  // order. A chunk stored in several packs points into the pack with the
  // newest index segment, ties going to the greater pack name, so the
  // outcome does not depend on the order segments are read in.
  std::vector<ChunkId> add(const store::IndexSegment& segment);
  // Every known chunk with the name of its pack, one shared name per pack.
  store::ChunkIndex locations() const;

  bool contains(const ChunkId& id) const { return chunks_.contains(id); }
  std::optional<store::ChunkLocation> chunk(const ChunkId& id) const override;
  std::optional<store::PackLocation> pack(std::string_view name) const override;

  const std::vector<Pack>& packs() const { return packs_; }
  size_t size() const { return chunks_.size(); }

  // Device id -> number of the last index segment read from it.
  std::map<std::string, uint64_t, std::less<>> index_seen;

 private:
  std::vector<Pack> packs_;
  std::unordered_map<std::string, uint32_t, util::StringHash, std::equal_to<>> pack_index_;
  std::unordered_map<ChunkId, Location> chunks_;
};

}  // namespace fernhold::engine
