/*
 * Tracks which chunks a writer may refer to and which packs are condemned, so that no journal
 * segment relies on a chunk that may vanish. A claimed chunk has a null pack name until confirm
 * fills it in or forget drops it. Marker listings add condemned packs and may distrust all packed
 * chunks, which a complete index read undoes. Shared::check refreshes the markers when due, then
 * judges a whole segment under the mutex.
 */
#include "store/known.h"

#include <algorithm>

#include "store/repo.h"

namespace fernhold::store {
namespace {

using namespace std::chrono_literals;

// The check lists markers at least this often, whatever the window.
constexpr util::Millis kMaxListingInterval = 20s;

// One shared copy per distinct name.
class NamePool {
 public:
  PackName get(const std::string& name) {
    auto [it, added] = names_.try_emplace(name);
    if (added) it->second = std::make_shared<const std::string>(name);
    return it->second;
  }

 private:
  std::unordered_map<std::string, PackName> names_;
};

}  // namespace

bool Known::usable(const ChunkId& id) const {
  auto it = chunks.find(id);
  if (it == chunks.end()) return false;
  // An own chunk has no pack that could be condemned, so neither test below applies to it.
  if (!it->second) return true;
  return !needs_fresh_index && !condemned.contains(*it->second);
}

void Known::listed(std::span<const std::string> names, Instant at) {
  if (!window) return;
  // With no earlier listing the gap is unknown, so it counts as too long.
  if (!listed_at) {
    needs_fresh_index = true;
    listed_at = at;
  } else {
    // A gap equal to the window is still accepted. A listing older than the recorded one, as when
    // two overlap, moves nothing back, but its names still count.
    if (at > *listed_at && at - *listed_at > *window) needs_fresh_index = true;
    if (at > *listed_at) listed_at = at;
  }
  // Names are only added here: a marker that has disappeared may mean its pack was deleted, so the
  // pack stays unusable until index_read replaces the set.
  condemned.insert(names.begin(), names.end());
}

bool Known::listing_due(Instant now) const {
  if (!window) return false;
  if (!listed_at) return true;
  auto since = now > *listed_at ? now - *listed_at : Instant::duration::zero();
  // A window of 40 s gives a listing every 10 s; one of an hour is capped at 20 s.
  return since >= std::min(*window / 4, kMaxListingInterval);
}

bool Known::claim(const ChunkId& id) {
  if (usable(id)) return false;
  // The entry is now usable, so a second claim of the same id returns false and the chunk is not
  // stored twice.
  own(id);
  return true;
}

void Known::confirm(const std::string& pack, std::span<const ChunkId> ids) {
  PackName name;
  for (const ChunkId& id : ids) {
    auto it = chunks.find(id);
    // An id forgotten meanwhile is not brought back, and one that already has a pack keeps it.
    if (it == chunks.end() || it->second) continue;
    if (!name) name = std::make_shared<const std::string>(pack);
    it->second = name;
  }
}

void Known::forget(std::span<const ChunkId> ids) {
  for (const ChunkId& id : ids)
    chunks.erase(id);
}

void Known::learn(const std::string& pack, std::span<const ChunkId> ids) {
  auto name = std::make_shared<const std::string>(pack);
  for (const ChunkId& id : ids)
    chunks[id] = name;
}

void Known::index_read(ChunkIndex index, std::span<const std::string> condemned_packs, Instant at) {
  // The writer's own chunks stay unless the index found them stored.
  for (const auto& [id, pack] : chunks)
    if (!pack) index.try_emplace(id, nullptr);
  chunks = std::move(index);
  condemned = {condemned_packs.begin(), condemned_packs.end()};
  needs_fresh_index = false;
  if (window) listed_at = at;
}

void Known::index_read(const std::unordered_map<ChunkId, std::string>& index,
                       std::span<const std::string> condemned_packs, Instant at) {
  ChunkIndex shared;
  shared.reserve(index.size());
  NamePool pool;
  for (const auto& [id, pack] : index)
    shared.emplace(id, pool.get(pack));
  index_read(std::move(shared), condemned_packs, at);
}

void Known::require_recent_cleanup(util::Millis w) {
  window = w;
  // The next check therefore lists the markers, and that listing distrusts packed chunks unless an
  // index read comes first.
  listed_at.reset();
}

Result<bool> Shared::check(const Repo& vault, const JournalSegment& segment,
                           std::span<const ChunkId> packed, const util::Clock& clock) {
  return check([&vault] { return vault.condemned(); }, segment, packed, clock);
}

Result<bool> Shared::check(const ListCondemned& list, const JournalSegment& segment,
                           std::span<const ChunkId> packed, const util::Clock& clock) {
  bool due;
  {
    std::lock_guard lock(mu_);
    due = known_.listing_due(clock.steady());
  }
  if (due) {
    // Taken before the request, since a marker written while the listing runs may be missing from
    // it; a later time would make the next gap look too short.
    Instant at = clock.steady();
    auto names = list();
    if (!names) return fail(std::move(names.error()));
    std::lock_guard lock(mu_);
    known_.listed(*names, at);
  }
  // Jobs are stored one at a time, and a stored pack names its chunks before
  // the next job is checked. An own chunk outside this job's pack is in a
  // pack still to come: claimed again after the job that carried it was
  // refused.
  const std::unordered_set<ChunkId> with_segment(packed.begin(), packed.end());
  // Reads the table, so it may run only once the lock below is held.
  auto stored = [&](const ChunkId& id) {
    auto it = known_.chunks.find(id);
    if (it == known_.chunks.end() || !known_.usable(id)) return false;
    return it->second || known_.seeded.contains(id) || with_segment.contains(id);
  };
  // Taken once for the whole segment, so all its chunks are judged against one state of the table.
  // A segment without chunks passes.
  std::lock_guard lock(mu_);
  return std::ranges::all_of(
      segment.files, [&](const FileVersion& f) { return std::ranges::all_of(f.chunks, stored); });
}

}  // namespace fernhold::store
