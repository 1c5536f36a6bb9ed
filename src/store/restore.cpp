#include "store/restore.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>
#include <tuple>

#include "store/layout.h"
#include "util/blake3.h"
#include "util/fd.h"
#include "util/hex.h"
#include "util/json.h"
#include "util/random.h"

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

// Renames `from` onto `to` unless something already is at `to`; false when
// something was.
Result<bool> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) return fail(Error::from_errno(errno));
  // File systems without the flag: a hard link fails just as well when the
  // target exists.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return fail(Error::from_errno(errno));
  }
  ::unlink(from.c_str());
  return true;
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
  util::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file) return fail(Error::from_errno(errno));
  util::blake3::Hasher hasher;
  uint64_t written = 0;
  for (const ChunkId& id : version.chunks) {
    auto plain = chunk(id);
    if (!plain) return fail(plain.error());
    written += plain->size();
    if (auto size = restore::check_size(version, written, false); !size) return fail(size.error());
    hasher.update(*plain);
    if (auto w = util::write_all(file.get(), *plain); !w) return fail(Error::from_io(w.error()));
  }
  if (auto size = restore::check_size(version, written, true); !size) return fail(size.error());
  if (util::to_hex(hasher.finalize()) != version.hash) return fail(hash_mismatch(version));
  if (version.modified_ns > 0) {
    const timespec times[2] = {
        {0, UTIME_OMIT},
        {static_cast<time_t>(version.modified_ns / 1'000'000'000),
         static_cast<long>(version.modified_ns % 1'000'000'000)},
    };
    if (::futimens(file.get(), times) != 0) return fail(Error::from_errno(errno));
  }
  if (!file.close() && errno != EINTR) return fail(Error::from_errno(errno));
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
  std::array<uint8_t, 6> bytes;
  util::random_bytes(bytes);
  return path.parent_path() / fmt::format(".~fh-{}.tmp", util::to_hex(bytes));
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

Result<Restored> restore_until(const Repo& repo, const Catalog& catalog,
                               std::vector<FileVersion> order, const fs::path& dest, bool overwrite,
                               const std::function<void(const FileVersion&)>& progress,
                               const std::atomic<bool>& stop) {
  sort_for_download(order, catalog);
  Fetcher fetcher(repo, catalog, order);
  Restored done;
  // Files come grouped by folder more often than not: a folder made (or
  // found) for one file is not looked up again for the next.
  fs::path made;
  for (const FileVersion& v : order) {
    if (stop.load(std::memory_order_relaxed)) {
      done.stopped = true;
      break;
    }
    auto rel = safe_relative(v.path);
    if (!rel) return fail(rel.error());
    fs::path target = dest / *rel;
    struct stat st;
    if (!overwrite && ::stat(target.c_str(), &st) == 0) {
      ++done.skipped;
      continue;
    }
    fs::path parent = target.parent_path();
    if (parent != made) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return fail(Error::from_io(ec));
      made = parent;
    }

    fs::path temp = temp_beside(target);
    auto w = fetcher.write_file(v, temp);
    if (!w && w.error().is(Error::Kind::NotFound) && !fs::is_directory(parent)) {
      // The folder went away since it was made: make it again, once. A
      // pack missing from the vault is not fetched a second time.
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return fail(Error::from_io(ec));
      w = fetcher.write_file(v, temp);
    }
    if (!w) {
      ::unlink(temp.c_str());
      return fail(w.error());
    }
    if (overwrite) {
      if (::rename(temp.c_str(), target.c_str()) != 0) {
        Error e = Error::from_errno(errno);
        ::unlink(temp.c_str());
        return fail(e);
      }
    } else {
      // A target that appeared since the check is kept too.
      auto moved = rename_no_replace(temp, target);
      if (!moved || !*moved) ::unlink(temp.c_str());
      if (!moved) return fail(moved.error());
      if (!*moved) {
        ++done.skipped;
        continue;
      }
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
