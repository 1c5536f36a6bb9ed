#include "store/crypto.h"

#include "util/hex.h"

namespace fernhold::store {

std::string ChunkId::to_hex() const {
  return util::to_hex(bytes);
}

std::expected<ChunkId, std::string> ChunkId::from_hex(std::string_view text) {
  ChunkId id;
  if (auto r = util::from_hex_into(text, id.bytes); !r) return std::unexpected(r.error());
  return id;
}

}  // namespace fernhold::store
