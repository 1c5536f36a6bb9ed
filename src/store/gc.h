#pragma once

// Vault upkeep, run from a folder's maintenance thread: folding this device's
// journal into a checkpoint, and removing or rewriting packs that no version
// worth restoring needs any more.
//
// Every operation takes the caller's time as `now_ms` rather than reading a
// clock, so that the windows it applies can be tested with a manual clock.

#include <cstdint>
#include <optional>
#include <string_view>

#include "store/error.h"
#include "store/repo.h"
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
Result<util::Millis> undo_window(const Repo& repo, std::optional<util::Millis> undo_override);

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
Result<std::optional<Compacted>> compact(const Repo& repo, std::string_view device,
                                         uint64_t min_segments,
                                         std::optional<util::Millis> undo_override, int64_t now_ms);

}  // namespace fernhold::store::gc
