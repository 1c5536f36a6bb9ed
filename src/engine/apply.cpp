// Applying the versions other devices recorded: each pass takes the due
// inbox rows, orders them for reading from the vault, drops what must not or
// cannot be applied here, reconciles the rest with the local files and
// settles each row.

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <tuple>

#include "engine/engine.h"
#include "engine/paths.h"
#include "platform/paths.h"
#include "store/vv.h"
#include "util/hex.h"

namespace fernhold::engine {
namespace {

// A pass takes at most this many rows, and no further row once
// `kApplyBudget` has passed since it began.
constexpr uint64_t kApplyLimit = 4096;
// Retries of a failing row back off from 1 s, doubling, to 60 s.
constexpr int64_t kRetryBase = 1000;
constexpr uint32_t kRetryDoublings = 6;
constexpr int64_t kRetryMax = 60'000;
// An uncaptured local edit syncs first; the row looks again after this.
constexpr int64_t kLocalFirstWait = 5000;
constexpr uint64_t kGitHoldWait = 60'000;
constexpr uint64_t kGitBusyWait = 3000;

constexpr std::string_view kExcluded = "excluded by the rules on this device";
constexpr std::string_view kProjectBusy = "its project is busy";
constexpr std::string_view kLocalFirst = "an edit made here syncs first";
constexpr std::string_view kUnreadableGit = "git's state here can't be read";
constexpr std::string_view kNotIndexed = "its content isn't indexed yet";
constexpr size_t kShortHead = 10;

int64_t retry_delay(uint32_t attempts) {
  return std::min(kRetryBase << std::min(attempts, kRetryDoublings), kRetryMax);
}

// Where a version's first chunk lies: unplaced versions sort first.
std::tuple<bool, size_t, uint64_t> download_key(const FileVersion& v, const ChunkMap& map) {
  if (v.chunks.empty()) return {false, 0, 0};
  auto at = map.chunk(v.chunks.front());
  if (!at) return {false, 0, 0};
  auto pack = map.pack(at->pack);
  return {true, pack ? pack->order : std::numeric_limits<size_t>::max(), at->offset};
}

// Whether a version and the local record under the same vector disagree:
// one is a deletion and the other is not, or their contents differ.
bool differs(const FileVersion& v, const Record& local) {
  if (v.deleted != local.deleted) return true;
  return !v.deleted && !v.hash.empty() && util::parse_hash(v.hash) != local.hash;
}

std::string checkout_text(const std::optional<std::string>& branch,
                          const std::optional<std::string>& head) {
  if (branch) return *branch;
  return fmt::format("a detached HEAD ({})", head ? head->substr(0, kShortHead) : "");
}

}  // namespace

void Engine::apply_inbox() {
  if (!vault || !inbox_due) return;
  if (std::max<int64_t>(now_ms(), 0) < *inbox_due) return;

  auto recount = [&] {
    auto due = state.inbox_next_due();
    inbox_due = due ? *due : std::optional<int64_t>(0);
    inbox_len = state.inbox_len().value_or(0);
  };

  auto rows = state.inbox_ready(std::max<int64_t>(now_ms(), 0), kApplyLimit);
  if (!rows) {
    report(Activity::Error{"", rows.error().message()});
    return;
  }
  if (rows->empty()) {
    recount();
    pack_cache.clear();
    return;
  }

  // A version may rely on a chunk that only an index segment not read yet
  // names: another device's pack it shares content with, or this device's
  // own pack stored before its writer said so. New segments are looked for
  // once before a chunk counts as missing; while they cannot be read, such
  // versions wait.
  auto unplaced = [&](const FileVersion& v) {
    return !v.deleted && std::ranges::any_of(
                             v.chunks, [&](const ChunkId& id) { return !chunk_map.contains(id); });
  };
  bool index_read = true;
  if (std::ranges::any_of(*rows, [&](const Incoming& r) { return unplaced(r.version); })) {
    index_read = read_new_index() == IndexRead::Whole;
  }

  // Live versions in the order their chunks lie in the vault, then the
  // deletions; each kind otherwise in queue order.
  auto first_deletion = std::stable_partition(rows->begin(), rows->end(),
                                              [](const Incoming& r) { return !r.version.deleted; });
  const auto live_count = static_cast<size_t>(first_deletion - rows->begin());
  {
    // Each key is looked up once; ties keep queue order.
    std::vector<std::pair<std::tuple<bool, size_t, uint64_t>, size_t>> keys;
    keys.reserve(live_count);
    for (size_t i = 0; i < live_count; ++i)
      keys.emplace_back(download_key((*rows)[i].version, chunk_map), i);
    std::ranges::sort(keys);
    std::vector<Incoming> sorted;
    sorted.reserve(rows->size());
    for (const auto& key : keys)
      sorted.push_back(std::move((*rows)[key.second]));
    std::move(first_deletion, rows->end(), std::back_inserter(sorted));
    *rows = std::move(sorted);
  }
  std::vector<FileVersion> live;
  live.reserve(live_count);
  for (size_t i = 0; i < live_count; ++i)
    live.push_back((*rows)[i].version);

  auto folder = platform::Folder::open(root, false);
  if (!folder) {
    report(Activity::Error{"", folder.error().to_string()});
    return;
  }
  store::Fetcher fetcher(*vault, chunk_map, live, std::move(pack_cache));
  pack_cache = {};
  Writeout out(std::move(*folder), fetcher, swept);

  const Instant started = now();
  FolderVerdicts folders_seen;
  begin_pass_transaction(out);
  git_states.clear();
  for (const Incoming& row : *rows) {
    const FileVersion& v = row.version;
    // Files written in the same pass take their names before the path is
    // looked at again, and before any deletion removes a folder.
    if (out.pending_paths.contains(v.path) ||
        (v.deleted && (!out.pending.empty() || out.publishing))) {
      flush_batch(out);
      finish_publishing(out);
    } else if (out.batch_full()) {
      flush_batch(out);
    }

    ApplyResult outcome = [&]() -> ApplyResult {
      if (auto reason = sync::unsyncable_here(v.path)) {
        report(Activity::Skipped{v.path, std::string(*reason)});
        return done();
      }
      if (excluded_here(v.path, folders_seen)) {
        report(Activity::Skipped{v.path, std::string(kExcluded)});
        return done();
      }
      if (settler.is_hot(project_of(v.path))) return retry(kProjectBusy);

      auto local = state.get(v.path);
      if (!local) return std::unexpected(local.error().message());
      store::vv::Order order =
          store::vv::compare(v.vv, *local ? (*local)->origin.vv : VersionVector{});
      // Two devices that resolved the same concurrent versions each in its
      // own way can end with one vector and two contents; the pair is then
      // decided as concurrent versions are, the same way on both.
      if (order == store::vv::Order::equal && *local && differs(v, **local)) {
        order = store::vv::Order::concurrent;
      }
      if (order == store::vv::Order::equal || order == store::vv::Order::behind) return done();

      if constexpr (platform::paths_ignore_case) {
        if (v.deleted && *local && !(*local)->deleted) {
          auto stored = state.stored_path(v.path);
          if (!stored) return std::unexpected(stored.error().message());
          // The file was renamed here to another spelling: it stays.
          if (*stored && **stored != v.path) return done();
        }
      }
      if (auto held = git_hold(v)) return Applied{std::move(*held)};
      if (!index_read && unplaced(v)) return retry(kNotIndexed);

      ApplyResult applied = apply_newer(v, *local, order, out);
      if (applied && applied->is<Applied::Done>()) collapse(v.path, v.vv);
      return applied;
    }();

    if (outcome && outcome->is<Applied::Staged>()) {
      out.pending.back().row = row.id;
      out.pending.back().attempts = row.attempts;
    } else {
      settle_row(row.id, row.attempts, v.path, outcome);
    }
    if (since(now(), started) > kApplyBudget) break;
  }
  flush_batch(out);
  finish_publishing(out);
  if (out.in_transaction) reported_ok(state.commit(), "applying");

  pack_cache = std::move(fetcher).into_cache();
  recount();
}

bool Engine::excluded_here(std::string_view path, FolderVerdicts& seen) {
  const std::string_view parent = parent_rel(path);
  if (auto it = seen.find(parent); it != seen.end()) return it->second;
  // The nearest folder that exists decides; the root is never excluded.
  bool excluded = false;
  bool parent_exists = false;
  for (std::filesystem::path dir = abs(path).parent_path(); !within(dir, root);
       dir = dir.parent_path()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) continue;
    parent_exists = dir == abs(parent);
    auto cls = classifier.classify(dir);
    excluded = cls && std::holds_alternative<devfilter::Class::Excluded>(cls->value);
    break;
  }
  // A folder that exists keeps its verdict for the pass: the rules are
  // looked at again only after it.
  if (parent_exists) seen.emplace(parent, excluded);
  return excluded;
}

