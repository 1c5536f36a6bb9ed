// The git work trees inside the folder: which one holds a path, and the
// state of each, read from git's own files.

#include "engine/engine.h"
#include "engine/paths.h"

namespace fernhold::engine {

std::optional<git::GitState> Engine::git_state(const std::string& repo) {
  if (auto it = git_states.find(repo); it != git_states.end()) return it->second;
  std::optional<git::GitState> read = git::read_state(abs(repo));
  git_states.emplace(repo, read);
  return read;
}

std::optional<std::string> Engine::repo_of(std::string_view path) const {
  // The path's own directories, innermost first; never the path itself.
  for (std::string_view dir = parent_rel(path); !dir.empty(); dir = parent_rel(dir)) {
    if (project_roots.contains(dir)) return std::string(dir);
  }
  if (project_roots.contains(std::string_view())) return std::string();
  return std::nullopt;
}

}  // namespace fernhold::engine
