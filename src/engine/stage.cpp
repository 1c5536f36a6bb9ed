#include "engine/stage.h"

#include <unistd.h>

namespace fernhold::engine {

void Stage::clean(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    // A plain file deletion: a subdirectory is left as it is.
    ::unlink(it->path().c_str());
  }
}

}  // namespace fernhold::engine
