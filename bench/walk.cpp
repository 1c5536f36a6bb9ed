// Walks and classifies a tree: `walk PATH [--list]`. Prints the number of
// entries, kept files, skipped entries and unreadable directories, the time
// taken and entries per second; with --list, every event first.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <variant>

#include "devfilter/walk.h"

namespace df = fernhold::devfilter;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: walk PATH [--list]\n");
    return 2;
  }
  bool list = argc > 2 && std::strcmp(argv[2], "--list") == 0;
  uint64_t files = 0, skipped = 0, errors = 0;
  auto start = std::chrono::steady_clock::now();
  df::walk(argv[1], [&](const df::Event& e) {
    if (auto* f = std::get_if<df::Event::File>(&e.value)) {
      ++files;
      if (list) std::printf("file %s\n", f->path.c_str());
    } else if (auto* s = std::get_if<df::Event::Skipped>(&e.value)) {
      ++skipped;
      if (list) std::printf("skip %s: %s\n", s->path.c_str(), s->reason.to_string().c_str());
    } else if (auto* x = std::get_if<df::Event::Error>(&e.value)) {
      ++errors;
      if (list) std::printf("error %s: %s\n", x->path.c_str(), x->error.to_string().c_str());
    }
  });
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  uint64_t entries = files + skipped + errors;
  std::printf(
      "entries %llu\nkept files %llu\nskipped %llu\nerrors %llu\nseconds %.4f\n"
      "entries per second %.0f\n",
      static_cast<unsigned long long>(entries), static_cast<unsigned long long>(files),
      static_cast<unsigned long long>(skipped), static_cast<unsigned long long>(errors), seconds,
      seconds > 0 ? entries / seconds : 0.0);
  return 0;
}
