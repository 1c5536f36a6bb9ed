#pragma once

// Packs: sealed chunks stored back to back in one object that ends with its
// own sealed table of contents, and the index segment that tells readers
// where each chunk of a pack lies.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/crypto.h"
#include "util/bytes.h"
#include "util/json.h"

namespace fernhold::store {

namespace pack {

// One sealed chunk inside a pack.
struct Entry {
  ChunkId id;
  uint64_t offset = 0;  // from the start of the pack object
  uint32_t len = 0;     // sealed length, envelope included

  friend bool operator==(const Entry&, const Entry&) = default;

  void write(util::json::Writer& w) const;
  [[nodiscard]] static util::json::Result<Entry> read(const util::json::Value& v);
};

// A list of entries as a compact JSON array, and back.
std::string entries_to_json(const std::vector<Entry>& entries);
[[nodiscard]] util::json::Result<std::vector<Entry>> entries_from_json(std::string_view text);

// Associated data of a pack's table of contents: the pack's object key and "#toc".
std::string toc_aad(std::string_view pack_key);

}  // namespace pack

// The pack being filled by a writer. Whoever appends keeps the entries tiling
// `buf` from offset 0: push the entry (offset = buf.size()), then append the
// sealed chunk.
struct PackBuilder {
  util::Bytes buf;
  std::vector<pack::Entry> entries;

  struct Finished {
    util::Bytes bytes;  // the whole pack object
    std::vector<pack::Entry> entries;
  };

  // Appends the table sealed under `pack_key` + "#toc" and its length as 4
  // little-endian bytes. `pack_key` is the object key, not the bare name, so
  // a table opens only where it was stored.
  Finished finish(const Keys& keys, std::string_view pack_key) &&;
};

// Where the chunks of one pack lie; what every reader uses to find a chunk.
struct IndexSegment {
  std::string pack;  // the pack's name
  uint64_t pack_len = 0;
  std::vector<pack::Entry> entries;
  int64_t at_ms = 0;  // when the pack was uploaded; 0 until then

  friend bool operator==(const IndexSegment&, const IndexSegment&) = default;

  void write(util::json::Writer& w) const;
  [[nodiscard]] static util::json::Result<IndexSegment> read(const util::json::Value& v);
  std::string to_json() const;
  [[nodiscard]] static util::json::Result<IndexSegment> from_json(std::string_view text);
};

}  // namespace fernhold::store
