#pragma once

// Records what the desktop is asked to open or show in the file manager
// instead of doing it, for the life of one test: an opened target as it is,
// a revealed item as "reveal {path}".

#include <string>
#include <vector>

#include "platform/desktop.h"

namespace fernhold::app::testing {

class Opened {
 public:
  Opened() {
    before_ = platform::set_opener(record);
    before_reveal_ = platform::set_revealer(reveal);
  }
  ~Opened() {
    platform::set_opener(before_);
    platform::set_revealer(before_reveal_);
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
  static util::Result<void> reveal(const std::filesystem::path& item) {
    targets().push_back("reveal " + item.string());
    return {};
  }
  platform::Opener before_;
  platform::Revealer before_reveal_;
};

}  // namespace fernhold::app::testing
