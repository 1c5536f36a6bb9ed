#pragma once

// The download side of a vault: fetching chunks from packs (whole packs kept
// in a small cache, or single chunks by range), reassembling versions, and
// restoring a set of versions into a folder file by file.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/beneath.h"
#include "store/catalog.h"
#include "store/error.h"
#include "store/model.h"
#include "store/repo.h"
#include "util/bytes.h"

namespace fernhold::store {

// Whole packs downloaded so far, oldest first, at most kSize of them. Handed
// from one fetcher to the next.
class PackCache {
 public:
  static constexpr size_t kSize = 4;

  void clear() { packs_.clear(); }
  size_t size() const { return packs_.size(); }
  bool contains(std::string_view name) const;

 private:
  friend class Fetcher;
  // Shared, so that a pack in use stays whole when it is dropped here.
  std::shared_ptr<const util::Bytes> find(std::string_view name) const;
  // Drops the oldest pack when full; a cache hit never reorders.
  void add(std::string name, std::shared_ptr<const util::Bytes> bytes);

  std::deque<std::pair<std::string, std::shared_ptr<const util::Bytes>>> packs_;
};

// Downloads and opens the chunks of one batch of versions. Whether a pack is
// read whole depends on how much of it the batch needs, so a fetcher is made
// with the versions it is for. Several threads may fetch at once; packs are
// downloaded one at a time.
class Fetcher {
 public:
  Fetcher(const Repo& repo, const Locate& locate, std::span<const FileVersion> versions,
          PackCache cache = {});

  // Ends the fetcher, keeping its downloaded packs for the next one.
  PackCache into_cache() && { return std::move(cache_); }

  // A chunk's plaintext, checked against its id.
  [[nodiscard]] Result<util::Bytes> chunk(const ChunkId& id);
  // A version's whole content, checked against its size and hash.
  [[nodiscard]] Result<util::Bytes> read(const FileVersion& version);
  // Writes a version's content to `path` (created or truncated), checks its
  // size and hash and sets its modification time. Not flushed to disk.
  [[nodiscard]] Result<void> write_file(const FileVersion& version,
                                        const std::filesystem::path& path);
  // The same into the open file `fd`, from its present position.
  [[nodiscard]] Result<void> write_to(const FileVersion& version, const platform::Fd& file);

  // Whether writing `version` reads from the vault: not all of its chunks
  // are in packs already downloaded.
  bool needs_download(const FileVersion& version) const;

  // Bytes downloaded: whole packs as received, ranges as requested.
  uint64_t fetched() const;

 private:
  const Repo& repo_;
  const Locate& locate_;
  std::unordered_map<std::string, uint64_t, util::StringHash, std::equal_to<>> need_;
  // Guards the cache, the count and the download under way. A whole pack
  // downloads without it, so that threads reading chunks of other packs go
  // on meanwhile; threads that want a whole pack wait for the download.
  mutable std::mutex mutex_;
  std::condition_variable downloaded_;
  bool downloading_ = false;
  PackCache cache_;
  uint64_t fetched_ = 0;
};

namespace restore {

struct Restored {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t skipped = 0;  // targets that existed and were kept, or could not be reached
  uint64_t fetched = 0;
  bool stopped = false;
  // What the run passed over besides existing targets, one message each for
  // the caller to show: paths through a symbolic link, leftovers it could
  // not clear.
  std::vector<std::string> notes;

  friend bool operator==(const Restored&, const Restored&) = default;
};

// Orders versions pack by pack and by the offset of their first chunk, so a
// whole pack is used while it is cached; versions whose first chunk is not
// placed come first. Stable.
void sort_for_download(std::vector<FileVersion>& versions, const Locate& locate);

// Writes `versions` under `dest` (made when missing), each through a
// temporary flushed to disk before it takes its target's name. Without
// `overwrite` an existing target (or one that appears meanwhile) is kept
// and counted as skipped. Nothing outside `dest` is ever written, whatever
// symbolic links it holds or gains: a version whose path goes through a
// link is skipped with a note. Temporaries that an earlier run left in a
// folder when it was killed are removed when this run first writes there.
// `stop` is checked before each version; `progress` hears of each version
// written. The first failure ends the run; files written before it stay.
// The versions are taken by value to be sorted: a caller done with its list
// moves it in. `temporaries` is for tests of file systems without unnamed
// files.
[[nodiscard]] Result<Restored> restore_until(
    const Repo& repo, const Catalog& catalog, std::vector<FileVersion> versions,
    const std::filesystem::path& dest, bool overwrite,
    const std::function<void(const FileVersion&)>& progress, const util::StopSignal& stop,
    platform::Temporaries temporaries = platform::Temporaries::UnnamedWhereSupported);

// Whether `len` bytes of content can be `version`: all of it when `whole`,
// else what was assembled so far. A version's chunks must add up to the size
// its record declares, or it is damaged (`Corrupt`) and is neither restored
// nor applied. Every reader of a version's content checks it.
[[nodiscard]] Result<void> check_size(const FileVersion& version, uint64_t len, bool whole);

// A new temporary name beside `path`: ".~fh-", 12 random hex digits, ".tmp".
std::filesystem::path temp_beside(const std::filesystem::path& path);

// A vault path as a relative path that stays below the folder it is joined
// to: refused (`Corrupt`) when empty, absolute, or with an empty, "." or ".."
// component, or a NUL byte.
[[nodiscard]] Result<std::filesystem::path> safe_relative(std::string_view path);

}  // namespace restore
}  // namespace fernhold::store
