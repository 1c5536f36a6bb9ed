#pragma once

// A temporary data home for one test: FERNHOLD_HOME points into a fresh
// folder, so the settings file and the logs folder lie there.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "testing/temp_dir.h"

namespace fernhold::app::testing {

class AppHome {
 public:
  AppHome() {
    if (const char* v = std::getenv("FERNHOLD_HOME")) before_ = v;
    ::setenv("FERNHOLD_HOME", home().c_str(), 1);
  }
  ~AppHome() {
    if (before_) {
      ::setenv("FERNHOLD_HOME", before_->c_str(), 1);
    } else {
      ::unsetenv("FERNHOLD_HOME");
    }
  }
  AppHome(const AppHome&) = delete;
  AppHome& operator=(const AppHome&) = delete;

  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path logs() const { return home() / "logs"; }
  const fernhold::testing::TempDir& temp() const { return dir_; }

 private:
  fernhold::testing::TempDir dir_;
  std::optional<std::string> before_;
};

}  // namespace fernhold::app::testing
