/*
 * Compares the git heads of this computer's work trees with the heads other computers announced
 * and publishes the result as JSON. `run` folds three lists from the state into a key and stops
 * early when the key is unchanged and no deadline has passed. Otherwise it reads each work tree
 * and asks `decide` about each matching announcement. `decide` settles the plain cases itself and
 * remembers what `try_follow` answers for the rest. The earliest deadline among those answers sets
 * when an unchanged key gets a full pass again.
 */
#include "engine/git/follow.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <vector>

#include "platform/paths.h"
#include "util/ascii.h"
#include "util/json.h"
#include "util/utf8.h"

namespace fernhold::engine::maintain {
namespace {

namespace fs = std::filesystem;

// Folder paths are identified the way the platform's file systems do.
bool same_path(std::string_view a, std::string_view b) {
  if constexpr (platform::paths_ignore_case) {
    return util::ascii::iequals(a, b);
  } else {
    return a == b;
  }
}

// Whether `path` is the repository at `repo` or lies inside it.
bool at_or_under(std::string_view path, std::string_view repo) {
  // An empty `repo` stands for the folder's root, which contains every path.
  if (repo.empty()) return true;
  if (path.size() < repo.size() || !same_path(path.substr(0, repo.size()), repo)) return false;
  // The character after the prefix must be a slash: `src/app2/x` starts with `src/app`, but its
  // next character is `2`, so it lies outside that repository.
  return path.size() == repo.size() || path[repo.size()] == '/';
}

// Appends texts so that different sequences never give the same key.
class KeyBuilder {
 public:
  // The length in front marks where a text ends: "ab" then "c" gives `2:ab;1:c;`, while "a" then
  // "bc" gives `1:a;2:bc;`.
  void text(std::string_view s) { key_ += fmt::format("{}:{};", s.size(), s); }
  void maybe(const std::optional<std::string>& s) {
    if (s) {
      text(*s);
    } else {
      // An absent value gets a mark of its own, different from the `0:;` of an empty text.
      key_ += "-;";
    }
  }
  void number(int64_t n) { key_ += fmt::format("{};", n); }
  std::string take() { return std::move(key_); }

