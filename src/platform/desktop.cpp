#include "platform/desktop.h"

#include <unistd.h>

#include <atomic>

#include "platform/detached.h"
#include "platform/user_env.h"

namespace fernhold::platform {
namespace {

std::atomic<Opener> opener_override{nullptr};

constexpr char kOpener[] = "xdg-open";

// The opener's absolute path, looked up through PATH.
util::Result<std::string> find_opener() {
  std::string path = system_env()->var("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = dir + "/" + kOpener;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return util::fail(util::Error("xdg-open is not installed"));
}

}  // namespace

util::Result<void> open_with_default(const std::string& target) {
  if (Opener o = opener_override.load()) return o(target);
  auto opener = find_opener();
  if (!opener) return util::fail(std::move(opener.error()));
  return start_detached({*opener, target});
}

Opener set_opener(Opener opener) {
  return opener_override.exchange(opener);
}

}  // namespace fernhold::platform
