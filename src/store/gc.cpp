// Pack cleanup, and the undo window it shares with journal compaction.

#include "store/gc.h"

#include <limits>

namespace fernhold::store::gc {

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

}  // namespace fernhold::store::gc
