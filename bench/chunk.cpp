// Chunking throughput on 1 GiB of random bytes, beside a plain copy of the
// same bytes as the ceiling of what one core moves through memory.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "store/chunk.h"

namespace {

using namespace fernhold::store;

constexpr size_t kSize = size_t{1} << 30;

const uint8_t* data() {
  static const std::unique_ptr<uint8_t[]> bytes = [] {
    auto p = std::make_unique_for_overwrite<uint8_t[]>(kSize);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < kSize; i += 8) {
      // splitmix64
      uint64_t z = (x += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z ^= z >> 31;
      std::memcpy(p.get() + i, &z, 8);
    }
    return p;
  }();
  return bytes.get();
}

void BM_Memcpy(benchmark::State& state) {
  auto out = std::make_unique_for_overwrite<uint8_t[]>(kSize);
  std::memset(out.get(), 0, kSize);  // fault the pages in before timing
  for (auto _ : state) {
    std::memcpy(out.get(), data(), kSize);
    benchmark::DoNotOptimize(out.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_Split(benchmark::State& state) {
  size_t chunks = 0;
  for (auto _ : state) {
    auto c = chunk::split({data(), kSize});
    chunks = c.size();
    benchmark::DoNotOptimize(c.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.counters["chunks"] = static_cast<double>(chunks);
}

void BM_Stream(benchmark::State& state) {
  size_t chunks = 0;
  for (auto _ : state) {
    size_t offset = 0;
    // Reads of 1 MiB straight from memory, as a file would hand them over.
    chunk::Stream s = chunk::stream([&](std::span<uint8_t> out) -> fernhold::util::Result<size_t> {
      size_t n = std::min({out.size(), kSize - offset, size_t{1} << 20});
      std::memcpy(out.data(), data() + offset, n);
      offset += n;
      return n;
    });
    chunks = 0;
    while (auto c = s.next()) {
      if (!*c) break;
      benchmark::DoNotOptimize((*c)->data());
      ++chunks;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.counters["chunks"] = static_cast<double>(chunks);
}

// Made before the first benchmark starts its clock.
const uint8_t* const kWarm = data();

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Split)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Stream)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
