#include "engine/stage.h"

#include "platform/files.h"

namespace fernhold::engine {

void Stage::clean(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    // A plain file deletion: a subdirectory is left as it is, and a file
    // that cannot go is left for the next clean.
    (void)platform::remove_file(it->path());
  }
}

}  // namespace fernhold::engine
