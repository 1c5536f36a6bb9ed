/*
 * Builds a catalogue from a snapshot once, then answers queries from memory. Version vectors
 * decide which versions of a path are heads; `current` picks one head per path, and `trash` lists
 * superseded content that no live head holds. Results point into the catalogue's own vectors and
 * maps, so they must not outlive it.
 */
#include "store/catalog.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "store/layout.h"
#include "store/vv.h"

namespace fernhold::store {

std::pair<Catalog, IndexList> Catalog::from_snapshot(Snapshot snapshot) {
  Catalog c;
  c.files_ = std::move(snapshot.files);
  // `heads` relies on this order to keep the earliest of equal vectors. Sorting also has to
  // precede any pointer into the vector.
  std::stable_sort(c.files_.begin(), c.files_.end(),
                   [](const FileVersion& a, const FileVersion& b) { return a.at_ms < b.at_ms; });
  c.replaced_ = std::move(snapshot.replaced);

  IndexList& index = snapshot.index;
  // Every pack is entered before the chunk pass, which looks up a pack's time without checking
  // that it was found.
  for (size_t i = 0; i < index.size(); ++i) {
    const IndexSegment& seg = index[i].second;
    c.packs_[seg.pack] = Pack{seg.pack_len, i, seg.at_ms};
  }
  // A chunk stored in several packs is read from the pack with the latest
  // index time, equal times going to the greater pack name.
  for (const auto& [key, seg] : index) {
    for (const pack::Entry& e : seg.entries) {
      auto [it, fresh] = c.chunks_.try_emplace(e.id, Chunk{seg.pack, e.offset, e.len});
      if (fresh) continue;
      Chunk& present = it->second;
      int64_t present_at = c.packs_.find(present.pack)->second.at_ms;
      // With packs "a" and "b" both at time 5, "b" wins whichever segment comes first.
      if (std::tie(seg.at_ms, seg.pack) > std::tie(present_at, present.pack)) {
        present = Chunk{seg.pack, e.offset, e.len};
      }
    }
  }
  return {std::move(c), std::move(index)};
}

std::map<std::string_view, std::vector<const FileVersion*>> Catalog::heads() const {
  std::map<std::string_view, std::vector<const FileVersion*>> heads;
  for (const FileVersion& v : files_) {
    std::vector<const FileVersion*>& list = heads[v.path];
    // Versions that are neither ahead nor behind stay side by side. If v2 and v3 are both ahead of
    // v1 but not of each other, v1 enters first, v2 removes it and v3 joins v2.
    bool dominated = std::ranges::any_of(list, [&](const FileVersion* h) {
      vv::Order order = vv::compare(v.vv, h->vv);
      return order == vv::Order::equal || order == vv::Order::behind;
    });
    if (dominated) continue;
    std::erase_if(
        list, [&](const FileVersion* h) { return vv::compare(v.vv, h->vv) == vv::Order::ahead; });
    list.push_back(&v);
  }
  return heads;
}

std::map<std::string_view, const FileVersion*> Catalog::current() const {
  std::map<std::string_view, const FileVersion*> out;
  for (const auto& [path, list] : heads()) {
    // A list is never empty: a version is skipped only when a head already covers it, and
    // otherwise is added.
    const FileVersion* best = list.front();
    // Being live counts before time, so a live head at 10 beats a deletion at 20. A deletion can
    // win only when all heads are deletions.
    auto rank = [](const FileVersion* v) {
      return std::make_tuple(!v->deleted, v->at_ms, std::string_view(v->author));
    };
    // On a complete tie the later head wins.
    for (const FileVersion* r : list) {
      if (rank(r) >= rank(best)) best = r;
    }
    if (!best->deleted) out.emplace(path, best);
  }
  return out;
}

std::vector<Trashed> Catalog::trash(int64_t since_ms) const {
  // Content a live head still has under the same path is not lost, so it is left out of the trash
  // below.
  std::set<std::pair<std::string_view, std::string_view>> kept;
  for (const auto& [path, list] : heads()) {
    for (const FileVersion* h : list) {
      if (!h->deleted) kept.emplace(path, h->hash);
    }
  }

  // Per path: the recorded versions, and every version that may have
  // superseded one of them, those that replaced records hold included. A
  // fold of a journal keeps a superseding version only as a replaced record
  // (or drops it), so without these a version could be dated by a later
  // superseder and come back into the window after cleanup removed it.
  struct Group {
    std::vector<const FileVersion*> files;
    std::vector<const FileVersion*> ahead;
  };
  std::map<std::string_view, Group> groups;
  for (const FileVersion& v : files_) {
    Group& g = groups[v.path];
    g.files.push_back(&v);
    g.ahead.push_back(&v);
  }
  for (const Replaced& r : replaced_)
    groups[r.version.path].ahead.push_back(&r.version);

  // The version of the group that superseded v first, and when.
  auto first_ahead = [](const FileVersion& v, const Group& g) {
    const FileVersion* by = nullptr;
    int64_t when = 0;
    for (const FileVersion* s : g.ahead) {
      if (vv::compare(s->vv, v.vv) != vv::Order::ahead) continue;
      // Clocks of different authors may disagree. A version written at 100 and superseded by one
      // stamped 90 is dated 100, never before it was written.
      int64_t t = std::max(s->at_ms, v.at_ms);
      if (!by || t < when) {
        by = s;
        when = t;
      }
    }
    return std::pair{by, when};
  };

  std::vector<Trashed> out;
  for (const auto& [path, g] : groups) {
    // A lone version has nothing that could have superseded it.
    if (g.ahead.size() < 2) continue;
    for (const FileVersion* v : g.files) {
      if (v->deleted) continue;
      auto [by, when] = first_ahead(*v, g);
      if (by) out.push_back(Trashed{v, by->author, when, by->deleted});
    }
  }
  for (const Replaced& r : replaced_) {
    Trashed t{&r.version, r.by, r.replaced_ms, r.deleted};
    // The group exists because the loop above made one for every replaced record. A record dated
    // 50 whose version was already superseded at 30 takes the date, author and deletion flag of
    // that earlier version.
    auto [by, when] = first_ahead(r.version, groups.at(r.version.path));
    if (by && when < t.replaced_ms) t = Trashed{&r.version, by->author, when, by->deleted};
    out.push_back(t);
  }

  // Only what can be restored: every chunk still indexed.
  auto indexed = [&](const FileVersion& v) {
    // A version without chunks, such as an empty file, passes this test.
    return std::ranges::all_of(v.chunks, [&](const ChunkId& id) { return chunks_.contains(id); });
  };
  std::erase_if(out, [&](const Trashed& t) {
    // The window is open at its start: a version replaced exactly at `since_ms` is dropped.
    return t.replaced_ms <= since_ms || kept.contains({t.version->path, t.version->hash}) ||
           !indexed(*t.version);
  });
  std::stable_sort(out.begin(), out.end(), [](const Trashed& a, const Trashed& b) {
    return a.replaced_ms > b.replaced_ms;
  });
  // This must follow the sort, so that content replaced at 40 and again at 70 is listed once, as
  // 70.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  std::erase_if(out, [&](const Trashed& t) {
    return !seen.emplace(t.version->path, t.version->hash).second;
  });
  return out;
}

