/*
 * Converts version vectors, git tags, hashes and chunk lists between engine types and JSON text or
 * raw bytes. What vv_json writes, parse_vv reads back; git_json and read_git pair up likewise. The
 * readers report no errors: malformed input becomes an empty, absent, zero-padded or shortened
 * value.
 */
#include <algorithm>

#include "engine/state.h"
#include "engine/state_sql.h"
#include "util/json.h"

namespace fernhold::engine {

std::string vv_json(const VersionVector& vv) {
  util::json::Writer w;
  w.begin_object();
  for (const auto& [device, counter] : vv)
    w.key(device).u64(counter);
  w.end_object();
  return w.take();
}

VersionVector parse_vv(std::string_view text) {
  auto value = util::json::parse(text);
  if (!value || value->type() != util::json::Value::Type::Object) return {};
  VersionVector out;
  for (const auto [device, counter] : value->members()) {
    auto n = util::json::as_u64(counter, "vv");
    // One unreadable counter or repeated device discards the entries already read, so callers get
    // a whole vector or an empty one, the same result as for "{}".
    if (!n || !out.emplace(device, *n).second) return {};
  }
  return out;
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
  // A short blob leaves the remaining bytes zero; a long one is cut at the hash size.
  std::copy_n(blob.begin(), std::min(blob.size(), out.size()), out.begin());
  return out;
}

std::vector<ChunkId> read_chunks(const util::Bytes& blob) {
  // Integer division drops trailing bytes too few for a whole id.
  std::vector<ChunkId> out(blob.size() / sizeof(ChunkId::bytes));
  for (size_t i = 0; i < out.size(); ++i) {
    std::copy_n(blob.begin() + static_cast<ptrdiff_t>(i * out[i].bytes.size()), out[i].bytes.size(),
                out[i].bytes.begin());
  }
  return out;
}

}  // namespace fernhold::engine
