/*
 * Walks a synced folder depth first and hands its events to a callback. Each directory's Level
 * holds its entries and the rules its subdirectories inherit, so a walk that starts below the root
 * first needs the parent's state to supply those rules. An entry is judged by `decide`; a
 * directory that passes is then opened and judged again by its listing. The size count at the end
 * stands apart: it uses no rules and sends no events.
 */
#include "devfilter/walk.h"

#include <optional>
#include <string>
#include <vector>

#include "devfilter/decide.h"
#include "platform/files.h"

namespace fernhold::devfilter {

namespace fs = std::filesystem;

void Classifier::walk(const fs::path& dir, const WalkCallback& callback) {
  const Rules* inherited = nullptr;
  Rules none;
  // Declared outside the branch because `inherited` points into rules reached through it, and
  // Level::open still reads them below.
  std::optional<Result<DirState>> parent;
  if (dir == root_) {
    inherited = &none;
  } else {
    // "/" has no relative part and is its own parent: `parent` stays empty and the walk ends
    // below.
    if (dir.has_relative_path()) parent = state(dir.parent_path());
    auto own = state(dir);
    auto included = [](const std::optional<Result<DirState>>& s) {
      return s && *s && std::holds_alternative<DirState::Included>((*s)->value);
    };
    // An error is reported only when the directory's own state failed. Otherwise a directory or
    // parent that is not included ends the walk without an event.
    if (!included(parent) || !included(own)) {
      if (!own) callback(Event{Event::Error{dir.native(), own.error()}});
      return;
    }
    inherited = &std::get<DirState::Included>((**parent).value).context->rules;
  }
  auto level = Level::open(dir, *inherited, dir == root_);
  if (!level) {
    callback(Event{Event::Error{dir.native(), level.error()}});
    return;
  }
  walk_level(dir, *level, callback);
}

void walk(const fs::path& root, const WalkCallback& callback) {
  Classifier classifier(root);
  classifier.walk(classifier.root(), callback);
}

namespace {

// `path` holds the listed directory's path; each entry's path is built after
// it in the same buffer, which holds the directory's path again on return.
// Entries thus cost no path object of their own, and directories one.
void walk_into(std::string& path, const Level& level, const WalkCallback& callback) {
  const size_t dir_len = path.size();
  // "/" already ends in a slash, so its entry "b" becomes "/b", not "//b".
  const bool separate = dir_len > 0 && path.back() != '/';
  for (const Entry& entry : level.entries) {
    path.resize(dir_len);
    if (separate) path += '/';
    path += entry.name;
    Decision d = decide(path, entry, level.rules);
    if (auto* skip = d.skip()) {
      callback(
          Event{Event::Skipped{skip->reason, path, entry.is_dir ? 0 : entry.size, entry.is_dir}});
      continue;
    }
    if (!entry.is_dir) {
      callback(Event{Event::File{path, entry.size, entry.mtime}});
      continue;
    }
    const fs::path dir(path);
    auto sub = Level::open(dir, level.rules, false);
    if (!sub) {
      callback(Event{Event::Error{path, sub.error()}});
      continue;
    }
    // The signature is sought in the directory's own listing, hence the check after opening. A
    // whitelisted directory is entered despite it.
    if (auto sig = sub->signature(dir); sig && !d.keep()->whitelisted) {
      callback(Event{Event::Skipped{*sig, path, 0, true}});
      continue;
    }
    walk_into(path, *sub, callback);
  }
  path.resize(dir_len);
}

}  // namespace

void walk_level(const fs::path& dir, const Level& level, const WalkCallback& callback) {
  std::string path = dir.native();
  walk_into(path, level, callback);
}

DirSize dir_size(const fs::path& path) {
  DirSize total;
  std::vector<fs::path> stack{path};
  for (bool top = true; !stack.empty(); top = false) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    // Only the given path may be a link. A subdirectory replaced by a link after it was listed is
    // not followed.
    auto reader =
        platform::DirReader::open(dir, top ? platform::Links::follow : platform::Links::no_follow);
    if (!reader) continue;
    while (true) {
      auto de = reader->next();
      if (!de || !*de) break;
      const char* name = (*de)->name;
      std::optional<platform::FileType> type = (*de)->type;
      std::optional<platform::FileStatus> st;
      if (!type) {
        auto asked = platform::status_at(reader->folder(), name);
        if (!asked) continue;
        st = *asked;
        type = st->type;
      }
      if (*type == platform::FileType::directory) {
        stack.push_back(dir / name);
      } else if (*type == platform::FileType::regular) {
        if (!st) {
          auto asked = platform::status_at(reader->folder(), name);
          if (asked) st = *asked;
        }
        // A file whose status cannot be read still counts as one file, with 0 bytes.
        total.bytes += st ? st->size : 0;
        total.files += 1;
      }
    }
  }
  return total;
}

}  // namespace fernhold::devfilter