 private:
  std::string key_;
};

void optional_string(util::json::Writer& w, const std::optional<std::string>& s) {
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}

}  // namespace

std::string_view Standing::text() const {
  struct Text {
    std::string_view operator()(const InSync&) const { return "in sync"; }
    std::string_view operator()(const Ahead&) const { return "ahead"; }
    std::string_view operator()(const OtherBranch&) const { return "other branch"; }
    std::string_view operator()(const Waiting&) const { return "waiting"; }
    std::string_view operator()(const Held&) const { return "held"; }
    // After a move both heads are equal, so the published state reads like `InSync`; only the
    // activity note tells that a move took place.
    std::string_view operator()(const Followed&) const { return "in sync"; }
  };
  return std::visit(Text{}, value);
}

std::string_view Standing::note() const {
  // The returned view points into this standing, so it must not outlive it.
  if (auto* w = std::get_if<Waiting>(&value)) return w->note;
  if (auto* h = std::get_if<Held>(&value)) return h->note;
  return {};
}

Follower::Follower(fs::path root, Millis follow_wait, Millis fetch_every,
                   std::shared_ptr<const util::Clock> clock, git::Options git)
    : root_(std::move(root)),
      follow_wait_(follow_wait),
      fetch_every_(fetch_every),
      clock_(std::move(clock)),
      git_(std::move(git)) {}

Millis Follower::memo_limit(const Standing& s) const {
  // A held pair is asked about six times less often than a waiting one: with a wait of 10 s, its
  // decision holds for 60 s.
  if (std::holds_alternative<Standing::Held>(s.value)) return 6 * follow_wait_;
  if (std::holds_alternative<Standing::Waiting>(s.value)) return follow_wait_;
  return kSettledMemo;
}

uint64_t Follower::inbox_count(State& state) {
  auto count = state.inbox_len();
  if (!count) trouble("counting the inbox", count.error());
  return count.value_or(0);
}

std::string Follower::name(const store::Repo& repo, const std::string& device) {
  // Memory is asked first, so a renamed device keeps its earlier name here until an unknown id
  // causes the list to be read again.
  auto found = names_.find(device);
  if (found != names_.end()) return found->second;
  auto devices = repo.devices();
  if (!devices) trouble("reading the vault's devices", util::Error(devices.error().to_string()));
  if (devices) {
    // The names are replaced as a whole, and only after a successful read; a failed one leaves the
    // remembered names in place.
    names_.clear();
    for (const auto& [id, info] : *devices)
      names_.emplace(id, info.name);
    found = names_.find(device);
    if (found != names_.end()) return found->second;
  }
  return std::string(util::first_chars(device, 8));
}

void Follower::trouble(std::string_view context, const util::Error& e) {
  std::string message = fmt::format("{}: {}", context, e);
  // Recorded even when it was told before, because the end of a working pass turns this set into
  // the new `told_`, and a message left out of it would be told again.
  telling_.insert(message);
  // Without a sender the test stops before `told_` is touched, so the message still counts as new
  // in the next pass.
  if (sender_ && told_.insert(message).second) {
    sender_->send(Note{Activity::Error{"", std::move(message)}});
  }
}

void Follower::run(const store::Repo& repo, State& state, const NoteSender& sender) {
  // Troubles are told as the pass meets them; one that lasts is told again
  // only after a pass that did the work without it.
  sender_ = &sender;
  struct EndOfPass {
    Follower& f;
    bool worked = true;
    ~EndOfPass() {
      if (worked) f.told_ = f.telling_;
      f.telling_.clear();
      f.sender_ = nullptr;
    }
  } end{*this};

  auto here_rows = state.repos_here();
  auto there_rows = state.repos_there();
  auto held_rows = state.inbox_held();
  if (!here_rows) trouble("reading this computer's git heads", here_rows.error());
  if (!there_rows) trouble("reading other computers' git heads", there_rows.error());
  if (!held_rows) trouble("reading the held inbox rows", held_rows.error());
  // Leaving only here lets each of the three failures be told. The remembered key and status stay
  // as they were, so no partial picture is published.
  if (!here_rows || !there_rows || !held_rows) return;
  // The map already orders the repository paths by bytes.
  uint64_t inbox = inbox_count(state);

  KeyBuilder kb;
  for (const auto& [path, head] : *here_rows) {
    kb.text(path);
    kb.maybe(head.branch);
    kb.text(head.head);
  }
  kb.text("|");
  for (const auto& [device, head] : *there_rows) {
    kb.text(device);
    kb.text(head.repo);
    kb.maybe(head.branch);
    kb.text(head.head);
    // The announcement time is part of the key, so a repeated announcement of the same head also
    // leads to a full pass.
    kb.number(head.at_ms);
  }
  kb.text("|");
  for (const auto& [path, reason] : *held_rows) {
    kb.text(path);
    kb.text(reason);
  }
  kb.number(static_cast<int64_t>(inbox));
  std::string key = kb.take();

  Instant now = clock_->steady();
  // An unset `last_key_` equals no key, so the first pass goes through whatever the time is.
  if (last_key_ == key && now < next_run_) {
    // A skipped pass does no git work and so cannot show that an earlier trouble is over; `told_`
    // has to survive it.
    end.worked = false;
    return;
  }
  // `decide` can only lower this: if a waiting decision runs out in 10 s, the next full pass is
  // due then and not after the 30 s of `kRecheck`.
  Instant next = now + kRecheck;

  util::json::Writer w;
  w.begin_array();
  for (const auto& [repo_path, local] : *here_rows) {
    fs::path work_tree = repo_path.empty() ? root_ : root_ / repo_path;
    auto here = git::read_state(work_tree, git_);
    // A work tree whose state cannot be read is left out of the published list altogether.
    if (!here) continue;

    w.begin_object();
    w.key("branch");
    optional_string(w, here->branch);
    w.key("busy");
    optional_string(w, here->busy);
    w.key("devices").begin_array();
    for (const auto& [device, there] : *there_rows) {
      if (!same_path(there.repo, repo_path)) continue;
      std::string device_name = name(repo, device);
      Standing standing = decide(repo_path, work_tree, *here, there, device_name, state, next);
      if (std::holds_alternative<Standing::Followed>(standing.value)) {
        sender.send(Note{
            Activity::Followed{repo_path, there.branch.value_or(""), there.head, device_name}});
      }
      w.begin_object();
      w.key("branch");
      optional_string(w, there.branch);
      w.key("device").string(device_name);
      w.key("head").string(there.head);
      w.key("note").string(standing.note());
      w.key("state").string(standing.text());
      w.end_object();
    }
    w.end_array();
    w.key("head");
    optional_string(w, here->head);

    // A held path in a nested repository counts for the enclosing one too. The set makes the
    // reasons distinct and fixes their order, so that equal situations give equal text for the
    // comparison with `last_status_`.
    uint64_t held = 0;
    std::set<std::string> why;
    for (const auto& [path, reason] : *held_rows) {
      if (!at_or_under(path, repo_path)) continue;
      ++held;
      why.insert(reason);
    }
    w.key("held").u64(held);
    w.key("heldWhy").begin_array();
    for (const auto& reason : why)
      w.string(reason);
    w.end_array();
    w.key("repo").string(repo_path);
    w.end_object();
  }
  w.end_array();

  last_key_ = std::move(key);
  next_run_ = next;
  std::string text = w.take();
  if (text != last_status_) {
    // A failed write is not retried until the text changes.
    if (auto r = state.set_status(kStatusKey, text); !r) {
      trouble("saving the repositories' status", r.error());
    }
    last_status_ = std::move(text);
  }
}

Standing Follower::decide(const std::string& repo_path, const fs::path& work_tree,
                          const git::GitState& here, const store::RepoHead& there,
                          const std::string& device, State& state, Instant& next) {
  // The dereferences below and the call to `try_follow` rely on this test: past it, both branches
  // and the head here are set.
  if (!here.branch || !there.branch || *here.branch != *there.branch || !here.head) {
    return Standing::OtherBranch{};
  }
  if (*here.head == there.head) return Standing::InSync{};

  uint64_t inbox = inbox_count(state);
  // The inbox length is part of the memo key, so a change in it brings a fresh decision before the
  // old one runs out.
  std::string memo_key = fmt::format("{} {} {}", *here.head, there.head, inbox);
  Instant now = clock_->steady();
  auto slot = std::pair(repo_path, device);
  auto found = memo_.find(slot);
  // A move changed the head here: meeting the same heads again means the
  // branch was set back since, and a remembered move would be reported
  // again without one.
  if (found == memo_.end() || found->second.key != memo_key ||
      std::holds_alternative<Standing::Followed>(found->second.standing.value) ||
      now - found->second.at >= memo_limit(found->second.standing)) {
    Standing decided = try_follow(repo_path, work_tree, here, there.head, device, state);
    found = memo_.insert_or_assign(slot, Memo{memo_key, std::move(decided), now}).first;
  }
  // Waiting and held pairs are looked at again once their memo runs out.
  const Memo& memo = found->second;
  // Counted from the time of the decision and not from now: a waiting decision made 4 s ago with a
  // limit of 10 s makes the next pass due in 6 s.
  next = std::min(next, memo.at + memo_limit(memo.standing));
  return memo.standing;
}

}  // namespace fernhold::engine::maintain
