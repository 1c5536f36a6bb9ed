// Whole and incremental views of a vault, and the parallel reader under them.

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "platform/thread.h"
#include "store/layout.h"
#include "store/repo.h"

namespace fernhold::store {
namespace {

// Other computers' compaction and cleanup delete objects while we read; a
// read that finds a listed object gone starts again from its listing.
template <class F>
auto with_restarts(F once) -> decltype(once()) {
  for (int attempt = 1;; ++attempt) {
    auto r = once();
    if (r || !r.error().is(Error::Kind::NotFound) || attempt >= repo::kViewAttempts) return r;
  }
}

}  // namespace

namespace repo {

size_t piece_size(size_t n) {
  return std::max<size_t>(1, (n + kMaxReaders - 1) / kMaxReaders);
}

std::pair<std::optional<std::string>, std::vector<std::string>> latest_checkpoint(
    const std::vector<std::string>& keys) {
  std::optional<std::string> chosen;
  std::optional<uint64_t> rank;  // nothing ranks below every number
  for (const std::string& key : keys) {
    if (!layout::is_checkpoint(key)) continue;
    std::optional<uint64_t> n = layout::seq_of(key);
    // Among equal ranks the later key wins.
    if (!chosen || n >= rank) {
      chosen = key;
      rank = n;
    }
  }
  uint64_t cutoff = rank.value_or(0);
  std::vector<std::string> later;
  for (const std::string& key : keys) {
    if (layout::is_checkpoint(key)) continue;
    if (auto n = layout::seq_of(key); n && *n > cutoff) later.push_back(key);
  }
  return {std::move(chosen), std::move(later)};
}

}  // namespace repo

Result<void> Repo::read_parallel(size_t n, const std::function<Result<void>(size_t)>& read) const {
  if (n == 0) return {};
  const size_t piece = repo::piece_size(n);
  const size_t pieces = (n + piece - 1) / piece;
  std::vector<std::optional<Error>> failures(pieces);
  // Set by a thread that met an exception; the error is made on this thread,
  // since making it may throw too.
  std::vector<char> panicked(pieces, 0);
  std::vector<std::thread> threads;
  threads.reserve(pieces);
  std::optional<std::system_error> not_started;
  for (size_t p = 0; p < pieces; ++p) {
    try {
      threads.push_back(platform::start_thread("vault read", [&, p] {
        try {
          for (size_t i = p * piece; i < std::min(n, (p + 1) * piece); ++i) {
            auto r = read(i);
            if (!r) {
              failures[p] = std::move(r.error());
              return;
            }
          }
        } catch (...) {
          panicked[p] = 1;
          throw;  // for the thread's guard to report
        }
      }));
    } catch (const std::system_error& e) {
      not_started = e;
      break;
    }
  }
  for (std::thread& t : threads)
    t.join();
  if (not_started) {
    return fail(Error::io(not_started->code(),
                          fmt::format("cannot start a reading thread: {}", not_started->what())));
  }
  for (size_t p = 0; p < pieces; ++p) {
    if (panicked[p]) {
      return fail(Error::io(std::make_error_code(std::errc::io_error), "fetch thread panicked"));
    }
    if (failures[p]) return fail(std::move(*failures[p]));
  }
  return {};
}

Result<Snapshot> Repo::snapshot() const {
  return with_restarts([&] { return snapshot_once(); });
}

Result<Snapshot> Repo::snapshot_once() const {
  auto journal = backend_->list(layout::kJournal);
  if (!journal) return fail(journal.error());

  Snapshot snap;
  std::map<std::string, std::vector<std::string>> by_device;
  for (std::string& key : *journal) {
    std::string device = layout::device_of(key).value_or("");
    uint64_t& head = snap.heads[device];
    if (auto n = layout::seq_of(key)) head = std::max(head, *n);
    by_device[device].push_back(std::move(key));
  }
  std::vector<std::string> checkpoints;
  std::vector<std::string> segments;
  for (const auto& [device, keys] : by_device) {
    auto [chosen, later] = repo::latest_checkpoint(keys);
    if (chosen) checkpoints.push_back(std::move(*chosen));
    segments.insert(segments.end(), std::make_move_iterator(later.begin()),
                    std::make_move_iterator(later.end()));
  }

  auto folded = get_all<Checkpoint>(checkpoints);
  if (!folded) return fail(folded.error());
  for (Checkpoint& cp : *folded) {
    for (Recorded& entry : cp.entries)
      snap.files.push_back(std::move(entry.version));
    snap.replaced.insert(snap.replaced.end(), std::make_move_iterator(cp.replaced.begin()),
                         std::make_move_iterator(cp.replaced.end()));
  }
  auto loose = get_all<JournalSegment>(segments);
  if (!loose) return fail(loose.error());
  for (JournalSegment& seg : *loose) {
    seg.normalize();
    snap.files.insert(snap.files.end(), std::make_move_iterator(seg.files.begin()),
                      std::make_move_iterator(seg.files.end()));
  }

  // Listed only now, so it holds every index segment written before a
  // journal segment read above: the writer stores a pack's index first.
  auto index = read_index();
  if (!index) return fail(index.error());
  snap.index = std::move(*index);
  return snap;
}

Result<IndexList> Repo::read_index() const {
  auto keys = backend_->list(layout::kIndex);
  if (!keys) return fail(keys.error());
  auto segments = get_all<IndexSegment>(*keys);
  if (!segments) return fail(segments.error());
  IndexList out;
  out.reserve(keys->size());
  for (size_t i = 0; i < keys->size(); ++i)
    out.emplace_back(std::move((*keys)[i]), std::move((*segments)[i]));
  return out;
}

Result<std::vector<JournalSegment>> Repo::changes_after(std::string_view device,
                                                        uint64_t after) const {
  return with_restarts([&] { return changes_once(device, after); });
}

Result<std::vector<JournalSegment>> Repo::changes_once(std::string_view device,
                                                       uint64_t after) const {
  auto keys =
      backend_->list_after(layout::journal_prefix(device), layout::journal_key(device, after));
  if (!keys) return fail(keys.error());
  auto [chosen, later] = repo::latest_checkpoint(*keys);

  std::vector<JournalSegment> out;
  if (std::optional<uint64_t> n = chosen ? layout::seq_of(*chosen) : std::nullopt;
      n && *n > after) {
    auto cp = get_sealed<Checkpoint>(*chosen);
    if (!cp) return fail(cp.error());
    // The checkpoint stands for the segments it folded; of those, only the
    // entries recorded after `after` are news to the caller.
    JournalSegment seg{
        std::string(device), cp->seq, {}, std::move(cp->repos), std::move(cp->replaced)};
    for (Recorded& entry : cp->entries) {
      if (entry.seq > after) seg.files.push_back(std::move(entry.version));
    }
    out.push_back(std::move(seg.normalize()));
  }
  auto segments = get_all<JournalSegment>(later);
  if (!segments) return fail(segments.error());
  for (JournalSegment& seg : *segments)
    out.push_back(std::move(seg.normalize()));
  return out;
}

Result<std::vector<std::pair<uint64_t, IndexSegment>>> Repo::index_after(std::string_view device,
                                                                         uint64_t after) const {
  auto keys = backend_->list_after(layout::index_prefix(device), layout::index_key(device, after));
  if (!keys) return fail(keys.error());
  auto segments = get_all<IndexSegment>(*keys);
  if (!segments) return fail(segments.error());
  std::vector<std::pair<uint64_t, IndexSegment>> out;
  out.reserve(keys->size());
  for (size_t i = 0; i < keys->size(); ++i)
    out.emplace_back(layout::seq_of((*keys)[i]).value_or(0), std::move((*segments)[i]));
  return out;
}

}  // namespace fernhold::store
