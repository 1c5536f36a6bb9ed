// Journal compaction: one device's checkpoint and later segments folded into
// a new checkpoint, then the folded objects deleted.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "store/gc.h"
#include "store/layout.h"

namespace fernhold::store::gc {
namespace {

// What a fold holds while it walks the journal in order.
struct Fold {
  std::map<std::string, Recorded> latest;  // by path
  std::map<std::string, RepoHead> repos;   // by work tree
  std::vector<Replaced> replaced;
  uint64_t seq = 0;

  // The checkpoint already folded everything it supersedes, so its entries
  // only fill the maps.
  void start(Checkpoint cp) {
    for (Recorded& r : cp.entries) {
      std::string path = r.version.path;
      latest.insert_or_assign(std::move(path), std::move(r));
    }
    for (RepoHead& h : cp.repos) {
      std::string repo = h.repo;
      repos.insert_or_assign(std::move(repo), std::move(h));
    }
    replaced = std::move(cp.replaced);
  }

  // Within one device's journal the later segment's version of a path
  // supersedes the earlier one; no vectors are compared.
  void add(JournalSegment seg) {
    seg.normalize();
    seq = std::max(seq, seg.seq);
    for (FileVersion& f : seg.files) {
      std::string path = f.path;
      auto [it, fresh] = latest.try_emplace(std::move(path));
      if (!fresh) {
        FileVersion& old = it->second.version;
        if (!old.deleted && old.hash != f.hash) {
          const int64_t when = std::max(old.at_ms, f.at_ms);
          replaced.push_back(Replaced{std::move(old), when, f.author, f.deleted});
        }
      }
      it->second = Recorded{seg.seq, std::move(f)};
    }
    for (RepoHead& h : seg.repos) {
      std::string repo = h.repo;
      repos.insert_or_assign(std::move(repo), std::move(h));
    }
    // A segment's own replaced list is always empty as the writer makes it.
  }

  // Replaced records still worth restoring: superseded after the cutoff and
  // not the same content as what the path holds now.
  Checkpoint finish(std::string_view device, int64_t cutoff) && {
    std::erase_if(replaced, [&](const Replaced& r) {
      if (r.replaced_ms <= cutoff) return true;
      auto it = latest.find(r.version.path);
      return it != latest.end() && it->second.version.hash == r.version.hash;
    });
    Checkpoint cp{std::string(device), seq, {}, {}, std::move(replaced)};
    cp.entries.reserve(latest.size());
    for (auto& [path, r] : latest)
      cp.entries.push_back(std::move(r));
    cp.repos.reserve(repos.size());
    for (auto& [repo, h] : repos)
      cp.repos.push_back(std::move(h));
    return cp;
  }
};

}  // namespace

Result<std::optional<Compacted>> compact(const Repo& repo, std::string_view device,
                                         uint64_t min_segments,
                                         std::optional<util::Millis> undo_override,
                                         int64_t now_ms) {
  auto listed = repo.backend().list(layout::journal_prefix(device));
  if (!listed) return fail(listed.error());
  auto [newest, segments] = repo::latest_checkpoint(*listed);
  if (segments.size() < std::max<uint64_t>(min_segments, 1)) return std::nullopt;

  auto window = undo_window(repo, undo_override);
  if (!window) return fail(window.error());
  const int64_t cutoff = window_start(now_ms, *window);

  Fold fold;
  if (newest) {
    fold.seq = layout::seq_of(*newest).value_or(0);
    auto cp = repo.get_sealed<Checkpoint>(*newest);
    if (!cp) return fail(cp.error());
    fold.start(std::move(*cp));
  }
  auto read = repo.get_all<JournalSegment>(segments);
  if (!read) return fail(read.error());
  for (JournalSegment& seg : *read)
    fold.add(std::move(seg));

  Checkpoint cp = std::move(fold).finish(device, cutoff);
  const std::string key = layout::checkpoint_key(device, cp.seq);
  if (auto put = repo.put_sealed(key, cp); !put) return fail(put.error());

  // Everything numbered up to the checkpoint is now held by it: the folded
  // segments, older checkpoints and leftovers of an earlier fold that
  // stopped before its deletions were done.
  Compacted done{cp.seq, cp.entries.size(), cp.replaced.size(), 0};
  for (const std::string& k : *listed) {
    if (k == key) continue;
    auto n = layout::seq_of(k);
    if (!n || *n > cp.seq) continue;
    if (auto removed = repo.backend().remove(k); !removed) return fail(removed.error());
    ++done.deleted;
  }
  return done;
}

}  // namespace fernhold::store::gc