void Engine::settle_row(int64_t row, uint32_t attempts, const std::string& path,
                        const ApplyResult& outcome) {
  const int64_t at = std::max<int64_t>(now_ms(), 0);
  DbResult<void> r;
  if (!outcome) {
    report(Activity::Error{path, outcome.error()});
    r = state.inbox_retry(row, at + retry_delay(attempts));
  } else if (const auto* again = std::get_if<Applied::Retry>(&outcome->value)) {
    report(Activity::Deferred{path, again->reason});
    r = state.inbox_retry(row, at + retry_delay(attempts));
  } else if (const auto* held = std::get_if<Applied::Held>(&outcome->value)) {
    auto it = held_reported.find(held->repo);
    if (it == held_reported.end() || it->second != held->reason) {
      report(Activity::Held{held->repo, held->reason});
      held_reported.insert_or_assign(held->repo, held->reason);
    }
    r = state.inbox_hold(row, at + static_cast<int64_t>(held->retry_ms), held->reason);
  } else if (outcome->is<Applied::LocalFirst>()) {
    r = state.inbox_hold(row, at + kLocalFirstWait, kLocalFirst);
  } else {
    r = state.inbox_done(row);
  }
  if (!r) report(Activity::Error{path, r.error().message()});
}

std::optional<Applied::Held> Engine::git_hold(const FileVersion& version) {
  if (!version.git) return std::nullopt;
  const GitTag& tag = *version.git;
  std::optional<std::string> repo = repo_of(version.path);
  if (!repo) return std::nullopt;
  const std::string device = name_of(version.author);
  if (*repo != tag.repo) {
    return Applied::Held{*repo, fmt::format("it is in another repository here than on {}", device),
                         kGitHoldWait};
  }
  std::optional<git::GitState> here = git_state(*repo);
  if (!here) return Applied::Held{*repo, std::string(kUnreadableGit), kGitHoldWait};
  if (here->busy) return Applied::Held{*repo, *here->busy, kGitBusyWait};
  const bool agree = here->branch ? tag.branch == here->branch
                                  : !tag.branch && here->head && tag.head == *here->head;
  if (agree) return std::nullopt;
  return Applied::Held{
      *repo,
      fmt::format("{} is checked out here, {} on {}", checkout_text(here->branch, here->head),
                  checkout_text(tag.branch, tag.head), device),
      kGitHoldWait};
}

void Engine::collapse(std::string_view path, const VersionVector& incoming) {
  auto stored = state.get(path);
  if (!stored || !*stored) return;
  const Record& row = **stored;
  if (row.origin.vv == incoming || !writer) return;
  if (auto r = state.clear_uploaded(path); !r) {
    report(Activity::Error{std::string(path), r.error().message()});
    return;
  }
  if (row.deleted) {
    writer->remove(path, row.origin.vv, row.origin.at_ms);
  } else {
    settler.found(path, project_of(path), now());
  }
}

}  // namespace fernhold::engine
