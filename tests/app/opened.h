#pragma once

// Records what the desktop is asked to open instead of opening it, for the
// life of one test.

#include <string>
#include <vector>

#include "platform/desktop.h"

namespace fernhold::app::testing {

class Opened {
 public:
  Opened() { before_ = platform::set_opener(record); }
  ~Opened() {
    platform::set_opener(before_);
    targets().clear();
  }
  static std::vector<std::string>& targets() {
    static std::vector<std::string> t;
    return t;
  }

 private:
  static util::Result<void> record(const std::string& target) {
    targets().push_back(target);
    return {};
  }
  platform::Opener before_;
};

}  // namespace fernhold::app::testing
