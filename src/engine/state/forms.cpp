/*
 * Converts between the state's values and the JSON text and blobs stored in its columns. The
 * readers do not report errors: a value that cannot be parsed becomes an empty vector or no tag,
 * so callers cannot tell damaged data from absent data.
 */
#include <algorithm>

#include "engine/state/sql.h"
#include "engine/state/state.h"
#include "util/json.h"

namespace fernhold::engine {

std::string vv_json(const VersionVector& vv) {
  return store::vv::to_json(vv);
}

// A vector the database cannot give back reads as empty.
VersionVector parse_vv(std::string_view text) {
  auto value = util::json::parse(text);
  if (!value) return {};
  auto vv = store::vv::from_json(*value);
  return vv ? std::move(*vv) : VersionVector{};
}

std::optional<std::string> git_json(const std::optional<GitTag>& git) {
  if (!git) return std::nullopt;
  return git->to_json();
}

FileVersion VersionRow::to_file_version() const {
  FileVersion v;
  v.path = path;
  v.size = size;
  v.modified_ns = modified_ns;
  v.hash = hash;
  v.chunks = chunks;
  v.deleted = deleted;
  v.at_ms = at_ms;
  v.vv = vv;
  v.author = author;
  v.git = git;
  return v;
}

std::optional<GitTag> read_git(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto tag = GitTag::from_json(*text);
  if (!tag) return std::nullopt;
  return std::move(*tag);
}

Hash read_hash(const util::Bytes& blob) {
  Hash out{};
  // Copies no more than either side holds: a shorter blob leaves the remaining bytes zero, and a
  // longer one is cut.
  std::copy_n(blob.begin(), std::min(blob.size(), out.size()), out.begin());
  return out;
}

std::vector<ChunkId> read_chunks(const util::Bytes& blob) {
  // Whole ids only: the integer division drops trailing bytes that do not fill one, which also
  // keeps the copies below inside the blob.
  std::vector<ChunkId> out(blob.size() / sizeof(ChunkId::bytes));
  for (size_t i = 0; i < out.size(); ++i) {
    std::copy_n(blob.begin() + static_cast<ptrdiff_t>(i * out[i].bytes.size()), out[i].bytes.size(),
                out[i].bytes.begin());
  }
  return out;
}

}  // namespace fernhold::engine
