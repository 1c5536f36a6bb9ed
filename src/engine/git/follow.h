#pragma once

// Following another computer's commits. For every git work tree of the folder
// and every other computer that announced the same repository, the follower
// works out where both stand; when the other computer committed on the same
// branch and this one can simply fast-forward, it moves the branch here,
// leaving every file the engine carries to the engine and touching only
// files whose content is unchanged here. It publishes the picture as the
// status value "repos" and reports each move as a "followed" activity.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "devfilter/classifier.h"
#include "engine/git/git.h"
#include "engine/maintain/note.h"
#include "engine/state/state.h"
#include "store/repo.h"
#include "util/clock.h"

namespace fernhold::engine::maintain {

using Millis = std::chrono::milliseconds;

// The verdict for one work tree and one other computer.
struct Standing {
  struct InSync {
    friend bool operator==(const InSync&, const InSync&) = default;
  };
  // The other computer's commit is an ancestor of this one's.
  struct Ahead {
    friend bool operator==(const Ahead&, const Ahead&) = default;
  };
  // Different branches, a detached HEAD on either side, or no commit here.
  struct OtherBranch {
    friend bool operator==(const OtherBranch&, const OtherBranch&) = default;
  };
  // Following must wait; the note says why.
  struct Waiting {
    std::string note;
    friend bool operator==(const Waiting&, const Waiting&) = default;
  };
  // Following is not possible until the user acts; the note says what to do.
  struct Held {
    std::string note;
    friend bool operator==(const Held&, const Held&) = default;
  };
  // The branch was just moved to the other computer's commit.
  struct Followed {
    friend bool operator==(const Followed&, const Followed&) = default;
  };

  using Value = std::variant<InSync, Ahead, OtherBranch, Waiting, Held, Followed>;

  template <class T>
  requires std::is_constructible_v<Value, T&&> Standing(T&& v) : value(std::forward<T>(v)) {}

  // The text of the "state" field.
  std::string_view text() const;
  // The note of a waiting or held standing; empty for the others.
  std::string_view note() const;

  Value value;
  friend bool operator==(const Standing&, const Standing&) = default;
};

class Follower {
 public:
  // The status key the picture is published under.
  static constexpr std::string_view kStatusKey = "repos";
  // A full pass is due at least this often, even when nothing changed.
  static constexpr Millis kRecheck{30'000};
  // How long a decision that neither waits nor is held is remembered.
  static constexpr Millis kSettledMemo{3'600'000};

  Follower(std::filesystem::path root, Millis follow_wait, Millis fetch_every,
           std::shared_ptr<const util::Clock> clock = util::SystemClock::shared(),
           git::Options git = {});

  // One pass: compares the work trees with the other computers' heads when
  // anything changed or a period ran out, moves branches where that is safe,
  // and writes "repos" when its text changed. `repo` is read only for device
  // names. Failures become standings; nothing is returned.
  void run(const store::Repo& repo, State& state, const NoteSender& sender);

  // The name of a device: from memory, else from the vault's device list,
  // else the first 8 characters of its id.
  std::string name(const store::Repo& repo, const std::string& device);

  // Decides for one work tree `work_tree` (at `repo_path` in the folder)
  // whose branch and head are set, and another computer on the same branch at
  // commit `there`, and moves the branch when it can.
  Standing try_follow(std::string_view repo_path, const std::filesystem::path& work_tree,
                      const git::GitState& here, std::string_view there, std::string_view device,
                      State& state);

  const std::filesystem::path& root() const { return root_; }

 private:
  using Instant = std::chrono::steady_clock::time_point;
  struct Memo {
    std::string key;
    Standing standing;
    Instant at;
  };

  // The standing of one pair, remembered or decided afresh; lowers `next` to
  // when a remembered waiting or held decision runs out.
  Standing decide(const std::string& repo_path, const std::filesystem::path& work_tree,
                  const git::GitState& here, const store::RepoHead& there,
                  const std::string& device, State& state, Instant& next);
  // How long a remembered decision holds.
  Millis memo_limit(const Standing& s) const;
  // Whether the engine carries the file at `disk` (inside the work tree).
  bool carried(devfilter::Classifier& classifier, const std::filesystem::path& disk);
  // Whether a carried path's record agrees with the disk and nothing for it
  // waits in the inbox.
  bool settled(State& state, const std::string& folder_path, const std::filesystem::path& disk);
  // The inbox's length; 0 when it cannot be counted.
  uint64_t inbox_count(State& state);
  // Tells a failure the pass goes on without as an "error" note, once while
  // it lasts. Outside a pass (`try_follow` called on its own) nobody hears.
  void trouble(std::string_view context, const util::Error& e);

  std::filesystem::path root_;
  std::string last_status_;
  std::optional<std::string> last_key_;
  Instant next_run_{};
  Millis follow_wait_;
  Millis fetch_every_;
  std::map<std::string, Instant> fetched_;
  std::map<std::pair<std::string, std::string>, Memo> memo_;
  std::map<std::string, std::string> names_;
  std::shared_ptr<const util::Clock> clock_;
  git::Options git_;
  const NoteSender* sender_ = nullptr;  // the running pass's
  std::set<std::string> told_;         // troubles told and not yet over
  std::set<std::string> telling_;      // troubles met in the running pass
};

}  // namespace fernhold::engine::maintain
