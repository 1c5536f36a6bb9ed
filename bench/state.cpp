// Throughput of the state database's files table: captures written in
// batches of 1000, single-row lookups, and one listing of the whole table.

#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/state/state.h"

using namespace fernhold;

namespace {

// Must be a multiple of kBatch: the inner write loop runs a full batch without checking against
// kRows, so a remainder would index past the end of paths.
constexpr int kRows = 100'000;
constexpr int kBatch = 1000;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(const char* what, int ops, double secs) {
  fmt::print("{:<28} {:>8} ops  {:>8.3f} s  {:>12.0f} ops/s\n", what, ops, secs, ops / secs);
}

// Returns the exit code, so a failing step can report and leave the lambda in one statement.
int report_failure(const util::Error& e) {
  fmt::print(stderr, "state: {}\n", e.to_string());
  return 1;
}

}  // namespace

int main() {
  std::string dir_template =
      (std::filesystem::temp_directory_path() / "fernhold-bench-XXXXXX").string();
  // Replaces the X's in the string in place, so dir may be built only afterwards.
  if (!mkdtemp(dir_template.data())) return 1;
  const std::filesystem::path dir = dir_template;

  // The database lives inside this lambda, so each return, early or not, destroys it before the
  // folder is removed below.
  int rc = [&]() -> int {
    auto opened = engine::State::open(dir / "state.db");
    if (!opened) return report_failure(opened.error());
    engine::State& state = *opened;

    std::vector<std::string> paths;
    paths.reserve(kRows);
    for (int i = 0; i < kRows; ++i)
      paths.push_back(fmt::format("src/dir{:03}/file{:06}.txt", i % 500, i));

    engine::Origin origin{
        {{"00112233445566aa", 1}}, "00112233445566aa", 1'700'000'000'000, std::nullopt};
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRows; i += kBatch) {
      if (auto r = state.begin(); !r) return report_failure(r.error());
      for (int j = i; j < i + kBatch; ++j) {
        // The low four bytes of j, lowest first, give each row its own hash: j = 258 starts with
        // 2, 1, 0, 0.
        engine::Hash hash{};
        for (size_t k = 0; k < 4; ++k)
          hash[k] = static_cast<uint8_t>(j >> (8 * k));
        // One origin is reused for all rows; only its counter changes, from 1 to kRows.
        origin.vv.begin()->second = static_cast<uint64_t>(j) + 1;
        if (auto r = state.put(paths[j], j, int64_t{j} * 1000, hash, origin); !r)
          return report_failure(r.error());
      }
      if (auto r = state.commit(); !r) return report_failure(r.error());
    }
    report("put (batches of 1000)", kRows, seconds_since(start));

    start = std::chrono::steady_clock::now();
    size_t found = 0;
    for (int i = 0; i < kRows; ++i) {
      // 7919 shares no factor with kRows, so each path is looked up exactly once, in scattered
      // order: 0, 7919, 15838. The largest product, about 792 million, still fits an int.
      auto r = state.get(paths[(i * 7919) % kRows]);
      if (!r) return report_failure(r.error());
      found += r->has_value();
    }
    report("get", kRows, seconds_since(start));

    start = std::chrono::steady_clock::now();
    auto all = state.live_under("");
    if (!all) return report_failure(all.error());
    report("live_under(\"\") rows", static_cast<int>(all->size()), seconds_since(start));

    start = std::chrono::steady_clock::now();
    // Indexes 42, 542, 1042 and so on share this folder, 200 paths in all.
    auto sub = state.live_under("src/dir042");
    if (!sub) return report_failure(sub.error());
    report("live_under(folder) rows", static_cast<int>(sub->size()), seconds_since(start));

    if (found != kRows || all->size() != kRows) {
      fmt::print(stderr, "unexpected counts: {} found, {} listed\n", found, all->size());
      return 1;
    }
    return 0;
  }();

  std::error_code ignored;
  // With the error code passed in, a failed removal neither throws nor changes the result.
  std::filesystem::remove_all(dir, ignored);
  return rc;
}
