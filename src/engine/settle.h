#pragma once

// Decides when a changed file is ready to be captured. A file waits until it
// has been quiet for a short while; a project whose files change in bulk (a
// build, a checkout, a package install) turns hot, and its files are held
// until it is quiet again or a longest hold has passed; failed captures are
// retried with growing delays. A plain in-memory structure of the engine,
// used on the engine's thread only; instants are monotonic-clock readings.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/clock.h"
#include "util/string_hash.h"

namespace fernhold::engine {

using Instant = std::chrono::steady_clock::time_point;

// The time from `earlier` to `later`; zero when `earlier` is the later one.
inline std::chrono::steady_clock::duration since(Instant later, Instant earlier) {
  return later > earlier ? later - earlier : std::chrono::steady_clock::duration::zero();
}

struct SettleSettings {
  // Distinct paths of one project changed within `hot_window` that make it hot.
  uint32_t hot_after = 20;
  // A path is due this long after its latest change.
  util::Millis quiet{2'000};
  // How long a path's change counts towards its project's hits.
  util::Millis hot_window{2'000};
  // A hot project cools this long after its latest change.
  util::Millis cool_after{5'000};
  // Longest hold of a hot project's file, from its entry's creation.
  util::Millis max_hold{60'000};
  // Delays between capture attempts of a file: doubling from the base up to
  // the most.
  util::Millis retry_base{1'000};
  util::Millis retry_max{60'000};
  // Least age of a new file reported by the watcher before it is captured;
  // kept here, applied by capture.
  util::Millis new_file_wait{60'000};
};

// A path handed out for capture.
struct Due {
  std::string path;
  std::string project;
  // When the watcher first reported the path; none for found paths.
  std::optional<Instant> seen;
  // Capture attempts that failed or were deferred so far.
  uint32_t attempts = 0;
  friend bool operator==(const Due&, const Due&) = default;
};

// The result of one poll.
struct Poll {
  std::vector<Due> due;             // ascending bytewise by path
  std::vector<std::string> cooled;  // projects that cooled in this poll, ascending
};

class Settler {
 public:
  explicit Settler(SettleSettings settings = {}) : settings_(settings) {}

  // A watched change of `path`; true exactly when it made `project` hot.
  bool changed(std::string_view path, std::string_view project, Instant now);
  // A path found by looking: due at `at`, without the new-file wait. A
  // pending path stays as it is.
  void found(std::string_view path, std::string_view project, Instant at);
  // Gives a failed path back, due after a delay that doubles with its
  // attempts. A path that changed since it was handed out keeps its newer
  // entry.
  void retry(const Due& due, Instant now);
  // Gives a path back, due at `until`; as `retry` for a path pending again.
  void hold(const Due& due, Instant until);
  // Cools quiet projects and hands out at most `limit` due paths.
  Poll poll(Instant now, size_t limit);
  // The earliest instant at which a poll may hand something out or cool a
  // project; none when nothing is pending and no project is hot.
  std::optional<Instant> next_wakeup() const;

  std::vector<std::string> hot_projects() const;
  size_t pending_count() const { return pending_.size(); }
  bool is_hot(std::string_view project) const;
  const SettleSettings& settings() const { return settings_; }

  // The delay before the retry of a path that failed `attempts` times.
  util::Millis retry_delay(uint32_t attempts) const;

 private:
  struct Pending {
    std::string project;
    Instant due;
    Instant first;  // the hold of a hot project's file counts from here
    std::optional<Instant> seen;
    uint32_t attempts = 0;
  };
  struct Project {
    // Latest change of each path changed within the hot window.
    std::unordered_map<std::string, Instant, util::StringHash, std::equal_to<>> hits;
    std::optional<Instant> last;
    bool hot = false;
  };

  using PendingMap = std::unordered_map<std::string, Pending, util::StringHash, std::equal_to<>>;
  // A pending entry in the order of its due time, then of its path; the path
  // is the map's own key, which stays put while the entry lives.
  struct ByDue {
    Instant due;
    const std::string* path;
    friend bool operator<(const ByDue& a, const ByDue& b) {
      return a.due != b.due ? a.due < b.due : *a.path < *b.path;
    }
  };

  void prune_hits(Project& p, Instant now) const;
  void add_back(const Due& due, Instant due_at, Instant first, uint32_t attempts);
  void add(std::string_view path, Pending entry);
  void set_due(PendingMap::iterator it, Instant due);
  // When a pending entry can be handed out, its project being as it is.
  Instant release_of(const Pending& e) const;

  SettleSettings settings_;
  PendingMap pending_;
  // Every pending entry, so that a poll looks only at those due.
  std::set<ByDue> by_due_;
  std::unordered_map<std::string, Project, util::StringHash, std::equal_to<>> projects_;
};

}  // namespace fernhold::engine
