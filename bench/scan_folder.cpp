// Times the report of what syncs in a folder: `scan_folder PATH [ROUNDS]`.
// Each round makes a quick report and then a measured one, as the What
// syncs screen asks for them, and prints the wall time of each with the
// report's totals.

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/native/scan.h"

namespace scan = fernhold::app::scan;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: scan_folder PATH [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
  std::printf("%-6s %-9s %10s %10s %14s %10s %8s\n", "round", "report", "seconds", "synced",
              "synced bytes", "skipped", "folders");
  for (int i = 1; i <= rounds; ++i) {
    for (bool measure : {false, true}) {
      auto start = std::chrono::steady_clock::now();
      const scan::Report r = scan::scan(argv[1], measure);
      double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("%-6d %-9s %10.3f %10llu %14llu %10llu %8llu\n", i,
                  measure ? "measured" : "quick", seconds,
                  static_cast<unsigned long long>(r.synced.files),
                  static_cast<unsigned long long>(r.synced.bytes),
                  static_cast<unsigned long long>(r.skipped.files),
                  static_cast<unsigned long long>(r.skipped_folders));
    }
  }
  return 0;
}
