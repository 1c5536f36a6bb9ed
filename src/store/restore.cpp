#include "store/restore.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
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

std::shared_ptr<const Bytes> PackCache::find(std::string_view name) const {
  for (const auto& [n, bytes] : packs_) {
    if (n == name) return bytes;
  }
  return nullptr;
}

void PackCache::add(std::string name, std::shared_ptr<const Bytes> bytes) {
  if (packs_.size() >= kSize) packs_.pop_front();
  packs_.emplace_back(std::move(name), std::move(bytes));
}

// ---- Fetcher ----

namespace {

// A fetcher's one download turn, taken with its lock held; the lock is let
// go meanwhile and taken again when the turn is given back, whatever ends it.
class DownloadTurn {
 public:
  DownloadTurn(std::unique_lock<std::mutex>& lock, bool& downloading,
               std::condition_variable& downloaded)
      : lock_(lock), downloading_(downloading), downloaded_(downloaded) {
    downloading_ = true;
    lock_.unlock();
  }
  ~DownloadTurn() {
    lock_.lock();
    downloading_ = false;
    downloaded_.notify_all();
  }
  DownloadTurn(const DownloadTurn&) = delete;
  DownloadTurn& operator=(const DownloadTurn&) = delete;

 private:
  std::unique_lock<std::mutex>& lock_;
  bool& downloading_;
  std::condition_variable& downloaded_;
};

}  // namespace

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
  std::shared_ptr<const Bytes> whole;
  {
    std::unique_lock lock(mutex_);
    auto it = need_.find(at->pack);
    const uint64_t need = it == need_.end() ? 0 : it->second;
    // A pack is worth reading whole when the batch needs at least half of it.
    const bool worth_whole = pack && pack->len - pack->len / 2 <= need;
    // One pack downloads at a time: a thread that wants another waits, and
    // one that wants the same finds it in the cache once it is there.
    downloaded_.wait(lock, [&] {
      whole = cache_.find(at->pack);
      return whole || !worth_whole || !downloading_;
    });
    if (!whole && worth_whole) {
      Result<Bytes> got = [&] {
        DownloadTurn turn(lock, downloading_, downloaded_);
        return repo_.backend().get(*key);
      }();
      if (!got) return fail(got.error());
      fetched_ += got->size();
      // A pack too short for its index is not kept.
      if (!slice(*got, *at, *key)) return fail(shorter_than_index(*key));
      whole = std::make_shared<const Bytes>(std::move(*got));
      cache_.add(std::string(at->pack), whole);
    } else if (!whole) {
      fetched_ += at->len;
    }
  }
  if (whole) return open(*whole);
  auto sealed = repo_.backend().get_range(*key, at->offset, at->len);
  if (!sealed) return fail(sealed.error());
  return repo_.keys().open_chunk(id, *sealed);
}

uint64_t Fetcher::fetched() const {
  std::lock_guard lock(mutex_);
  return fetched_;
}

