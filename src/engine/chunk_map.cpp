/*
 * Merges index segments into a list of packs and a map from chunk id to a place in one of them,
 * which the lookups read. Packs are only ever appended, so stored positions stay valid.
 */
#include "engine/chunk_map.h"

namespace fernhold::engine {

std::vector<ChunkId> ChunkMap::add(const store::IndexSegment& segment) {
  // The size before the append is the new pack's position; a pack already known keeps its first
  // length and time.
  auto [it, added] = pack_index_.try_emplace(segment.pack, static_cast<uint32_t>(packs_.size()));
  if (added) packs_.push_back(Pack{segment.pack, segment.pack_len, segment.at_ms});
  const uint32_t here = it->second;

  std::vector<ChunkId> set;
  for (const store::pack::Entry& e : segment.entries) {
    auto [at, fresh] = chunks_.try_emplace(e.id, Location{here, e.offset, e.len});
    if (!fresh) {
      const Pack& holder = packs_[at->second.pack];
      // With equal times, pack "b" replaces "a", while "a" arriving after "b" is skipped. An id
      // repeated within one pack takes the later entry and is listed twice.
      const bool take = at->second.pack == here || segment.at_ms > holder.at_ms ||
                        (segment.at_ms == holder.at_ms && segment.pack > holder.name);
      if (!take) continue;
      at->second = Location{here, e.offset, e.len};
    }
    set.push_back(e.id);
  }
  return set;
}

store::ChunkIndex ChunkMap::locations() const {
  std::vector<store::PackName> names(packs_.size());
  store::ChunkIndex out;
  out.reserve(chunks_.size());
  for (const auto& [id, loc] : chunks_) {
    store::PackName& name = names[loc.pack];
    // Made at the pack's first chunk, then shared by its others.
    if (!name) name = std::make_shared<const std::string>(packs_[loc.pack].name);
    out.emplace(id, name);
  }
  return out;
}

std::optional<store::ChunkLocation> ChunkMap::chunk(const ChunkId& id) const {
  auto it = chunks_.find(id);
  if (it == chunks_.end()) return std::nullopt;
  return store::ChunkLocation{packs_[it->second.pack].name, it->second.offset, it->second.len};
}

std::optional<store::PackLocation> ChunkMap::pack(std::string_view name) const {
  auto it = pack_index_.find(name);
  if (it == pack_index_.end()) return std::nullopt;
  return store::PackLocation{packs_[it->second].len, it->second};
}

}  // namespace fernhold::engine
