// Captures a fresh tree of small files: `capture [FILES] [--vault]`. Builds
// FILES files (10,000 by default) of 100 to 4,000 bytes in 100 directories,
// opens an engine on them (with a writer on a local vault with --vault),
// hands every file to capture as the first scan does, and runs capture
// passes until nothing is pending. Meanwhile another connection to the state
// database keeps asking for the write lock, as the maintenance thread and
// the commands do. Prints the passes' durations and the longest wait of that
// other writer: a pass should stop after its 250 ms slice plus one file, and
// no other writer should wait much longer than one slice.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "store/location.h"
#include "store/repo.h"
#include "tree.h"

namespace fe = fernhold::engine;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using fernhold::bench::build_tree;
using fernhold::bench::ms;

int main(int argc, char** argv) {
  size_t files = 10'000;
  bool vault = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--vault") {
      vault = true;
    } else {
      files = std::strtoull(argv[i], nullptr, 10);
    }
  }

  std::string pattern = (fs::temp_directory_path() / "fernhold-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const fs::path tmp = pattern;
  const fs::path root = tmp / "folder";
  build_tree(root, files, 3900);

  fe::Config config(root);
  config.state_path = tmp / "state" / "state.db";
  auto opened = fe::Engine::open(config, nullptr);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().to_string().c_str());
    return 1;
  }
  fe::Engine& engine = *opened;
  if (vault) {
    auto backend = fernhold::store::backend::open((tmp / "vault").string(), std::nullopt).value();
    auto repo = fernhold::store::Repo::init(std::move(backend), "bench passphrase");
    if (!repo) {
      std::fprintf(stderr, "%s\n", repo.error().to_string().c_str());
      return 1;
    }
    engine.writer.emplace(fernhold::store::Writer::start(*repo, "0123456789abcdef").value());
    engine.author = "0123456789abcdef";
  }

  auto t0 = Clock::now();
  engine.scan(root, false);
  const double scan_ms = ms(Clock::now() - t0);

  // Another writer, asking for the lock every millisecond.
  std::atomic<bool> done{false};
  Clock::duration longest_wait{};
  size_t locks = 0;
  std::thread other([&] {
    auto state = fe::State::open(config.state_path).value();
    while (!done.load()) {
      auto asked = Clock::now();
      if (state.begin()) {
        longest_wait = std::max(longest_wait, Clock::now() - asked);
        ++locks;
        (void)state.commit();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  std::vector<double> passes;
  t0 = Clock::now();
  while (engine.settler.pending_count() > 0) {
    auto p0 = Clock::now();
    engine.capture_due();
    passes.push_back(ms(Clock::now() - p0));
    // As the loop does, until the settler's next wake-up.
    std::this_thread::sleep_for(fe::loop_wait(engine.now(), engine.settler.next_wakeup()));
  }
  const double total_ms = ms(Clock::now() - t0);
  done = true;
  other.join();

  const auto totals = engine.state.totals().value();
  std::sort(passes.begin(), passes.end());
  double sum = 0;
  for (double p : passes)
    sum += p;
  std::printf("files %zu (%s)\n", files, vault ? "with a vault" : "without a vault");
  std::printf("captured %llu files, %llu bytes\n", static_cast<unsigned long long>(totals.count),
              static_cast<unsigned long long>(totals.bytes));
  std::printf("scan ms %.1f\n", scan_ms);
  std::printf("capture ms %.1f in %zu passes\n", total_ms, passes.size());
  std::printf("pass ms: shortest %.1f, median %.1f, longest %.1f, mean %.1f\n", passes.front(),
              passes[passes.size() / 2], passes.back(), sum / static_cast<double>(passes.size()));
  std::printf("files per second %.0f\n", static_cast<double>(files) / (total_ms / 1000));
  std::printf("other writer: %zu locks, longest wait ms %.1f\n", locks, ms(longest_wait));

  if (engine.writer) (void)engine.writer->finish(std::chrono::seconds(30));
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
