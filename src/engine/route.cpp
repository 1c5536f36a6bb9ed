// The folder scan and the routing of watched changes: how the engine learns
// which files may differ from what the state database holds. Everything ends
// in the settler; capture later decides what each path really is.

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "devfilter/presets.h"
#include "devfilter/walk.h"
#include "engine/engine.h"
#include "engine/paths.h"
#include "platform/beneath.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace fernhold::engine {
namespace {

// A local change after this long without activity makes the next pass poll
// the other devices at once.
constexpr std::chrono::seconds kIdleForPoll{120};
// How long the apply step's writes are known at least; the watcher reports
// them well within this.
constexpr std::chrono::seconds kWrittenKept{2};

bool is_git_entry(std::string_view name) {
  if (name.size() != 4) return false;
  constexpr std::string_view git = ".git";
  for (size_t i = 0; i < 4; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != git[i]) return false;
  }
  return true;
}

// The repository whose git database holds the relative path, if it lies in
// one: "" for the folder root's.
std::optional<std::string> git_database_of(std::string_view rel) {
  if (rel.starts_with(".git/")) return std::string();
  size_t at = rel.find("/.git/");
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(rel.substr(0, at));
}

}  // namespace

void Engine::scan(const std::filesystem::path& dir, bool as_changes) {
  const Instant start = now();
  std::optional<std::string> dir_rel = rel(dir);
  if (!dir_rel) return;
  auto cls = classifier.classify(dir);
  if (!cls || !std::holds_alternative<devfilter::Class::Dir>(cls->value)) return;

  auto live = state.live_rows_under(*dir_rel);
  if (!live) {
    report(Activity::Error{*dir_rel, live.error().message()});
    return;
  }
  std::vector<bool> met(live->size());

  uint64_t files = 0;
  std::vector<std::string> differ;
  std::vector<std::string> roots;
  std::vector<std::pair<std::string, std::string>> errors;
  std::set<std::string> leftovers;
  classifier.walk(dir, [&](const devfilter::Event& event) {
    if (auto* f = std::get_if<devfilter::Event::File>(&event.value)) {
      ++files;
      std::string path = rel_of(root, f->path);
      auto at = live->find(path);
      const bool same = at && live->stamp(*at).size == f->size &&
                        live->stamp(*at).modified_ns == to_ns(f->mtime.sec, f->mtime.nsec);
      if (at) met[*at] = true;
      if (!same) differ.push_back(std::move(path));
    } else if (auto* s = std::get_if<devfilter::Event::Skipped>(&event.value)) {
      // The directory holding git's own database is a project root.
      const std::filesystem::path skipped(s->path);
      if (s->reason.kind() == devfilter::Reason::Kind::GitDir) {
        roots.push_back(rel_of(root, skipped.parent_path()));
      } else if (!s->is_dir && platform::is_temp_name(skipped.filename().native())) {
        leftovers.insert(rel_of(root, skipped.parent_path()));
      }
    } else if (auto* e = std::get_if<devfilter::Event::Error>(&event.value)) {
      errors.emplace_back(rel_of(root, e->path), e->error.to_string());
    }
  });

  std::erase_if(project_roots, [&](const std::string& r) { return within_rel(*dir_rel, r); });
  project_roots.insert(roots.begin(), roots.end());

  // Stored as live but not met as a file that syncs: deleted, excluded now,
  // become a directory, or inside a directory that could not be listed.
  for (size_t i = 0; i < met.size(); ++i)
    if (!met[i]) differ.emplace_back(live->path(i));
  for (const std::string& path : differ) {
    if (as_changes) {
      changed(path, start);
    } else {
      settler.found(path, project_of(path), start);
    }
  }
  for (auto& [path, message] : errors)
    report(Activity::Error{std::move(path), std::move(message)});
  sweep(leftovers);
  report(Activity::Scanned{dir_rel->empty() ? "(root)" : *dir_rel, now() - start, files,
                           differ.size()});
}

void Engine::sweep(const std::set<std::string>& folders) {
  std::optional<platform::Folder> top;
  for (const std::string& rel : folders) {
    if (!swept.emplace(rel).second) continue;
    if (!top) {
      auto opened = platform::Folder::open(root, false);
      if (!opened) return;
      top.emplace(std::move(*opened));
    }
    // A sweep that fails leaves leftovers: they cost space, nothing else.
    if (rel.empty()) {
      (void)top->remove_stale_temporaries();
    } else if (auto dir = top->folder(rel, false)) {
      (void)dir->remove_stale_temporaries();
    }
  }
}

