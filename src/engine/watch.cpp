// What the engine does about the parts of the folder its watcher could not
// watch.

#include <fmt/format.h>

#include "engine/engine.h"

namespace fernhold::engine {
namespace {

// How often directories without a watch are looked over instead.
constexpr std::chrono::seconds kUnwatchedRescanEvery{30};

}  // namespace

void Engine::cover_unwatched(const platform::Watcher& watcher) {
  std::vector<std::filesystem::path> gaps = watcher.unwatched();
  if (gaps.empty()) return;
  const Instant at = now();
  if (!unwatched_reported) {
    unwatched_reported = true;
    // The start already looked everywhere; the first rescan comes one
    // period later.
    last_unwatched_rescan = at;
    report(Activity::Error{
        rel(gaps.front()).value_or(std::string()),
        fmt::format("the system's limit on watched folders (fs.inotify.max_user_watches) is "
                    "reached: changes under {} folders here are found only by looking every {} s; "
                    "raise it with \"sudo sysctl fs.inotify.max_user_watches=1048576\" and keep "
                    "it with a line \"fs.inotify.max_user_watches=1048576\" in "
                    "/etc/sysctl.d/90-fernhold.conf",
                    gaps.size(), kUnwatchedRescanEvery.count())});
    return;
  }
  if (last_unwatched_rescan && since(at, *last_unwatched_rescan) < kUnwatchedRescanEvery) return;
  last_unwatched_rescan = at;
  for (auto& dir : gaps)
    rescans.insert(std::move(dir));
}

}  // namespace fernhold::engine
