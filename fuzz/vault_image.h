#pragma once

// The vault target's input: a small vault as a list of objects, each stored
// as given or sealed by the target with the test key, so that mutations
// reach the readers behind the seals. Each object is a mode byte, its key up
// to a line feed, a two-byte little-endian length and that many bytes:
//   raw      stored as it stands (config.json, keys/master.json, junk)
//   record   a metadata record's plain JSON, compressed and sealed
//   stream   the compressed stream a record envelope holds, sealed
//   pack     chunk contents, each a two-byte length and the bytes, sealed
//            into a pack with its table of contents
// The seed generator writes this form; the target reads it back.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/pack.h"
#include "support.h"

namespace fernhold::fuzz::vault_image {

enum class Mode : uint8_t { Raw = 0, Record = 1, Stream = 2, Pack = 3 };
inline constexpr uint8_t kModes = 4;

// The vault id of the image's description and key check.
inline constexpr std::string_view kRepoId = "00112233445566778899aabbccddeeff";

struct Object {
  Mode mode = Mode::Raw;
  std::string key;
  std::string payload;
};

inline void append(std::string& out, const Object& o) {
  out += static_cast<char>(o.mode);
  out += o.key;
  out += '\n';
  const size_t len = std::min<size_t>(o.payload.size(), 0xffff);
  out += static_cast<char>(len & 0xff);
  out += static_cast<char>(len >> 8);
  out.append(o.payload, 0, len);
}

inline std::vector<Object> read(Input& in) {
  std::vector<Object> objects;
  while (!in.empty()) {
    Object o;
    o.mode = static_cast<Mode>(in.byte() % kModes);
    o.key = std::string(in.until("\n"));
    o.payload = std::string(in.take(in.u16()));
    objects.push_back(std::move(o));
  }
  return objects;
}

// A pack payload: each chunk's length and content.
inline std::string pack_payload(const std::vector<std::string>& chunks) {
  std::string out;
  for (const std::string& c : chunks) {
    const size_t len = std::min<size_t>(c.size(), 0xffff);
    out += static_cast<char>(len & 0xff);
    out += static_cast<char>(len >> 8);
    out.append(c, 0, len);
  }
  return out;
}

// The pack object a pack payload stands for under `key`, sealed with the
// test key, and where each chunk lies in it.
inline store::PackBuilder::Finished build_pack(std::string_view key, std::string_view payload) {
  const store::Keys& keys = test_keys();
  Input in(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  store::PackBuilder builder;
  while (!in.empty()) {
    util::ByteView chunk = util::as_bytes(in.take(in.u16()));
    store::ChunkId id = keys.chunk_id(chunk);
    const uint64_t offset = builder.buf.size();
    keys.seal_chunk_to(builder.buf, id, chunk);
    builder.entries.push_back({id, offset, static_cast<uint32_t>(builder.buf.size() - offset)});
  }
  return std::move(builder).finish(keys, key);
}

}  // namespace fernhold::fuzz::vault_image
