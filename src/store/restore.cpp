#include "store/restore.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <tuple>

#include "store/layout.h"
#include "util/blake3.h"
#include "util/hex.h"
#include "util/json.h"

namespace fernhold::store {
namespace {

namespace fs = std::filesystem;
using util::Bytes;
using util::ByteView;

Error hash_mismatch(const FileVersion& v) {
  return Error::corrupt(fmt::format("{}: content doesn't match its recorded hash", v.path));
}

Error shorter_than_index(std::string_view key) {
  return Error::corrupt(fmt::format("{} is shorter than its index says", key));
}

// The sealed chunk at [offset, offset + len) of a pack, or damage when the
// pack ends before it.
Result<ByteView> slice(const Bytes& pack, const ChunkLocation& at, std::string_view key) {
  uint64_t end = at.offset + at.len;
  if (end < at.offset || end > pack.size()) return fail(shorter_than_index(key));
  return ByteView(pack).subspan(at.offset, at.len);
}

}  // namespace

// ---- PackCache ----

bool PackCache::contains(std::string_view name) const {
  return find(name) != nullptr;
}

const Bytes* PackCache::find(std::string_view name) const {
  for (const auto& [n, bytes] : packs_) {
    if (n == name) return &bytes;
  }
  return nullptr;
}

void PackCache::add(std::string name, Bytes bytes) {
  if (packs_.size() >= kSize) packs_.pop_front();
  packs_.emplace_back(std::move(name), std::move(bytes));
}

// ---- Fetcher ----

Fetcher::Fetcher(const Repo& repo, const Locate& locate, std::span<const FileVersion> versions,
                 PackCache cache)
    : repo_(repo), locate_(locate), cache_(std::move(cache)) {
  // Every occurrence counts: the same chunk in two files is read twice.
  for (const FileVersion& v : versions) {
    for (const ChunkId& id : v.chunks) {
      if (auto at = locate_.chunk(id)) {
        auto it = need_.find(at->pack);
        if (it == need_.end()) it = need_.emplace(std::string(at->pack), 0).first;
        it->second += at->len;
      }
    }
  }
}

Result<Bytes> Fetcher::chunk(const ChunkId& id) {
  auto at = locate_.chunk(id);
  if (!at) return fail(Error::corrupt(fmt::format("chunk {} is not in any index", id)));
  auto key = layout::pack_key(at->pack);
  if (!key) return fail(key.error());
  auto pack = locate_.pack(at->pack);

  auto open = [&](const Bytes& whole) -> Result<Bytes> {
    auto sealed = slice(whole, *at, *key);
    if (!sealed) return fail(sealed.error());
    return repo_.keys().open_chunk(id, *sealed);
  };
  if (const Bytes* cached = cache_.find(at->pack)) return open(*cached);
  auto it = need_.find(at->pack);
  uint64_t need = it == need_.end() ? 0 : it->second;
  // A pack is worth reading whole when the batch needs at least half of it.
  if (pack && pack->len - pack->len / 2 <= need) {
    auto whole = repo_.backend().get(*key);
    if (!whole) return fail(whole.error());
    fetched_ += whole->size();
    // A pack too short for its index is not kept.
    if (!slice(*whole, *at, *key)) return fail(shorter_than_index(*key));
    auto plain = open(*whole);
    cache_.add(std::string(at->pack), std::move(*whole));
    return plain;
  }
  fetched_ += at->len;
  auto sealed = repo_.backend().get_range(*key, at->offset, at->len);
  if (!sealed) return fail(sealed.error());
  return repo_.keys().open_chunk(id, *sealed);
}

Result<Bytes> Fetcher::read(const FileVersion& version) {
  // The recorded size is not reserved up front: it comes from the vault and
  // may promise more than the chunks hold.
  Bytes out;
  for (const ChunkId& id : version.chunks) {
    auto plain = chunk(id);
    if (!plain) return fail(plain.error());
    out.insert(out.end(), plain->begin(), plain->end());
    if (auto size = restore::check_size(version, out.size(), false); !size)
      return fail(size.error());
  }
  if (auto size = restore::check_size(version, out.size(), true); !size) return fail(size.error());
  if (util::to_hex(util::blake3::hash(out)) != version.hash) return fail(hash_mismatch(version));
  return out;
}

Result<void> Fetcher::write_file(const FileVersion& version, const fs::path& path) {
  auto file = platform::open_for_writing(path);
  if (!file) return fail(Error::from_util(file.error()));
  if (auto w = write_to(version, *file); !w) return w;
  if (auto r = file->close(); !r) return fail(Error::from_util(r.error()));
  return {};
}

Result<void> Fetcher::write_to(const FileVersion& version, const platform::Fd& file) {
  util::blake3::Hasher hasher;
  uint64_t written = 0;
  for (const ChunkId& id : version.chunks) {
    auto plain = chunk(id);
    if (!plain) return fail(plain.error());
    written += plain->size();
    if (auto size = restore::check_size(version, written, false); !size) return fail(size.error());
    hasher.update(*plain);
    if (auto w = platform::write_all(file, *plain); !w) return fail(Error::from_util(w.error()));
  }
  if (auto size = restore::check_size(version, written, true); !size) return fail(size.error());
  if (util::to_hex(hasher.finalize()) != version.hash) return fail(hash_mismatch(version));
  if (version.modified_ns > 0) {
    util::FileTime time{version.modified_ns / 1'000'000'000,
                        static_cast<uint32_t>(version.modified_ns % 1'000'000'000)};
    if (auto r = platform::set_modified(file, time); !r) return fail(Error::from_util(r.error()));
  }
  return {};
}

namespace restore {

void sort_for_download(std::vector<FileVersion>& versions, const Locate& locate) {
  if (versions.size() < 2) return;
  // (placed, pack order, offset of the first chunk); unplaced versions first.
  using SortKey = std::tuple<bool, size_t, uint64_t>;
  std::vector<std::pair<SortKey, size_t>> keys;
  keys.reserve(versions.size());
  for (size_t i = 0; i < versions.size(); ++i) {
    SortKey key{false, 0, 0};
    if (!versions[i].chunks.empty()) {
      if (auto at = locate.chunk(versions[i].chunks.front())) {
        auto pack = locate.pack(at->pack);
        key = {true, pack ? pack->order : std::numeric_limits<size_t>::max(), at->offset};
      }
    }
    keys.emplace_back(key, i);
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<FileVersion> sorted;
  sorted.reserve(versions.size());
  for (const auto& [key, i] : keys)
    sorted.push_back(std::move(versions[i]));
  versions = std::move(sorted);
}

Result<void> check_size(const FileVersion& version, uint64_t len, bool whole) {
  if (whole ? len == version.size : len <= version.size) return {};
  return fail(Error::corrupt(
      whole ? fmt::format("{}: its chunks hold {} bytes, not the {} its record declares",
                          version.path, len, version.size)
            : fmt::format("{}: its chunks hold more than the {} bytes its record declares",
                          version.path, version.size)));
}

fs::path temp_beside(const fs::path& path) {
  return path.parent_path() / platform::temp_name();
}

Result<fs::path> safe_relative(std::string_view path) {
  bool safe = !path.empty() && !path.starts_with('/') && path.find('\0') == std::string_view::npos;
  for (size_t start = 0; safe && start <= path.size();) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string_view part = path.substr(start, end - start);
    safe = !part.empty() && part != "." && part != "..";
    start = end + 1;
  }
  if (!safe) {
    return fail(Error::corrupt(
        fmt::format("refusing to write to unsafe path {}", util::json::quote(path))));
  }
  return fs::path(path);
}

namespace {

// The folders of one run, each walked anew from the destination's handle
// for every file (a handle kept from an earlier file would still reach a
// folder moved away since, and a link put in its place would go unseen),
// and cleared of stale temporaries the first time it is used.
class Folders {
 public:
  explicit Folders(platform::Folder root) : root_(std::move(root)) {}

  // The folder `rel` beneath the destination, made when missing.
  util::Result<platform::Folder> get(const std::string& rel, std::vector<std::string>& notes) {
    auto dir = root_.folder(rel, true);
    if (dir && swept_.insert(rel).second) {
      if (auto swept = dir->remove_stale_temporaries(); !swept) {
        notes.push_back(fmt::format("{}: leftover temporary files not removed: {}",
                                    rel.empty() ? "." : rel, swept.error().to_string()));
      }
    }
    return dir;
  }

 private:
  platform::Folder root_;
  std::set<std::string, std::less<>> swept_;
};

}  // namespace

Result<Restored> restore_until(const Repo& repo, const Catalog& catalog,
                               std::vector<FileVersion> order, const fs::path& dest, bool overwrite,
                               const std::function<void(const FileVersion&)>& progress,
                               const util::StopSignal& stop, platform::Temporaries temporaries) {
  sort_for_download(order, catalog);
  Fetcher fetcher(repo, catalog, order);
  Restored done;
  std::optional<Folders> folders;
  const platform::Replace replace = overwrite ? platform::Replace::Yes : platform::Replace::No;
  for (const FileVersion& v : order) {
    if (stop.stopped()) {
      done.stopped = true;
      break;
    }
    auto rel = safe_relative(v.path);
    if (!rel) return fail(rel.error());
    if (!folders) {
      auto root = platform::Folder::open(dest, true, temporaries);
      if (!root) return fail(Error::from_util(root.error()));
      folders.emplace(std::move(*root));
    }
    const std::string parent = rel->parent_path().string();
    const std::string name = rel->filename().string();

    // Walked from the destination's handle, never through a link.
    auto dir = folders->get(parent, done.notes);
    if (!dir && dir.error().code() == std::errc::too_many_symbolic_link_levels) {
      ++done.skipped;
      done.notes.push_back(fmt::format("{}: not restored: {}", v.path, dir.error().message()));
      continue;
    }
    if (!dir) return fail(Error::from_util(dir.error()));
    auto existing = dir->stat(name);
    if (!existing) return fail(Error::from_util(existing.error()));
    if (!overwrite && existing->type != platform::Entry::Type::None) {
      ++done.skipped;
      continue;
    }
    auto temp = dir->temp();
    if (!temp) return fail(Error::from_util(temp.error()));
    if (auto w = fetcher.write_to(v, temp->fd()); !w) return fail(w.error());
    // Without overwrite, a target that appeared since the check is kept too.
    auto published = temp->publish(name, replace);
    if (!published) return fail(Error::from_util(published.error()));
    if (!*published) {
      ++done.skipped;
      continue;
    }
    if (progress) progress(v);
    ++done.files;
    done.bytes += v.size;
  }
  done.fetched = fetcher.fetched();
  return done;
}

}  // namespace restore
}  // namespace fernhold::store
