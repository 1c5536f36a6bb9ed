#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <variant>

#include "devfilter/entry.h"
#include "devfilter/error.h"
#include "devfilter/level.h"
#include "devfilter/reason.h"

namespace fernhold::devfilter {

struct Event;
using WalkCallback = std::function<void(const Event&)>;

// The rules in force inside an included directory.
struct Context {
  Rules rules;
};

// The decision about one directory.
struct DirState {
  struct Excluded {
    Reason reason;
    std::filesystem::path at;  // the directory itself, or the excluded ancestor it lies in
    friend bool operator==(const Excluded&, const Excluded&) = default;
  };
  struct Included {
    std::shared_ptr<const Context> context;
  };
  // The directory, or an ancestor below the root, is missing or no directory.
  struct Gone {};
  std::variant<Excluded, Included, Gone> value;
};

// How one path under the root is classified.
struct Class {
  // A file, or another entry that is neither directory nor link, that syncs.
  struct File {
    uint64_t size = 0;
    util::FileTime mtime;
    friend bool operator==(const File&, const File&) = default;
  };
  struct Dir {
    friend bool operator==(const Dir&, const Dir&) = default;
  };
  using Excluded = DirState::Excluded;
  struct Gone {
    friend bool operator==(const Gone&, const Gone&) = default;
  };
  std::variant<File, Dir, Excluded, Gone> value;
  friend bool operator==(const Class&, const Class&) = default;
};

// The answer to "does this path sync, and if not, why".
struct Explanation {
  struct Included {
    friend bool operator==(const Included&, const Included&) = default;
  };
  using Excluded = DirState::Excluded;
  struct Missing {
    friend bool operator==(const Missing&, const Missing&) = default;
  };
  std::variant<Included, Excluded, Missing> value;
  friend bool operator==(const Explanation&, const Explanation&) = default;
};

// Classifies the paths of one synced folder and remembers the state of the
// directories it met, so that questions about nearby paths cost no listing.
// The cache holds only included directories and directories excluded in
// their own right; callers report every change through `invalidate`. One
// thread at a time.
class Classifier {
 public:
  explicit Classifier(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }

  [[nodiscard]] Result<DirState> state(const std::filesystem::path& dir);
  [[nodiscard]] Result<Class> classify(const std::filesystem::path& path);
  // Drops the cached states of `path` and everything below it.
  void forget(const std::filesystem::path& path);
  // Drops every cached state that a change at `path` may have made stale.
  void invalidate(const std::filesystem::path& path);
  // Reports every entry of the tree at `dir` (the root or a directory below
  // it) through `callback`, depth first in name order.
  void walk(const std::filesystem::path& dir, const WalkCallback& callback);

  size_t cached() const { return cache_.size(); }

 private:
  std::filesystem::path root_;
  // Ordered component by component, so a directory's descendants follow it.
  std::map<std::filesystem::path, DirState> cache_;
};

// Whether `path` syncs, asked of a fresh classifier for `root`.
[[nodiscard]] Result<Explanation> explain(const std::filesystem::path& root,
                                          const std::filesystem::path& path);

}  // namespace fernhold::devfilter
