#pragma once

// The chunks an upload writer may refer to without storing them again, and
// the packs that cleanup has condemned. Cleanup deletes a condemned pack a
// grace period after it marks it, so a writer must see the markers often
// enough: when two listings lie further apart than the caller's window, a
// marker may have come and gone unseen, and chunks in packs are distrusted
// until every index segment has been read again.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/crypto.h"
#include "store/error.h"
#include "store/model.h"
#include "util/clock.h"

namespace fernhold::store {

class Repo;

// Every chunk of one pack points to one copy of the pack's name.
using PackName = std::shared_ptr<const std::string>;
// Chunk id -> the pack that stores it, as a complete index read found it.
using ChunkIndex = std::unordered_map<ChunkId, PackName>;
using Instant = std::chrono::steady_clock::time_point;

struct Known {
  // No pack: the writer's own chunk, appended (or seeded at start) and not
  // yet confirmed stored. A pack: the chunk is stored there.
  std::unordered_map<ChunkId, PackName> chunks;
  // The own chunks seeded at start, which their caller knows are stored.
  std::unordered_set<ChunkId> seeded;
  // Packs seen with a condemned marker since the last complete index read.
  std::unordered_set<std::string> condemned;
  // When the latest listing of markers was requested; never moves back.
  std::optional<Instant> listed_at;
  // The longest allowed gap between two listings; none disregards listings.
  std::optional<util::Millis> window;
  // A gap may have hidden a marker: chunks in packs are unusable until the
  // index has been read again.
  bool needs_fresh_index = false;

  // Whether a file may refer to the chunk without storing it again.
  bool usable(const ChunkId& id) const;
  // Takes in one listing of condemned markers, requested at `at`.
  void listed(std::span<const std::string> names, Instant at);
  // Whether a usability check at `now` must list the markers first: at most
  // every quarter window, and at least every 20 s.
  bool listing_due(Instant now) const;

  // Claims `id` for the writer when it is not usable, replacing a stale or
  // condemned entry; false when the chunk is usable and need not be stored.
  bool claim(const ChunkId& id);
  // Records `id` as the writer's own chunk whatever the table held.
  void own(const ChunkId& id) { chunks[id] = nullptr; }
  // The pack holding the writer's own chunks has been stored: ids held
  // without a pack take its name; others are left alone.
  void confirm(const std::string& pack, std::span<const ChunkId> ids);
  // The job carrying these chunks was refused: store them afresh next time.
  void forget(std::span<const ChunkId> ids);
  // The chunks are stored in the named pack, whatever the table held.
  void learn(const std::string& pack, std::span<const ChunkId> ids);
  // Replaces the view of the vault after a complete index read and a marker
  // listing requested at `at`; the writer's own chunks stay.
  void index_read(ChunkIndex index, std::span<const std::string> condemned_packs, Instant at);
  void index_read(const std::unordered_map<ChunkId, std::string>& index,
                  std::span<const std::string> condemned_packs, Instant at);
  // Sets the window and forgets the latest listing time.
  void require_recent_cleanup(util::Millis w);
};

// Lists the condemned markers' pack names (the vault's `condemned`).
using ListCondemned = std::function<Result<std::vector<std::string>>()>;

// The table behind its mutex, shared by a writer and its upload thread. The
// mutex is held only for table work, never across a storage call.
class Shared {
 public:
  explicit Shared(Known known = {}) : known_(std::move(known)) {}

  // Runs `f` on the table under the mutex.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(known_);
  }

  // Refreshes the condemned set when a listing is due, then answers whether
  // every chunk of every file of the segment is usable and stored by the time
  // the segment is: in a pack, seeded, or in `packed`, the pack stored with
  // the segment. A listing error is returned and leaves the table unchanged.
  [[nodiscard]] Result<bool> check(const Repo& vault, const JournalSegment& segment,
                                   std::span<const ChunkId> packed, const util::Clock& clock);
  [[nodiscard]] Result<bool> check(const ListCondemned& list, const JournalSegment& segment,
                                   std::span<const ChunkId> packed, const util::Clock& clock);

 private:
  std::mutex mu_;
  Known known_;
};

}  // namespace fernhold::store
