// Whole and incremental views of a vault, and the parallel reader under them.

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <system_error>
#include <thread>

#include "platform/thread.h"
#include "store/format.h"
#include "store/layout.h"
#include "store/repo.h"

namespace fernhold::store {
namespace {

// Other computers' compaction and cleanup delete objects while we read; a
// read that finds a listed object gone starts again from its listing.
template <class F>
auto with_restarts(F once) -> decltype(once()) {
  // The condition is left empty: the loop ends only by returning a success, an error other than
  // `NotFound`, or the result of the last attempt. Each call of `once` must build its result from
  // nothing, since a restart calls it again.
  for (int attempt = 1;; ++attempt) {
    auto r = once();
    if (r || !r.error().is(Error::Kind::NotFound) || attempt >= repo::kViewAttempts) return r;
  }
}

}  // namespace

namespace repo {

// Rounds up, so that no more than kMaxReaders pieces cover n items. Were the limit 8, 20 items
// would give (20 + 7) / 8 = 3 a piece and so 7 pieces. The result is at least 1, which keeps the
// division in read_parallel defined.
size_t piece_size(size_t n) {
  return std::max<size_t>(1, (n + kMaxReaders - 1) / kMaxReaders);
}

// Picks the checkpoint with the highest number and the segments numbered above it, in the order of
// `keys`. From checkpoints 3 and 7 and segments 5, 7 and 8 it returns checkpoint 7 and segment 8;
// the others are already folded in.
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
    // A key without a readable number is left out, as its place relative to the checkpoint is
    // unknown.
    if (auto n = layout::seq_of(key); n && *n > cutoff) later.push_back(key);
  }
  return {std::move(chosen), std::move(later)};
}

}  // namespace repo

