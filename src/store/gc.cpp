// Pack cleanup, and the undo window it shares with journal compaction.

#include "store/gc.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <set>
#include <unordered_set>

#include "store/catalog.h"
#include "store/layout.h"

namespace fernhold::store::gc {
namespace {

// Whether at least `d` has passed from `since` to `now`, for any two times.
bool passed(int64_t now, int64_t since, util::Millis d) {
  int64_t diff;
  // Past the range of the difference, it is beyond any duration either way.
  if (__builtin_sub_overflow(now, since, &diff)) return now > since;
  return diff >= d.count();
}

// What one run knows of one pack named by the index.
struct Pack {
  std::vector<std::string> segments;  // index segment keys, in index order
  std::vector<pack::Entry> live;
  uint64_t pack_len = 0;
  int64_t at_ms = std::numeric_limits<int64_t>::min();
  uint64_t live_bytes = 0;
  bool settled = false;
};

// A segment is settled once its device's journal reaches its number: the
// journal that relies on the pack is in place, so the pack is no longer
// being committed.
bool settled(std::string_view key, const std::map<std::string, uint64_t>& heads) {
  auto head = heads.find(layout::device_of(key).value_or(""));
  if (head == heads.end()) return false;
  auto seq = layout::seq_of(key);
  return !seq || *seq <= head->second;
}

// Keyed by name, so walking it goes in ascending byte order of the names.
using PackTable = std::map<std::string, Pack>;

PackTable pack_table(const IndexList& index, const std::map<std::string, uint64_t>& heads) {
  PackTable table;
  for (const auto& [key, seg] : index) {
    Pack& p = table[seg.pack];
    p.segments.push_back(key);
    p.pack_len = seg.pack_len;
    p.at_ms = std::max(p.at_ms, seg.at_ms);
    p.settled = settled(key, heads);
  }
  return table;
}

// Puts every live chunk into the pack the catalogue reads it from; its
// copies in other packs are dead.
void place_live(const Catalog& catalog, int64_t since_ms, PackTable& table) {
  std::unordered_set<ChunkId> live;
  for (const auto& [path, heads] : catalog.heads()) {
    for (const FileVersion* v : heads) {
      if (!v->deleted) live.insert(v->chunks.begin(), v->chunks.end());
    }
  }
  for (const Trashed& t : catalog.trash(since_ms))
    live.insert(t.version->chunks.begin(), t.version->chunks.end());

  for (const ChunkId& id : live) {
    auto at = catalog.chunks().find(id);
    if (at == catalog.chunks().end()) continue;
    auto p = table.find(at->second.pack);
    if (p == table.end()) continue;
    p->second.live.push_back(pack::Entry{id, at->second.offset, at->second.len});
    p->second.live_bytes += at->second.len;
  }
  // Read in pack order when repacked.
  for (auto& [name, p] : table) {
    std::ranges::sort(p.live, {}, &pack::Entry::offset);
  }
}

Result<void> remove(const Repo& repo, std::string_view key) {
  return repo.backend().remove(key);
}

Result<void> remove_pack(const Repo& repo, std::string_view name) {
  auto key = layout::pack_key(name);
  if (!key) return fail(key.error());
  return remove(repo, *key);
}

// One run, holding what the steps share.
class Run {
 public:
  Run(const Repo& repo, std::string_view device, const Policy& policy, FirstSeen& seen, int64_t now)
      : repo_(repo), device_(device), policy_(policy), seen_(seen), now_(now) {}

  Result<Collected> go() {
    auto window = undo_window(repo_, policy_.undo_override);
    if (!window) return fail(window.error());
    auto listed = repo_.condemned();
    if (!listed) return fail(listed.error());
    std::set<std::string, std::less<>> markers(listed->begin(), listed->end());
    auto snapshot = repo_.snapshot();
    if (!snapshot) return fail(snapshot.error());
    const std::map<std::string, uint64_t> heads = snapshot->heads;
    auto [catalog, index] = Catalog::from_snapshot(std::move(*snapshot));

    PackTable table = pack_table(index, heads);
    place_live(catalog, window_start(now_, *window), table);

    uint64_t repacked = 0;
    for (auto& [name, p] : table) {
      out_.stored_bytes += p.pack_len;
      out_.live_bytes += p.live_bytes;
      // Only names of the form our writers give packs ever become keys to
      // write or delete.
      if (!layout::is_pack_name(name)) continue;
      const bool dead = p.live_bytes == 0;
      const bool eligible = p.settled && passed(now_, p.at_ms, policy_.min_pack_age);
      if (!markers.contains(name)) {
        if (!eligible) continue;
        if (dead) {
          if (auto r = condemn(name); !r) return fail(r.error());
        } else if (repack_passes(policy_, p.pack_len, p.live_bytes, repacked)) {
          auto chunks = live_chunks(repo_, name, p.live);
          if (!chunks) return fail(chunks.error());
          std::ranges::move(*chunks, std::back_inserter(out_.rescued));
          repacked += p.live_bytes;
        }
      } else if (dead && eligible) {
        auto over = graced(name);
        if (!over) return fail(over.error());
        if (!*over) continue;
        if (auto r = delete_pack(name, p); !r) return fail(r.error());
      } else {
        // Forgotten first: should the deletion fail after taking effect, a
        // later marker must not inherit this one's time.
        seen_.erase(name);
        if (auto r = remove(repo_, layout::condemned_key(name)); !r) return fail(r.error());
        ++out_.revived;
      }
    }

    // Markers whose pack has no index segment left: a deletion that stopped
    // half way, finished once the grace period is over. Not counted.
    for (const std::string& name : markers) {
      if (table.contains(name)) continue;
      auto over = graced(name);
      if (!over) return fail(over.error());
      if (!*over) continue;
      if (auto r = remove_pack(repo_, name); !r) return fail(r.error());
      if (auto r = remove(repo_, layout::condemned_key(name)); !r) return fail(r.error());
      seen_.erase(name);
    }
    // A time is kept only while its marker is known. One kept for an indexed
    // pack whose marker went away (revived by another cleaner meanwhile)
    // would give a later marker of that pack a grace period already spent.
    std::erase_if(seen_, [&](const auto& entry) {
      return !markers.contains(entry.first) && !condemned_.contains(entry.first);
    });
    return std::move(out_);
  }

