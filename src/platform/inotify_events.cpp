#include "platform/inotify_events.h"

#include <sys/inotify.h>

#include <algorithm>

namespace fernhold::platform::inotify {
namespace {

std::string without_trailing_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? dir + name : dir + "/" + name;
}

}  // namespace

uint32_t watch_mask() {
  return IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
         IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;
}

bool unnamed_file_name(std::string_view name) {
  return name.size() > 1 && name.front() == '#' &&
         std::ranges::all_of(name.substr(1), [](char c) { return c >= '0' && c <= '9'; });
}

Translator::Translator(std::string root) : root_(without_trailing_slash(std::move(root))) {}

void Translator::watched(int wd, const std::string& path) {
  if (auto old = dirs_.find(wd); old != dirs_.end()) {
    if (old->second == path) return;
    // The same directory seen under a new path: it was moved.
    auto it = by_path_.find(old->second);
    if (it != by_path_.end() && it->second == wd) by_path_.erase(it);
  }
  if (auto other = by_path_.find(path); other != by_path_.end() && other->second != wd) {
    // Another directory took this path; its watch is gone or going.
    dirs_.erase(other->second);
  }
  dirs_[wd] = path;
  by_path_[path] = wd;
  if (path == root_) root_wd_ = wd;
}

void Translator::forget(int wd) {
  auto it = dirs_.find(wd);
  if (it == dirs_.end()) return;
  auto p = by_path_.find(it->second);
  if (p != by_path_.end() && p->second == wd) by_path_.erase(p);
  dirs_.erase(it);
}

std::vector<int> Translator::under(const std::string& path) const {
  std::vector<int> out;
  if (path == "/") {
    for (const auto& [p, wd] : by_path_)
      out.push_back(wd);
    return out;
  }
  if (auto it = by_path_.find(path); it != by_path_.end()) out.push_back(it->second);
  // The paths below `path` sort between path + "/" and path + "0", as '0'
  // follows '/'.
  const std::string to = path + "0";
  for (auto it = by_path_.lower_bound(path + "/"); it != by_path_.end() && it->first < to; ++it)
    out.push_back(it->second);
  return out;
}

void Translator::rename(const std::string& from, const std::string& to) {
  for (int wd : under(from)) {
    std::string path = dirs_[wd];
    watched(wd, to + path.substr(from.size()));
  }
}

void Translator::flush(std::vector<Step>& out) {
  if (!moved_from_) return;
  MovedFrom m = std::move(*moved_from_);
  moved_from_.reset();
  // Moved out of the tree: its watches would report under the old path.
  if (m.is_dir) out.push_back(Step::unwatch(m.path));
  out.push_back(Step::send(Change::gone(std::move(m.path))));
}

void Translator::feed(const Event& e, std::vector<Step>& out) {
  if (e.mask & IN_Q_OVERFLOW) {
    flush(out);
    // Directories made while events were lost have no watch yet.
    out.push_back(Step::watch_tree(root_));
    out.push_back(Step::send(Change::rescan()));
    return;
  }
  auto dir = dirs_.find(e.wd);
  if (dir == dirs_.end()) return;  // a watch already dropped
  const bool is_root = e.wd == root_wd_;

  if (e.mask & IN_IGNORED) {
    flush(out);
    forget(e.wd);
    if (is_root) out.push_back(Step::close());
    return;
  }
  if (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
    // Other directories' ends are reported by their parents.
    if (is_root) {
      flush(out);
      out.push_back(Step::close());
    }
    return;
  }

  const bool is_dir = e.mask & IN_ISDIR;
  if (e.name.empty()) {
    flush(out);
    if (e.mask & (IN_ATTRIB | IN_MODIFY)) out.push_back(Step::send(Change::modified(dir->second)));
    return;
  }
  std::string path = join(dir->second, e.name);

  if (e.mask & IN_MOVED_TO) {
    if (moved_from_ && moved_from_->cookie == e.cookie && e.cookie != 0) {
      MovedFrom m = std::move(*moved_from_);
      moved_from_.reset();
      // Both sides are in the tree: the watches moved along with the
      // directory and only their paths change. The directory is walked
      // again, so that those below it that have no watch are known by
      // their new paths.
      if (m.is_dir) {
        rename(m.path, path);
        out.push_back(Step::watch_tree(path));
      }
      out.push_back(Step::send(Change::gone(std::move(m.path))));
      out.push_back(Step::send(Change::appeared(std::move(path))));
      return;
    }
    flush(out);
    if (is_dir) out.push_back(Step::watch_tree(path));
    out.push_back(Step::send(Change::appeared(std::move(path))));
    return;
  }

  flush(out);
  if (e.mask & IN_MOVED_FROM) {
    moved_from_ = MovedFrom{e.cookie, std::move(path), is_dir};
  } else if (e.mask & IN_CREATE) {
    // The watch comes first, so that nothing made inside is missed; what was
    // made before it existed, the receiver's look at the directory finds.
    if (is_dir) out.push_back(Step::watch_tree(path));
    out.push_back(Step::send(Change::appeared(std::move(path))));
  } else if (e.mask & IN_DELETE) {
    out.push_back(Step::send(Change::gone(std::move(path))));
  } else if (e.mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE)) {
    Change change = Change::modified(std::move(path));
    out.push_back(unnamed_file_name(e.name) ? Step::send_if_present(std::move(change))
                                            : Step::send(std::move(change)));
  }
}

}  // namespace fernhold::platform::inotify
