/*
 * Asks the kernel about the running process: its executable through the /proc/self/exe link, its
 * id through getpid.
 */
#include "platform/self.h"

#include <unistd.h>

namespace fernhold::platform {

util::Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return util::fail(util::Error::from_code(ec));
  return p;
}

int process_id() {
  return static_cast<int>(::getpid());
}

}  // namespace fernhold::platform