 private:
  Result<void> condemn(const std::string& name) {
    Condemned marker{name, now_, std::string(device_)};
    if (auto r = repo_.put_sealed(layout::condemned_key(name), marker); !r) return r;
    seen_.insert_or_assign(name, now_);
    condemned_.insert(name);
    ++out_.condemned;
    return {};
  }

  // Whether the grace period since this device first knew the marker is
  // over; the first time it is known is now. A marker made after that time
  // is another one for the same pack, made while this device was not looking
  // (another device cleaned meanwhile, and revived and condemned the pack
  // again): its period starts now.
  Result<bool> graced(const std::string& name) {
    auto [it, fresh] = seen_.try_emplace(name, now_);
    if (!passed(now_, it->second, policy_.orphan_grace)) return false;
    if (fresh) return true;
    auto marker = repo_.get_sealed<Condemned>(layout::condemned_key(name));
    if (!marker) {
      // Gone since the listing: another cleaner is at work; look next time.
      if (marker.error().is(Error::Kind::NotFound)) return false;
      return fail(std::move(marker.error()));
    }
    if (marker->at_ms <= it->second) return true;
    it->second = now_;
    return passed(now_, now_, policy_.orphan_grace);
  }

  // Index segments first, so that a run stopped half way leaves a marker
  // without segments, which the orphan step finishes.
  Result<void> delete_pack(const std::string& name, const Pack& p) {
    for (const std::string& key : p.segments) {
      if (auto r = remove(repo_, key); !r) return r;
    }
    if (auto r = remove_pack(repo_, name); !r) return r;
    if (auto r = remove(repo_, layout::condemned_key(name)); !r) return r;
    seen_.erase(name);
    ++out_.deleted;
    out_.deleted_bytes += p.pack_len;
    out_.stored_bytes -= p.pack_len;
    return {};
  }

  const Repo& repo_;
  std::string_view device_;
  const Policy& policy_;
  FirstSeen& seen_;
  const int64_t now_;
  std::set<std::string, std::less<>> condemned_;  // markers written in this run
  Collected out_;
};

}  // namespace

Result<util::Millis> undo_window(const Repo& repo, std::optional<util::Millis> undo_override) {
  if (undo_override) return *undo_override;
  auto settings = repo.settings();
  if (!settings) return fail(settings.error());
  return util::Millis(int64_t{settings->keep_days} * 86'400'000);
}

int64_t window_start(int64_t now_ms, util::Millis window) {
  int64_t out;
  if (!__builtin_sub_overflow(now_ms, window.count(), &out)) return out;
  return window.count() > 0 ? std::numeric_limits<int64_t>::min()
                            : std::numeric_limits<int64_t>::max();
}

bool repack_passes(const Policy& policy, uint64_t pack_len, uint64_t live_bytes, uint64_t total) {
  return static_cast<double>(pack_len) * policy.repack_ratio > static_cast<double>(live_bytes) &&
         pack_len >= live_bytes && pack_len - live_bytes >= policy.repack_min_dead &&
         live_bytes <= policy.repack_max && total <= policy.repack_max - live_bytes;
}

Result<Rescued> live_chunks(const Repo& repo, std::string_view pack,
                            std::span<const pack::Entry> entries) {
  auto key = layout::pack_key(pack);
  if (!key) return fail(key.error());
  auto bytes = repo.backend().get(*key);
  if (!bytes) return fail(bytes.error());
  Rescued out;
  out.reserve(entries.size());
  for (const pack::Entry& e : entries) {
    uint64_t end;
    if (__builtin_add_overflow(e.offset, uint64_t{e.len}, &end) || end > bytes->size()) return {};
    util::ByteView sealed = util::ByteView(*bytes).subspan(e.offset, e.len);
    // Opened only to check it against its id; what is handed on stays sealed.
    if (!repo.keys().open_chunk(e.id, sealed)) return {};
    out.emplace_back(e.id, util::Bytes(sealed.begin(), sealed.end()));
  }
  return out;
}

Result<Collected> collect(const Repo& repo, std::string_view device, const Policy& policy,
                          FirstSeen& first_seen, int64_t now_ms) {
  return Run(repo, device, policy, first_seen, now_ms).go();
}

}  // namespace fernhold::store::gc