bool Fetcher::needs_download(const FileVersion& version) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(version.chunks, [&](const ChunkId& id) {
    auto at = locate_.chunk(id);
    return !at || cache_.find(at->pack) == nullptr;
  });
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
  auto stopped = [&] {
    done.stopped = done.stopped || stop.stopped();
    return done.stopped;
  };

  // Files are written into temporaries a batch at a time, flushed together
  // and then published one by one. While one batch is flushed in the
  // background the next is written.
  struct Pending {
    const FileVersion* version;
    std::string name;
    bool again;  // written a second time
  };
  struct Batch {
    platform::FileBatch files;
    std::vector<Pending> pending;
  };
  std::array<Batch, 2> batches;
  size_t filling = 0;  // the other one, when it holds files, is being flushed
  // Versions whose folder was removed between their writing and their
  // publishing: written once more into the folder made again.
  std::vector<const FileVersion*> again;

  // Flushes a batch (or waits for its flush) and publishes its files, until
  // a stop.
  auto publish_all = [&](Batch& b) -> Result<void> {
    if (b.pending.empty()) return {};
    if (auto flushed = b.files.flush(); !flushed) return fail(Error::from_util(flushed.error()));
    for (size_t i = 0; i < b.pending.size() && !stopped(); ++i) {
      const Pending& p = b.pending[i];
      // Without overwrite, a target that appeared since the check is kept too.
      auto published = b.files.publish(i, p.name, replace);
      if (!published && published.error().not_found() && !p.again) {
        again.push_back(p.version);
        continue;
      }
      if (!published) return fail(Error::from_util(published.error()));
      if (!*published) {
        ++done.skipped;
        continue;
      }
      if (progress) progress(*p.version);
      ++done.files;
      done.bytes += p.version->size;
    }
    // What a stop left unpublished vanishes here.
    b.files.clear();
    b.pending.clear();
    return {};
  };

  // Drops what a stop or a failure left unpublished, and puts the names
  // published on disk.
  auto finish = [&]() -> Result<void> {
    for (Batch& b : batches) {
      b.files.clear();
      b.pending.clear();
      if (auto flushed = b.files.flush(); !flushed) return fail(Error::from_util(flushed.error()));
    }
    return {};
  };

  // Writes one version into the batch being filled, or passes over it.
  auto write = [&](const FileVersion& v, bool is_again) -> Result<void> {
    auto rel = safe_relative(v.path);
    if (!rel) return fail(rel.error());
    if (!folders) {
      auto root = platform::Folder::open(dest, true, temporaries);
      if (!root) return fail(Error::from_util(root.error()));
      folders.emplace(std::move(*root));
    }
    const std::string parent = rel->parent_path().string();
    std::string name = rel->filename().string();

    // Walked from the destination's handle, never through a link.
    auto dir = folders->get(parent, done.notes);
    if (!dir && dir.error().code() == std::errc::too_many_symbolic_link_levels) {
      ++done.skipped;
      done.notes.push_back(fmt::format("{}: not restored: {}", v.path, dir.error().message()));
      return {};
    }
    if (!dir) return fail(Error::from_util(dir.error()));
    auto existing = dir->stat(name);
    if (!existing) return fail(Error::from_util(existing.error()));
    if (!overwrite && existing->type != platform::Entry::Type::None) {
      ++done.skipped;
      return {};
    }
    auto temp = dir->temp();
    if (!temp) return fail(Error::from_util(temp.error()));
    if (auto w = fetcher.write_to(v, temp->fd()); !w) return fail(w.error());
    Batch& b = batches[filling];
    if (auto added = b.files.add(std::move(*temp)); !added)
      return fail(Error::from_util(added.error()));
    b.pending.push_back({&v, std::move(name), is_again});
    return {};
  };

  size_t next = 0;
  auto more = [&] { return next < order.size() || !again.empty(); };
  while (!stopped()) {
    Batch& fill = batches[filling];
    Batch& flushing = batches[1 - filling];
    if (more() && !fill.files.full()) {
      const bool is_again = !again.empty();
      const FileVersion& v = is_again ? *again.back() : order[next];
      // What is written appears before the restore waits on the vault.
      if (fetcher.needs_download(v) && (!fill.pending.empty() || !flushing.pending.empty())) {
        if (auto p = publish_all(flushing); !p) return fail(p.error());
        if (auto p = publish_all(fill); !p) return fail(p.error());
        continue;
      }
      if (is_again) {
        again.pop_back();
      } else {
        ++next;
      }
      Result<void> step = write(v, is_again);
      if (step) continue;
      // The files written before the failure stay, as if each had been
      // published as it was written: a failure to publish them comes first.
      if (auto p = publish_all(flushing); !p) return fail(p.error());
      if (auto p = publish_all(fill); !p) return fail(p.error());
      if (auto f = finish(); !f) return fail(f.error());
      return fail(step.error());
    }
    // The batch is full or there is nothing more to write. The batch before
    // it is published first, so at most two are ever open.
    if (!flushing.pending.empty()) {
      if (auto p = publish_all(flushing); !p) return fail(p.error());
    } else if (fill.pending.empty()) {
      if (!more()) break;
      // Full of folders whose new entries are still to be put on disk.
      if (auto f = fill.files.flush(); !f) return fail(Error::from_util(f.error()));
    } else if (more()) {
      fill.files.start_flush();
      filling = 1 - filling;
    } else if (auto p = publish_all(fill); !p) {
      return fail(p.error());
    }
  }
  if (auto f = finish(); !f) return fail(f.error());
  done.fetched = fetcher.fetched();
  return done;
}

}  // namespace restore
}  // namespace fernhold::store
