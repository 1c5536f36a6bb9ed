#pragma once

// Real git repositories for tests: a fixed identity and no machine-wide
// configuration, and small helpers that run git through the shell.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace fernhold::engine::testing {

// Repositories made here must not depend on the machine's git configuration.
inline const bool kGitEnvironment = [] {
  setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  setenv("GIT_AUTHOR_NAME", "Test", 1);
  setenv("GIT_AUTHOR_EMAIL", "test@example.com", 1);
  setenv("GIT_COMMITTER_NAME", "Test", 1);
  setenv("GIT_COMMITTER_EMAIL", "test@example.com", 1);
  return true;
}();

// Runs the real git in `dir` through the shell; fails the test when it fails.
inline std::string sh_git(const std::filesystem::path& dir, const std::string& args) {
  auto r = fernhold::testing::run("cd '" + dir.string() + "' && git " + args + " 2>/dev/null");
  EXPECT_EQ(r.status, 0) << "git " << args;
  while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == '\r')) {
    r.output.pop_back();
  }
  return r.output;
}

inline std::filesystem::path new_repo(const fernhold::testing::TempDir& tmp,
                                      const std::string& name = "repo") {
  std::filesystem::path dir = tmp / name;
  std::filesystem::create_directories(dir);
  sh_git(dir, "init -q -b main");
  return dir;
}

inline std::string commit_all(const std::filesystem::path& dir, const std::string& message) {
  sh_git(dir, "add -A");
  sh_git(dir, "commit -q --allow-empty -m '" + message + "'");
  return sh_git(dir, "rev-parse HEAD");
}

}  // namespace fernhold::engine::testing