// Cuts 0..n into runs of neighbouring indexes, one thread a run, and waits for them all. `read` is
// called from several threads at once, so it must keep to what belongs to its index, as the
// callers do with one slot per item.
Result<void> Repo::read_parallel(size_t n, const std::function<Result<void>(size_t)>& read) const {
  if (n == 0) return {};
  const size_t piece = repo::piece_size(n);
  const size_t pieces = (n + piece - 1) / piece;
  // Each thread writes only to its own slot of these two vectors, so they need no lock. The flags
  // are char because vector<bool> packs neighbours into one byte, which threads could not set
  // independently.
  std::vector<std::optional<Error>> failures(pieces);
  // Set by a thread that met an exception; the error is made on this thread,
  // since making it may throw too.
  std::vector<char> panicked(pieces, 0);
  std::vector<std::thread> threads;
  // With the room reserved, push_back cannot throw once a thread has started; a running
  // std::thread destroyed without a join would end the process.
  threads.reserve(pieces);
  std::optional<std::system_error> not_started;
  for (size_t p = 0; p < pieces; ++p) {
    try {
      threads.push_back(platform::start_thread("vault read", [&, p] {
        try {
          // The last run may be shorter: with 20 items in runs of 3, run 6 covers only 18 and 19.
          // A failure ends its own run, while the other threads carry on.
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
  // Threads that did start are joined even when a later one could not, because they hold
  // references to this function's locals and to `read`.
  for (std::thread& t : threads)
    t.join();
  if (not_started) {
    return fail(Error::io(not_started->code(),
                          fmt::format("cannot start a reading thread: {}", not_started->what())));
  }
  // Looking through the runs in index order, not in order of time, returns the failure of the
  // lowest failed run when several fail.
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

// Lists the journal, picks each device's newest checkpoint and the segments after it, reads those
// and then reads the index. An object that vanishes in between surfaces as `NotFound`, on which
// snapshot() begins again with a new listing.
Result<Snapshot> Repo::snapshot_once() const {
  auto journal = backend_->list(layout::kJournal);
  if (!journal) return fail(journal.error());

  Snapshot snap;
  std::map<std::string, std::vector<std::string>> by_device;
  for (std::string& key : *journal) {
    std::string device = layout::device_of(key).value_or("");
    // Looking the head up creates it at 0, so a device is present even when none of its keys has a
    // number.
    uint64_t& head = snap.heads[device];
    if (auto n = layout::seq_of(key)) head = std::max(head, *n);
    by_device[device].push_back(std::move(key));
  }
  std::vector<std::string> checkpoints;
  std::vector<std::string> segments;
  // Sequence numbers count per device, so the cutoff must too: a checkpoint at 9 from one device
  // says nothing about segment 4 of another.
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
  // Segments are paired with their keys by position, which relies on get_all answering in the
  // order of the keys it was given.
  auto segments = get_all<IndexSegment>(*keys);
  if (!segments) return fail(segments.error());
  IndexList out;
  out.reserve(keys->size());
  for (size_t i = 0; i < keys->size(); ++i)
    out.emplace_back(std::move((*keys)[i]), std::move((*segments)[i]));
  return out;
}

// Puts the pieces from read_changes together again, so that a checkpoint handed over in parts
// comes out as one segment. On an error nothing gathered so far is returned.
Result<std::vector<JournalSegment>> Repo::changes_after(std::string_view device,
                                                        uint64_t after) const {
  std::vector<JournalSegment> out;
  bool open = false;  // the last segment still waits for pieces
  auto read = read_changes(device, after, [&](JournalPart& part) {
    if (open) {
      JournalSegment& seg = out.back();
      std::ranges::move(part.segment.files, std::back_inserter(seg.files));
      std::ranges::move(part.segment.replaced, std::back_inserter(seg.replaced));
      // Assigned, not appended: only the closing piece of a checkpoint carries the repos, and the
      // earlier ones bring an empty list.
      seg.repos = std::move(part.segment.repos);
    } else {
      out.push_back(std::move(part.segment));
    }
    open = !part.last;
    return true;
  });
  if (!read) return fail(read.error());
  return out;
}

// Runs changes_once until it succeeds, the caller stops it or the attempts are used up. `after` is
// this call's own copy, which changes_once moves forward as segments are taken, so a restart goes
// on from there and does not hand them over twice.
Result<void> Repo::read_changes(std::string_view device, uint64_t after, const TakePart& take,
                                size_t part) const {
  bool stopped = false;
  for (int attempt = 1;; ++attempt) {
    // A `part` of 0 counts as 1, which hands over a checkpoint's entries one by one.
    auto r = changes_once(device, after, take, std::max<size_t>(part, 1), stopped);
    if (r || stopped || !r.error().is(Error::Kind::NotFound) || attempt >= repo::kViewAttempts)
      return r;
  }
}

// Passes one piece to the caller and returns its answer; false means stop. On the way it records
// the largest number of entries held in one piece, counted before normalising.
bool Repo::hand_over(JournalPart& part, const TakePart& take) const {
  const size_t held = part.segment.files.size() + part.segment.replaced.size();
  size_t most = journal_high_water_.load();
  // A failed exchange reloads `most`, so the mark only rises. If we hold 50 over a mark of 30 and
  // another thread stores 60 first, the loop sees 60 and ends without lowering it.
  while (held > most && !journal_high_water_.compare_exchange_weak(most, held)) {
  }
  part.segment.normalize();
  return take(part);
}

// One pass over a device's journal: first the checkpoint, if it reaches past `after`, then the
// segments above it. `after` and `stopped` carry the progress out to read_changes even when this
// returns an error.
Result<void> Repo::changes_once(std::string_view device, uint64_t& after, const TakePart& take,
                                size_t part, bool& stopped) const {
  auto keys =
      backend_->list_after(layout::journal_prefix(device), layout::journal_key(device, after));
  if (!keys) return fail(keys.error());
  auto [chosen, later] = repo::latest_checkpoint(*keys);

  // A checkpoint numbered at or below `after` has nothing new: with `after` at 7, checkpoint 7 is
  // passed over and checkpoint 8 is read.
  if (std::optional<uint64_t> n = chosen ? layout::seq_of(*chosen) : std::nullopt;
      n && *n > after) {
    if (auto r = take_checkpoint(*chosen, device, after, take, part, stopped); !r || stopped)
      return r;
  }
  // Segments are fetched sealed, a batch at a time on parallel threads, and
  // opened one by one as they are handed over: only one is held parsed.
  for (size_t from = 0; from < later.size(); from += repo::kMaxReaders) {
    // The last batch takes what is left, which may be fewer than kMaxReaders.
    const size_t n = std::min(repo::kMaxReaders, later.size() - from);
    std::vector<Bytes> sealed(n);
    auto fetched = read_parallel(n, [&](size_t i) -> Result<void> {
      auto raw = backend_->get(later[from + i]);
      if (!raw) return fail(raw.error());
      sealed[i] = std::move(*raw);
      return {};
    });
    if (!fetched) return fail(fetched.error());
    for (size_t i = 0; i < n; ++i) {
      const std::string& key = later[from + i];
      auto plain = keys_.open_meta(key, sealed[i]);
      // Swapping with an empty buffer gives the memory back at once, where clear() would keep it
      // until the batch ends.
      Bytes().swap(sealed[i]);
      if (!plain) return fail(plain.error());
      auto seg = JournalSegment::from_json(util::as_text(*plain));
      if (!seg) return fail(parse_failure(key, seg.error()));
      JournalPart piece{std::move(*seg), true};
      // Kept beforehand, because `take` gets the piece by reference and may move the segment out
      // of it.
      const uint64_t seq = piece.segment.seq;
      if (!hand_over(piece, take)) {
        stopped = true;
        return {};
      }
      // Moved forward only once the segment has been taken, so that a restart neither skips nor
      // repeats it.
      after = std::max(after, seq);
    }
  }
  return {};
}

// Fetches one checkpoint whole, then streams it twice: once to prove it readable, once to hand
// over its entries in pieces of about `part`. As nothing is fetched after the first piece, a
// vanished object cannot cause a restart halfway through.
Result<void> Repo::take_checkpoint(const std::string& key, std::string_view device, uint64_t& after,
                                   const TakePart& take, size_t part, bool& stopped) const {
  auto sealed = backend_->get(key);
  if (!sealed) return fail(sealed.error());
  auto compressed = keys_.open_meta_in_place(key, *sealed);
  if (!compressed) return fail(compressed.error());
  auto read = [&](const Checkpoint::EntrySink& on_entry,
                  const Checkpoint::ReplacedSink& on_replaced) -> Result<Checkpoint> {
    // Each pass inflates from the start of the same compressed bytes, with the output capped, and
    // holds no inflated copy of the whole.
    Inflater in(*compressed, format::kMaxRecordSize);
    auto cp = Checkpoint::read_streaming(in, on_entry, on_replaced);
    // A stop must be looked at first, since it ends the parse with an error that is no fault of
    // the data. The inflater comes before the parser because a broken stream also makes the JSON
    // fail, and its own message names the cause.
    if (stopped) return Checkpoint{};
    if (in.failure()) return fail(Error::corrupt(fmt::format("{}: {}", key, *in.failure())));
    if (!cp) return fail(parse_failure(key, cp.error()));
    return std::move(*cp);
  };

  // Read through once first: a damaged checkpoint hands over none of it.
  auto head = read([](Recorded&&) -> util::json::Result<void> { return {}; },
                   [](Replaced&&) -> util::json::Result<void> { return {}; });
  if (!head) return fail(head.error());

  // The checkpoint stands for the segments it folded; of those, only the
  // entries recorded after `after` are news to the caller.
  JournalPart piece{JournalSegment{std::string(device), head->seq, {}, {}, {}}, false};
  // Hands over the piece once its files and replaced records together reach `part`, and leaves it
  // empty for the next entries.
  auto hand_full = [&]() -> util::json::Result<void> {
    if (piece.segment.files.size() + piece.segment.replaced.size() < part) return {};
    if (hand_over(piece, take)) {
      // `take` may have moved the lists away or only read them; clearing leaves them empty either
      // way.
      piece.segment.files.clear();
      piece.segment.replaced.clear();
      return {};
    }
    // The flag is what tells a stop from a failure. The error below serves only to break off the
    // streaming read.
    stopped = true;
    return util::fail(util::Error("stopped"));
  };
  auto second = read(
      [&](Recorded&& entry) -> util::json::Result<void> {
        // With `after` at 7, an entry recorded at 7 is skipped and one recorded at 8 is kept.
        if (entry.seq <= after) return {};
        piece.segment.files.push_back(std::move(entry.version));
        return hand_full();
      },
      [&](Replaced&& replaced) -> util::json::Result<void> {
        // Unlike the entries, these are not compared with `after`, so each one in the checkpoint
        // is passed on.
        piece.segment.replaced.push_back(std::move(replaced));
        return hand_full();
      });
  if (stopped) return {};
  if (!second) return fail(second.error());
  // The closing piece goes out even when it has no entries left, as it carries the repos and its
  // `last` tells the caller that the segment is complete.
  piece.segment.repos = std::move(head->repos);
  piece.last = true;
  if (!hand_over(piece, take)) {
    stopped = true;
    return {};
  }
  // Only now does the checkpoint count as delivered, so that the segments that follow start from
  // its number.
  after = std::max(after, head->seq);
  return {};
}

Result<std::vector<std::pair<uint64_t, IndexSegment>>> Repo::index_after(std::string_view device,
                                                                         uint64_t after) const {
  auto keys = backend_->list_after(layout::index_prefix(device), layout::index_key(device, after));
  if (!keys) return fail(keys.error());
  auto segments = get_all<IndexSegment>(*keys);
  if (!segments) return fail(segments.error());
  std::vector<std::pair<uint64_t, IndexSegment>> out;
  out.reserve(keys->size());
  // Key and segment are matched by position. A key without a readable number is reported as 0.
  for (size_t i = 0; i < keys->size(); ++i)
    out.emplace_back(layout::seq_of((*keys)[i]).value_or(0), std::move((*segments)[i]));
  return out;
}

}  // namespace fernhold::store
