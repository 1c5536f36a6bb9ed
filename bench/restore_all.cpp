// Restores the current version of every file of a vault into an empty
// folder and prints how long it took and how much memory it held.
//
//   FERNHOLD_BENCH_PASSPHRASE=... restore_all VAULT TARGET
//
// VAULT is a vault location: a folder, "file://..." or "s3://...".

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/user_env.h"
#include "store/catalog.h"
#include "store/location.h"
#include "store/repo.h"
#include "store/restore.h"

namespace {

using namespace fernhold::store;

// Unlocks the vault with the passphrase from the environment, reads its catalogue, copies out the
// current version of each path and hands the list to the restore. Both times count from one start
// taken after unlocking, so the total includes reading the catalogue but not the key derivation.
// Memory is the process's high-water mark, in KiB on Linux, sampled once after unlocking and again
// at the end.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int failed(const char* what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.to_string().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Wrong usage or a missing passphrase exits with 2, a failed vault operation with 1.
  if (argc != 3) {
    std::fprintf(stderr, "usage: FERNHOLD_BENCH_PASSPHRASE=... %s VAULT TARGET\n", argv[0]);
    return 2;
  }
  auto passphrase = fernhold::platform::system_env()->var("FERNHOLD_BENCH_PASSPHRASE");
  if (!passphrase) {
    std::fprintf(stderr, "FERNHOLD_BENCH_PASSPHRASE is not set\n");
    return 2;
  }
  auto backend = backend::open(argv[1], std::nullopt);
  if (!backend) return failed("opening the location", backend.error());
  auto repo = Repo::open(std::move(*backend), *passphrase);
  if (!repo) return failed("unlocking the vault", repo.error());
  // Unlocking alone holds the key derivation's 64 MiB.
  long unlocked_rss = peak_rss_kib();

  auto start = std::chrono::steady_clock::now();
  auto catalog = (*repo)->catalog();
  if (!catalog) return failed("reading the vault", catalog.error());
  std::vector<FileVersion> current;
  for (const auto& [path, version] : catalog->current())
    current.push_back(*version);
  double catalog_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Nothing here raises this signal, so the restore runs until it finishes or fails.
  fernhold::util::StopSignal stop;
  auto restored =
      restore::restore_until(**repo, *catalog, std::move(current), argv[2], false, nullptr, stop);
  if (!restored) return failed("restoring", restored.error());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf("files          %llu (%llu skipped)\n",
              static_cast<unsigned long long>(restored->files),
              static_cast<unsigned long long>(restored->skipped));
  std::printf("bytes          %llu (%llu downloaded)\n",
              static_cast<unsigned long long>(restored->bytes),
              static_cast<unsigned long long>(restored->fetched));
  std::printf("seconds        %.3f (catalogue %.3f)\n", seconds, catalog_seconds);
  // Decimal megabytes of restored content, not of downloaded data: 2,500,000,000 bytes in 10
  // seconds print 250.0.
  std::printf("MB/s           %.1f\n", seconds > 0 ? restored->bytes / seconds / 1e6 : 0.0);
  // The peak never falls, so both figures match when restoring needs no more memory than unlocking
  // did.
  std::printf("peak RSS       %ld KiB (after unlocking %ld KiB)\n", peak_rss_kib(), unlocked_rss);
  return 0;
}