std::vector<std::pair<const FileVersion*, const Replaced*>> Catalog::all() const {
  std::vector<std::pair<const FileVersion*, const Replaced*>> out;
  out.reserve(files_.size() + replaced_.size());
  // The null second member marks a version that has no replaced record.
  for (const FileVersion& v : files_)
    out.emplace_back(&v, nullptr);
  for (const Replaced& r : replaced_)
    out.emplace_back(&r.version, &r);
  return out;
}

std::optional<ChunkLocation> Catalog::chunk(const ChunkId& id) const {
  auto it = chunks_.find(id);
  if (it == chunks_.end()) return std::nullopt;
  return ChunkLocation{it->second.pack, it->second.offset, it->second.len};
}

std::optional<PackLocation> Catalog::pack(std::string_view name) const {
  auto it = packs_.find(name);
  if (it == packs_.end()) return std::nullopt;
  return PackLocation{it->second.len, it->second.ordinal};
}

Result<Catalog> Repo::catalog() const {
  auto snap = snapshot();
  if (!snap) return fail(snap.error());
  return std::move(Catalog::from_snapshot(std::move(*snap)).first);
}

Result<Catalog> Repo::chunk_catalog() const {
  auto index = read_index();
  if (!index) return fail(index.error());
  // Only the index is filled in, so chunk and pack lookups work while `files`, `heads` and `trash`
  // come back empty.
  Snapshot snap;
  snap.index = std::move(*index);
  return std::move(Catalog::from_snapshot(std::move(snap)).first);
}

}  // namespace fernhold::store
