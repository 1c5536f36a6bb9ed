// Deciding whether a work tree can follow another computer's commit, and
// moving its branch when it can. git may only write files that the engine
// does not carry, and only where their content here is unchanged since this
// computer's commit; carried files must already agree with what the engine
// recorded, so that the engine brings the other computer's versions itself.

#include <fmt/format.h>

#include "devfilter/decide.h"
#include "engine/git/follow.h"
#include "gentle/read.h"
#include "platform/beneath.h"
#include "platform/files.h"
#include "util/utf8.h"

namespace fernhold::engine::maintain {
namespace {

namespace fs = std::filesystem;
using devfilter::Class;

Standing git_held(const util::Error& e) {
  return Standing::Held{fmt::format("git: {}", e.to_string())};
}

// Status following links; none when the path does not exist (or cannot be
// read, which the callers treat alike).
std::optional<platform::FileStatus> stat_of(const fs::path& p) {
  auto st = platform::status(p);
  if (!st) return std::nullopt;
  return *st;
}

// Removes a working file that the other commit deleted, but only while its
// content is still the old blob and it is a plain file reached without a
// symbolic link (as git never goes through one), then the directories it
// leaves empty, up to the work tree.
void remove_unchanged(const fs::path& work_tree, const std::string& path,
                      const std::string& old_id) {
  const fs::path rel(path);
  auto tree = platform::Folder::open(work_tree, false);
  if (!tree) return;
  auto dir = tree->folder(rel.parent_path().native(), false);
  if (!dir) return;
  const std::string name = rel.filename().native();
  auto entry = dir->stat(name);
  if (!entry || entry->type != platform::Entry::Type::File) return;
  fs::path file = work_tree / path;
  gentle::BytesSink content;
  auto read = gentle::read(file, content);
  if (!read || !read->is<gentle::Outcome::Complete>() || !git::same_blob(content.data, old_id)) {
    return;
  }
  if (!dir->remove(name, false)) return;
  for (fs::path d = rel.parent_path(); !d.empty(); d = d.parent_path()) {
    auto above = tree->folder(d.parent_path().native(), false);
    if (!above) break;
    auto removed = above->remove(d.filename().native(), true);
    if (!removed || !*removed) break;
  }
}

// Whether a path missing here, below the included directory `dir` that
// exists, syncs once it does: its missing folders and the file itself go by
// the rules in force in `dir`.
bool would_sync(devfilter::Classifier& classifier, const fs::path& dir, const fs::path& disk) {
  auto state = classifier.state(dir);
  if (!state) return false;
  const auto* included = std::get_if<devfilter::DirState::Included>(&state->value);
  if (!included) return false;
  const devfilter::Rules& rules = included->context->rules;
  fs::path at = dir;
  for (const fs::path& part : disk.lexically_relative(dir)) {
    at /= part;
    const auto type = at == disk ? platform::FileType::regular : platform::FileType::directory;
    const devfilter::Entry entry = devfilter::Entry::make(part.native(), type, nullptr);
    if (devfilter::decide(at.native(), entry, rules).skip()) return false;
  }
  return true;
}

}  // namespace

bool Follower::carried(devfilter::Classifier& classifier, const fs::path& disk) {
  auto c = classifier.classify(disk);
  if (!c) return false;
  if (std::holds_alternative<Class::File>(c->value)) return true;
  if (!std::holds_alternative<Class::Gone>(c->value)) return false;
  // Missing here: the nearest ancestor that is a directory decides, by its
  // rules for the names below it. What the engine would not sync is brought
  // by git.
  for (fs::path p = disk.parent_path(); p.native().size() >= root_.native().size();
       p = p.parent_path()) {
    auto up = classifier.classify(p);
    if (up && std::holds_alternative<Class::Dir>(up->value)) {
      return would_sync(classifier, p, disk);
    }
    if (up && std::holds_alternative<Class::Excluded>(up->value)) return false;
    if (p == root_ || p == p.parent_path()) break;
  }
  return true;
}

bool Follower::settled(State& state, const std::string& folder_path, const fs::path& disk) {
  auto queued = state.inbox_any(folder_path);
  if (!queued) trouble("reading the inbox", queued.error());
  if (queued.value_or(true)) return false;
  auto row = state.get(folder_path);
  if (!row) trouble("reading the files table", row.error());
  std::optional<Record> record = row ? std::move(*row) : std::nullopt;
  auto st = stat_of(disk);
  if (!st) return !record || record->deleted;
  return record && !record->deleted && record->size == st->size &&
         record->modified_ns == st->modified.ns();
}

Standing Follower::try_follow(std::string_view repo_path, const fs::path& work_tree,
                              const git::GitState& here, std::string_view there,
                              std::string_view device, State& state) {
  if (!here.branch || !here.head) return Standing::OtherBranch{};
  const std::string& branch = *here.branch;
  const std::string& head = *here.head;
  if (here.busy) return Standing::Waiting{*here.busy};

  // The other computer's id reaches git only once it is known to be one.
  if (!git::is_object_id(there)) {
    return Standing::Held{fmt::format("git: {} announced a commit id that is not one", device)};
  }
  std::string repo_key(repo_path);
  if (!git::has_commit(work_tree, there, git_)) {
    Instant now = clock_->steady();
    auto last = fetched_.find(repo_key);
    bool fetched = last == fetched_.end() || now - last->second >= fetch_every_;
    if (fetched) {
      fetched_.insert_or_assign(repo_key, now);
      if (auto r = git::fetch(work_tree, git_); !r) {
        trouble(fmt::format("fetching in {}", repo_path.empty() ? "." : repo_path), r.error());
      }
    }
    // Without a fetch nothing can have brought the commit.
    if (!fetched || !git::has_commit(work_tree, there, git_)) {
      return Standing::Held{
          fmt::format("{} is at {} on {}, which isn't here yet: push it there, and this computer "
                      "follows",
                      device, util::first_chars(there, 10), branch)};
    }
  }

  auto behind = git::is_ancestor(work_tree, there, head, git_);
  if (!behind) return git_held(behind.error());
  if (*behind) return Standing::Ahead{};
  auto forward = git::is_ancestor(work_tree, head, there, git_);
  if (!forward) return git_held(forward.error());
  if (!*forward) {
    return Standing::Held{fmt::format(
        "{} here and on {} have different commits: merge or rebase to bring them together", branch,
        device)};
  }
  auto staged = git::has_staged_changes(work_tree, git_);
  if (!staged) return git_held(staged.error());
  if (*staged) {
    return Standing::Held{fmt::format(
        "{} committed on {}, and changes are staged here: commit or unstage them, and this "
        "computer follows",
        device, branch)};
  }

  auto changes = git::changed(work_tree, head, there, git_);
  if (!changes) return git_held(changes.error());
  devfilter::Classifier classifier(root_);
  uint64_t syncing = 0;
  std::vector<const git::Changed*> git_only;
  for (const auto& change : *changes) {
    if (change.special) {
      return Standing::Held{fmt::format(
          "{}'s commit changes a submodule or symlink: update this repository with git", device)};
    }
    fs::path disk = work_tree / change.path;
    if (!carried(classifier, disk)) {
      git_only.push_back(&change);
      continue;
    }
    std::string folder_path =
        repo_path.empty() ? change.path : fmt::format("{}/{}", repo_path, change.path);
    if (!settled(state, folder_path, disk)) ++syncing;
  }
  if (syncing > 0) {
    return Standing::Waiting{
        fmt::format("{} files changed in {}'s commit are still syncing", syncing, device)};
  }

  // Blob ids of the git-only files present here, from one git run.
  std::vector<std::string> present;
  std::vector<size_t> present_at;
  for (size_t i = 0; i < git_only.size(); ++i) {
    if (stat_of(work_tree / git_only[i]->path)) {
      present_at.push_back(i);
      present.push_back(git_only[i]->path);
    }
  }
  auto ids = git::hash_files(work_tree, present, git_);
  if (!ids) return git_held(ids.error());
  std::vector<std::optional<std::string>> local(git_only.size());
  for (size_t k = 0; k < present_at.size() && k < ids->size(); ++k)
    local[present_at[k]] = (*ids)[k];

  std::vector<std::string> checkout;
  // Deleted by the other commit and unchanged here: no longer in the new
  // index, so git cannot check them out; they are removed after the move.
  std::vector<const git::Changed*> remove;
  for (size_t i = 0; i < git_only.size(); ++i) {
    const git::Changed& c = *git_only[i];
    const auto& mine = local[i];
    bool unchanged = mine && c.old_id && *mine == *c.old_id;
    if (mine && c.new_id && *mine == *c.new_id) continue;  // already as in theirs
    if (!mine && !c.new_id) continue;                      // absent on both sides
    if (mine ? unchanged : !c.old_id) {
      if (c.new_id) {
        checkout.push_back(c.path);
      } else {
        remove.push_back(&c);
      }
      continue;
    }
    return Standing::Held{fmt::format(
        "{} differs from both commits here, and Fernhold doesn't sync it: commit or discard it, "
        "and this computer follows",
        c.path)};
  }

  auto moved = git::move_branch(work_tree, branch, head, there,
                                fmt::format("Fernhold: follow {}", device), checkout, git_);
  if (!moved) return git_held(moved.error());
  for (const auto* c : remove)
    remove_unchanged(work_tree, c->path, *c->old_id);
  return Standing::Followed{};
}

}  // namespace fernhold::engine::maintain
