#pragma once

// Small helpers for building folder trees and collecting walk results.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "devfilter/walk.h"
#include "testing/temp_dir.h"

namespace fernhold::devfilter::test {

namespace fs = std::filesystem;

// Creates each path below `root`: a name ending in "/" is a directory, any
// other a file holding its name.
inline void make_tree(const fs::path& root, std::initializer_list<std::string_view> paths) {
  for (std::string_view p : paths) {
    if (p.ends_with('/'))
      fs::create_directories(root / p);
    else
      testing::write_file(root / p, p);
  }
}

// One line per event, paths relative to `root`:
// "file a/b.txt 11", "skip build/ output of the node project next to it",
// "error sub".
inline std::vector<std::string> walk_lines(Classifier& c, const fs::path& dir) {
  std::vector<std::string> out;
  auto rel = [&](const std::string& p) {
    return fs::path(p).lexically_relative(c.root()).string();
  };
  c.walk(dir, [&](const Event& e) {
    if (auto* f = std::get_if<Event::File>(&e.value)) {
      out.push_back("file " + rel(f->path) + " " + std::to_string(f->size));
    } else if (auto* s = std::get_if<Event::Skipped>(&e.value)) {
      out.push_back("skip " + rel(s->path) + (s->is_dir ? "/ " : " ") + s->reason.to_string());
    } else if (auto* x = std::get_if<Event::Error>(&e.value)) {
      out.push_back("error " + rel(x->path));
    }
  });
  return out;
}

inline std::vector<std::string> walk_lines(const fs::path& root) {
  Classifier c(root);
  return walk_lines(c, root);
}

}  // namespace fernhold::devfilter::test
