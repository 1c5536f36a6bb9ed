// Housekeeping of each pass: condemned packs, git heads, and the notes of the
// maintenance thread.

#include <fmt/format.h>

#include "engine/engine.h"
#include "engine/paths.h"

namespace fernhold::engine {
namespace {

// Work trees git touched are looked at this often...
constexpr std::chrono::seconds kGitCheckEvery{2};
// ...and all of them this often.
constexpr std::chrono::seconds kFullGitCheckEvery{60};

std::chrono::seconds whole_seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d);
}

bool same_head(const RepoHead& a, const std::optional<std::string>& branch,
               const std::string& head) {
  return a.branch == branch && a.head == head;
}

}  // namespace

void Engine::maintain() {
  if (vault && writer) {
    const Instant at = now();
    if (!last_cleanup_check ||
        since(at, *last_cleanup_check) >= maintenance_block.cleanup_check_every) {
      last_cleanup_check = at;
      if (auto names = vault->condemned()) {
        writer->cleanup_listed(*names, at);
      } else {
        report(Activity::Error{"", fmt::format("checking cleanup: {}", names.error().to_string())});
      }
      // Listings further apart than the writer's window may have missed a
      // pack that came and went.
      if (writer->needs_fresh_index()) read_index_afresh();
    }
  }
  check_repos();
  take_notes();
}

void Engine::check_repos() {
  const Instant at = now();
  if (last_git_check && whole_seconds(since(at, *last_git_check)) < kGitCheckEvery) return;
  last_git_check = at;

  const bool full =
      !last_full_git_check || whole_seconds(since(at, *last_full_git_check)) >= kFullGitCheckEvery;
  std::vector<std::string> repos;
  if (full) {
    last_full_git_check = at;
    git_touched.clear();
    repos.assign(project_roots.begin(), project_roots.end());
  } else {
    for (const std::string& repo : std::exchange(git_touched, {}))
      if (project_roots.contains(repo)) repos.push_back(repo);
  }
  if (repos.empty()) return;

  auto recorded = state.repos_here();
  if (!recorded) return;
  git_states.clear();
  for (const std::string& repo : repos) {
    std::optional<git::GitState> git = git_state(repo);
    if (!git || !git->head) continue;
    auto it = recorded->find(repo);
    const bool moved =
        it == recorded->end() || it->second.branch != git->branch || it->second.head != *git->head;
    if (!moved || !writer) continue;
    // The head is recorded once the vault has it (see `record_uploads`);
    // one that never gets there is announced again at a later check, as
    // git's state still differs from the record.
    if (auto sent = heads_in_flight.find(repo);
        sent != heads_in_flight.end() && same_head(sent->second, git->branch, *git->head)) {
      continue;
    }
    RepoHead head{repo, git->branch, *git->head, now_ms()};
    writer->announce(head);
    heads_in_flight.insert_or_assign(repo, std::move(head));
    reported_ok(state.inbox_wake_under(repo), "waking held versions", repo);
    inbox_due = 0;
    held_reported.erase(repo);
  }
  if (full) {
    for (const auto& [repo, head] : *recorded)
      if (!project_roots.contains(repo)) {
        reported_ok(state.forget_repo_here(repo), "forgetting a work tree", repo);
      }
  }
}

void Engine::head_settled(const RepoHead& head, bool stored) {
  auto it = heads_in_flight.find(head.repo);
  const bool latest = it != heads_in_flight.end() && same_head(it->second, head.branch, head.head);
  if (latest) heads_in_flight.erase(it);
  // A later head in flight is recorded when it is stored in turn.
  if (!stored) return;
  reported_ok(state.set_repo_here(head.repo, head.branch, head.head),
              "recording a work tree's head", head.repo);
}

std::optional<git::GitState> Engine::git_state(std::string_view repo) {
  if (auto it = git_states.find(repo); it != git_states.end()) return it->second;
  std::optional<git::GitState> read = git::read_state(abs(repo));
  git_states.emplace(std::string(repo), read);
  return read;
}

std::optional<std::string> Engine::repo_of(std::string_view path) const {
  for (std::string_view dir = parent_rel(path); !dir.empty(); dir = parent_rel(dir)) {
    if (project_roots.contains(dir)) return std::string(dir);
  }
  if (project_roots.contains(std::string_view())) return std::string();
  return std::nullopt;
}

void Engine::take_notes() {
  if (!maintenance) return;
  for (maintain::Note& note : maintenance->notes().drain()) {
    if (auto* activity = std::get_if<Activity>(&note.value)) {
      report(std::move(*activity));
    } else if (writer) {
      repacks.push_back(std::move(std::get<maintain::Note::Repack>(note.value).chunks));
    }
  }
  add_repacks();
}

void Engine::add_repacks() {
  if (!writer) {
    repacks.clear();
    repack_next = 0;
    return;
  }
  while (!repacks.empty()) {
    store::gc::Rescued& chunks = repacks.front();
    bool added = true;
    for (; repack_next < chunks.size(); ++repack_next) {
      // A full pack would wait for room in the queue: a later pass goes on.
      if (writer->queue_full()) return;
      auto& [id, sealed] = chunks[repack_next];
      if (auto r = writer->add_sealed(id, sealed); !r) {
        report(Activity::Error{"", fmt::format("repacking: {}", r.error().to_string())});
        added = false;
        break;
      }
      util::Bytes().swap(sealed);
    }
    // With the queue full the chunks go with the pass's regular commit once
    // it has room.
    if (added && !writer->queue_full()) {
      if (auto r = writer->commit(); !r) {
        report(Activity::Error{"", fmt::format("repacking: {}", r.error().to_string())});
      }
    }
    repacks.pop_front();
    repack_next = 0;
  }
}

}  // namespace fernhold::engine
