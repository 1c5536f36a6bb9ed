// Applies a fresh tree recorded by another device: `apply [FILES]`. Builds
// FILES files (10,000 by default) of 100 to 40,000 bytes in 100 folders,
// lets engine A capture and upload them to a local vault, then lets engine B
// on an empty folder poll the vault and run apply passes until its inbox is
// empty. Prints the time of each phase and B's files per second.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "store/location.h"
#include "store/repo.h"
#include "tree.h"

namespace fe = fernhold::engine;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using fernhold::bench::build_tree;
using fernhold::bench::ms;

namespace {

fe::Engine engine_on(const fs::path& root, const fs::path& state, fernhold::store::RepoPtr repo,
                     const char* device) {
  fs::create_directories(root);
  fe::Config config(root);
  config.state_path = state;
  config.upload = fe::Upload{device, device, std::move(repo)};
  auto opened = fe::Engine::open(config, nullptr);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(*opened);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000;
  std::string pattern = (fs::temp_directory_path() / "fernhold-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const fs::path tmp = pattern;
  build_tree(tmp / "a", files, 39900);

  auto backend = fernhold::store::backend::open((tmp / "vault").string(), std::nullopt).value();
  auto repo = fernhold::store::Repo::init(std::move(backend), "bench passphrase");
  if (!repo) {
    std::fprintf(stderr, "%s\n", repo.error().to_string().c_str());
    return 1;
  }

  auto t0 = Clock::now();
  {
    fe::Engine a = engine_on(tmp / "a", tmp / "sa" / "state.db", *repo, "aaaaaaaaaaaaaaaa");
    if (!a.start_remote()) return 1;
    a.scan(a.root, false);
    while (a.settler.pending_count() > 0) {
      a.capture_due();
      a.pump_uploads();
    }
    a.finish_uploads();
  }
  const double upload_ms = ms(Clock::now() - t0);

  std::fprintf(stderr, "A done; B starts\n");
  t0 = Clock::now();
  fe::Engine b = engine_on(tmp / "b", tmp / "sb" / "state.db", *repo, "bbbbbbbbbbbbbbbb");
  if (!b.start_remote()) return 1;
  const double poll_ms = ms(Clock::now() - t0);
  t0 = Clock::now();
  size_t passes = 0;
  while (b.inbox_due) {
    b.apply_inbox();
    ++passes;
  }
  const double apply_ms = ms(Clock::now() - t0);
  b.finish_uploads();

  const auto totals = b.state.totals().value();
  std::printf("files %zu\n", files);
  std::printf("A capture and upload ms %.1f\n", upload_ms);
  std::printf("B connect and poll ms %.1f\n", poll_ms);
  std::printf("B apply ms %.1f in %zu passes: %llu files, %llu bytes\n", apply_ms, passes,
              static_cast<unsigned long long>(totals.count),
              static_cast<unsigned long long>(totals.bytes));
  std::printf("files per second %.0f\n", static_cast<double>(totals.count) / (apply_ms / 1000));
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
