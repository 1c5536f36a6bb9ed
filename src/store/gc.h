#pragma once

// Vault upkeep, run from a folder's maintenance thread: folding this device's
// journal into a checkpoint, and removing or rewriting packs that no version
// worth restoring needs any more.
//
// Every operation takes the caller's time as `now_ms` rather than reading a
// clock, so that the windows it applies can be tested with a manual clock.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/crypto.h"
#include "store/error.h"
#include "store/pack.h"
#include "store/repo.h"
#include "util/bytes.h"
#include "util/clock.h"

namespace fernhold::store::gc {

// What cleanup may do. The defaults are what the sync engine passes.
struct Policy {
  // Replaces the vault's undo window when set.
  std::optional<util::Millis> undo_override;
  // A pack is repacked only when its live bytes are below this share of it...
  double repack_ratio = 0.3;
  // ...and it has at least this many dead bytes...
  uint64_t repack_min_dead = 4 << 20;
  // ...and at most this many live bytes are repacked in one run.
  uint64_t repack_max = 64 << 20;
  // How long a condemned pack must have been known before it is deleted.
  util::Millis orphan_grace = std::chrono::hours(24);
  // A pack younger than this (by its newest index segment) is left alone.
  util::Millis min_pack_age = std::chrono::hours(1);
};

// How long superseded versions stay restorable: the override when set, else
// the vault's `keep_days` (30 without a settings object).
[[nodiscard]] Result<util::Millis> undo_window(const Repo& repo,
                                               std::optional<util::Millis> undo_override);

// `now_ms` minus `window`, clamped to the range of the result.
int64_t window_start(int64_t now_ms, util::Millis window);

// One journal fold.
struct Compacted {
  uint64_t seq = 0;       // the new checkpoint's number
  uint64_t entries = 0;   // its entries, one per path
  uint64_t replaced = 0;  // its replaced records
  uint64_t deleted = 0;   // objects deleted: folded segments, older checkpoints

  friend bool operator==(const Compacted&, const Compacted&) = default;
};

// Folds `device`'s journal into one checkpoint once at least
// max(min_segments, 1) segments follow its newest checkpoint; nothing (and
// nothing touched) below that. The checkpoint is written before anything is
// deleted, so a failure at any point loses nothing: leftovers hold only what
// the checkpoint holds, and a later fold deletes them.
[[nodiscard]] Result<std::optional<Compacted>> compact(const Repo& repo, std::string_view device,
                                                       uint64_t min_segments,
                                                       std::optional<util::Millis> undo_override,
                                                       int64_t now_ms);

// Pack name -> since when this device has known the pack's condemned
// marker. Owned by the caller, who keeps it across runs.
using FirstSeen = std::map<std::string, int64_t>;

// Live chunks taken out of a mostly dead pack, each in its sealed envelope
// exactly as stored, for the upload writer to append to a new pack.
using Rescued = std::vector<std::pair<ChunkId, util::Bytes>>;

// One cleanup run.
struct Collected {
  uint64_t deleted = 0;        // packs deleted
  uint64_t deleted_bytes = 0;  // their length
  uint64_t condemned = 0;      // markers written
  uint64_t revived = 0;        // markers deleted because their pack is needed again
  Rescued rescued;
  uint64_t stored_bytes = 0;  // length of the packs that remain
  uint64_t live_bytes = 0;    // of which this many are live chunks
};

// One cleanup run on the device elected to clean the vault. A chunk is live
// when a head version lists it, or a version superseded within the undo
// window. A dead pack is first condemned by a marker, which every writer
// honours; it is deleted only when a later run finds it still dead at least
// `orphan_grace` after this device first knew the marker, and revived when
// it is needed again. Mostly dead packs give their live chunks back in
// `rescued`. `first_seen` is changed in place, also when the run fails; it
// keeps a time only while the pack's marker is there.
[[nodiscard]] Result<Collected> collect(const Repo& repo, std::string_view device,
                                        const Policy& policy, FirstSeen& first_seen,
                                        int64_t now_ms);

// The sealed envelopes of `entries` in pack `pack`, in order. A pack with
// an entry that lies outside it or does not open gives nothing at all.
[[nodiscard]] Result<Rescued> live_chunks(const Repo& repo, std::string_view pack,
                                          std::span<const pack::Entry> entries);

// Whether a live, eligible pack is worth repacking: few live bytes, many
// dead ones, and room left in this run's budget (`total` repacked so far).
bool repack_passes(const Policy& policy, uint64_t pack_len, uint64_t live_bytes, uint64_t total);

}  // namespace fernhold::store::gc
