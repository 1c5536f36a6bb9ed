// Starts the Linux watcher on a tree: `watch PATH`. Prints the time taken to
// watch every directory, the number of watches, the directories left without
// one, and the time to stop again. Run it twice: the first run may read the
// directories from disk.

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "platform/inotify.h"

namespace fp = fernhold::platform;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: watch PATH\n");
    return 2;
  }
  auto [tx, rx] = fernhold::util::channel<fp::Change>();
  auto start = std::chrono::steady_clock::now();
  auto watcher = fp::InotifyWatcher::start(argv[1], std::move(tx));
  double started = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!watcher) {
    std::fprintf(stderr, "%s\n", watcher.error().to_string().c_str());
    return 1;
  }
  const size_t watches = (*watcher)->watch_count();
  const size_t unwatched = (*watcher)->unwatched().size();
  start = std::chrono::steady_clock::now();
  watcher->reset();
  double stopped = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("watches %zu\nunwatched %zu\nseconds to start %.4f\nseconds to stop %.4f\n", watches,
              unwatched, started, stopped);
  return 0;
}
