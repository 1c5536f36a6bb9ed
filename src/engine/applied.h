#pragma once

// What applying a version received from another device came to, and the
// rules that make every device reach the same outcome for two concurrent
// versions: which keeps the file's name, and what the other's copy is
// called.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/state/state.h"

namespace fernhold::engine {

struct Applied {
  // Applied, or nothing was needed: the inbox row goes.
  struct Done {
    friend bool operator==(const Done&, const Done&) = default;
  };
  // Tried again after a back-off that grows with the row's attempts.
  struct Retry {
    std::string reason;
    friend bool operator==(const Retry&, const Retry&) = default;
  };
  // Waits for git in the repository `repo` (relative path).
  struct Held {
    std::string repo;
    std::string reason;
    uint64_t retry_ms = 0;
    friend bool operator==(const Held&, const Held&) = default;
  };
  // An edit made here and not yet captured syncs first.
  struct LocalFirst {
    friend bool operator==(const LocalFirst&, const LocalFirst&) = default;
  };
  // Written to a temporary that the pass publishes with others once their
  // contents are on disk together; the row is settled then.
  struct Staged {
    friend bool operator==(const Staged&, const Staged&) = default;
  };

  std::variant<Done, Retry, Held, LocalFirst, Staged> value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  friend bool operator==(const Applied&, const Applied&) = default;
};

// An outcome, or the failing component's own error text.
using ApplyResult = std::expected<Applied, std::string>;

inline ApplyResult done() {
  return Applied{Applied::Done{}};
}
inline ApplyResult retry(std::string_view reason) {
  return Applied{Applied::Retry{std::string(reason)}};
}

inline constexpr std::string_view kFileInUse = "the file is in use";
inline constexpr std::string_view kFileChanging = "the file is changing";

namespace sync {

// Whether the incoming version `theirs` keeps the file's name against the
// local record `ours`: a committed version (its content is the blob at its
// git head) yields to an uncommitted one, then the later `at_ms` wins, then
// the bytewise larger author id. Two contents under one vector have no
// order, and devices may hold their times, authors and tags differently:
// there the larger content hash keeps the name, the same on every device.
bool theirs_keeps_the_name(const FileVersion& theirs, const Record& ours);

// The name of the conflict copy of `path` made from a version of the device
// `device` recorded at `ms`: "dir/stem (conflict Device-Name 2025-01-31
// 235959Z).ext". Letters, digits and "_" of the device name stay; every
// other character becomes "-".
std::string conflict_name(std::string_view path, std::string_view device, int64_t ms);

// `path` with the number `n` after its stem: "dir/name 2.ext". A conflict
// copy whose name another file has takes the first such name that is free.
std::string numbered_name(std::string_view path, unsigned n);

// Epoch milliseconds as "2025-01-31 235959Z".
std::string utc_stamp(int64_t ms);

// "not a safe path" when a path from the vault could reach outside the
// folder or is no file name at all; nothing when it may be written here.
std::optional<std::string_view> unsyncable_here(std::string_view path);

}  // namespace sync
}  // namespace fernhold::engine