void Engine::run_rescans() {
  auto taken = std::exchange(rescans, {});
  // In path order a directory comes right before its contents, which its
  // own scan covers.
  std::optional<std::filesystem::path> last;
  for (const auto& dir : taken) {
    if (last && within(*last, dir)) continue;
    scan(dir, true);
    last = dir;
  }
}

void Engine::on_change(Change change) {
  const Instant at = now();
  if (change.kind == Change::Kind::Rescan) {
    classifier = devfilter::Classifier(root);
    rescans.insert(root);
    return;
  }
  std::optional<std::string> path = rel(change.path);
  if (!path) return;

  // A change in git's database marks its work tree; the filter excludes the
  // path itself below.
  if (auto repo = git_database_of(*path); repo && project_roots.contains(*repo)) {
    git_touched.insert(*repo);
  }
  classifier.invalidate(change.path);

  const std::string_view name = name_rel(*path);
  if (devfilter::shapes_rules(name)) {
    rescans.insert(abs(parent_rel(*path)));
    if (is_git_entry(name)) {
      std::error_code ec;
      const std::string holder(parent_rel(*path));
      if (std::filesystem::exists(change.path, ec)) {
        project_roots.insert(holder);
      } else {
        project_roots.erase(holder);
      }
    }
  }

  if (written_here(*path, change.path)) return;

  auto cls = classifier.classify(change.path);
  if (!cls) {
    report(Activity::Error{*path, cls.error().to_string()});
    return;
  }
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, devfilter::Class::File>) {
          if (!in_sync(*path, c.size, to_ns(c.mtime.sec, c.mtime.nsec))) {
            changed(*path, at);
          } else if constexpr (platform::paths_ignore_case) {
            // Stored under another letter case: renamed in case only.
            auto stored = state.stored_path(*path);
            if (stored && *stored && **stored != *path) changed(*path, at);
          }
        } else if constexpr (std::is_same_v<C, devfilter::Class::Dir>) {
          if (change.kind == Change::Kind::Appeared) rescans.insert(change.path);
        } else if constexpr (std::is_same_v<C, devfilter::Class::Excluded>) {
          // Excluded in its own right; inside an excluded directory there is
          // nothing of ours.
          if (within(c.at, change.path) && within(change.path, c.at)) changed_under(*path, at);
        } else {
          changed_under(*path, at);
        }
      },
      cls->value);
}

void Engine::changed(std::string_view path, Instant at) {
  if (since(at, last_activity) >= kIdleForPoll) last_poll.reset();
  last_activity = at;
  std::string project = project_of(path);
  if (settler.changed(path, project, at)) report(Activity::Hot{std::move(project)});
}

void Engine::changed_under(std::string_view path, Instant at) {
  auto live = state.live_under(path);
  if (!live) {
    report(Activity::Error{std::string(path), live.error().message()});
    return;
  }
  for (const auto& [p, stamp] : *live)
    changed(p, at);
}

std::string Engine::project_of(std::string_view path) const {
  if (auto repo = repo_of(path)) return std::move(*repo);
  size_t slash = path.find('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

bool Engine::written_here(std::string_view path, const std::filesystem::path& at) {
  for (auto& lately : lately_written) {
    auto it = lately.find(path);
    if (it == lately.end()) continue;
    const Written& written = it->second;
    // The two maps hold a write for two turns at most, in a busy folder.
    if (since(now(), written.at) < 2 * kWrittenKept) {
      auto disk = platform::status(at, platform::Links::no_follow);
      if (disk && disk->is_regular() && disk->size == written.size &&
          disk->modified.ns() == written.modified_ns) {
        return true;
      }
    }
    // Changed since, or written long ago: the file's reports are routed
    // from now on, also once it is put back as it was.
    for (auto& map : lately_written)
      map.erase(std::string(path));
    return false;
  }
  return false;
}

void Engine::remember_written(const std::string& path, uint64_t size, int64_t modified_ns) {
  const Instant at = now();
  if (!lately_turned || since(at, *lately_turned) >= kWrittenKept) {
    lately_written[1] = std::exchange(lately_written[0], {});
    lately_turned = at;
  }
  lately_written[0].insert_or_assign(path, Written{size, modified_ns, at});
}

bool Engine::in_sync(std::string_view path, uint64_t size, int64_t modified_ns) {
  auto row = state.get(path);
  if (!row || !*row || (*row)->deleted) return false;
  const Record& r = **row;
  if (writer && !uploaded(path, r)) return false;
  return r.size == size && r.modified_ns == modified_ns;
}

}  // namespace fernhold::engine
