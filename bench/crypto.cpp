// Throughput of the chunk path: keyed BLAKE3 (chunk ids), sealing and opening
// chunks of incompressible and of source-like data, and one passphrase key
// derivation with the built-in Argon2id parameters.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "store/crypto.h"
#include "store/format.h"
#include "store/wrap.h"
#include "util/blake3.h"

namespace {

using namespace fernhold;

// Inputs and keys are built ahead of the timed loops, so what the loops measure is the hashing,
// sealing, opening or derivation itself. Both generators use fixed seeds and the master key is
// constant, so runs of one build work on the same bytes. The sealing and opening benchmarks take
// their generator as a template argument, and one body serves both kinds of data. Results go
// through DoNotOptimize, which keeps the compiler from dropping work whose result is otherwise
// unused.
constexpr size_t kChunk = 8 << 20;

util::Bytes incompressible(size_t n) {
  std::mt19937_64 rng(42);
  util::Bytes out(n);
  // Writes whole 8-byte words only, so a tail of n % 8 bytes would not be filled; a chunk of 8 MiB
  // is exactly 1,048,576 words.
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t x = rng();
    std::memcpy(out.data() + i, &x, 8);
  }
  return out;
}

// Lines that look like C++: recurring keywords and names, varying numbers.
util::Bytes source_like(size_t n) {
  static const char* const kWords[] = {"int",    "const",  "return", "auto",     "std::string",
                                       "value",  "result", "buffer", "if",       "for",
                                       "size_t", "count",  "name",   "operator", "nullptr"};
  std::mt19937_64 rng(7);
  std::string text;
  while (text.size() < n) {
    text.append(static_cast<size_t>(rng() % 4) * 2, ' ');
    // Two to seven words a line, after an indent of 0, 2, 4 or 6 spaces.
    for (int w = 0, words = 2 + static_cast<int>(rng() % 6); w < words; ++w) {
      text += kWords[rng() % std::size(kWords)];
      // The second and fifth words get a number, as in "value_417", so lines repeat in part but
      // seldom as a whole.
      if (w % 3 == 1) {
        text += '_';
        text += std::to_string(rng() % 1000);
      }
      text += ' ';
    }
    text += rng() % 3 == 0 ? "{\n" : ";\n";
  }
  // The last line usually runs past n; the cut gives exactly n bytes.
  text.resize(n);
  return util::to_bytes(text);
}

store::Key master() {
  store::Key k{};
  for (size_t i = 0; i < k.size(); ++i)
    k[i] = static_cast<uint8_t>(i);
  return k;
}

void BM_Blake3Keyed(benchmark::State& state) {
  util::Bytes data = incompressible(kChunk);
  util::blake3::Key key = master();
  for (auto _ : state)
    benchmark::DoNotOptimize(util::blake3::keyed_hash(key, data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Blake3Keyed)->Unit(benchmark::kMillisecond);

template <util::Bytes (*Make)(size_t)>
void BM_SealChunk(benchmark::State& state) {
  store::Keys keys(master());
  util::Bytes data = Make(kChunk);
  // The id is computed once, outside the loop, so the timing of sealing leaves out this hash.
  store::ChunkId id = keys.chunk_id(data);
  size_t sealed_size = 0;
  for (auto _ : state) {
    util::Bytes sealed = keys.seal_chunk(id, data);
    sealed_size = sealed.size();
    benchmark::DoNotOptimize(sealed.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  // Sealed size over plain size: 4 MiB sealed from an 8 MiB chunk would give 0.5.
  state.counters["ratio"] = static_cast<double>(sealed_size) / static_cast<double>(data.size());
}

template <util::Bytes (*Make)(size_t)>
void BM_OpenChunk(benchmark::State& state) {
  store::Keys keys(master());
  util::Bytes data = Make(kChunk);
  store::ChunkId id = keys.chunk_id(data);
  util::Bytes sealed = keys.seal_chunk(id, data);
  for (auto _ : state) {
    auto content = keys.open_chunk(id, sealed);
    // SkipWithError only marks the run as failed, so the break is needed to leave the loop.
    if (!content) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(content->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// Two chunk-sized buffers live at once here. Depending on the heap's shape
// glibc may hand its top back to the kernel on every round, and each round
// then pays for fresh pages: run alone, this can read several times slower.
template <util::Bytes (*Make)(size_t)>
void BM_SealOpenChunk(benchmark::State& state) {
  store::Keys keys(master());
  util::Bytes data = Make(kChunk);
  store::ChunkId id = keys.chunk_id(data);
  for (auto _ : state) {
    auto content = keys.open_chunk(id, keys.seal_chunk(id, data));
    if (!content) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(content->data());
  }
  // Counts the plain bytes once a round though they are both sealed and opened: a round of 20 ms
  // reads as 400 MiB/s.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

BENCHMARK(BM_SealChunk<incompressible>)
    ->Name("SealChunk/incompressible")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealChunk<source_like>)->Name("SealChunk/source")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenChunk<incompressible>)
    ->Name("OpenChunk/incompressible")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenChunk<source_like>)->Name("OpenChunk/source")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealOpenChunk<incompressible>)
    ->Name("SealOpenChunk/incompressible")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealOpenChunk<source_like>)
    ->Name("SealOpenChunk/source")
    ->Unit(benchmark::kMillisecond);

void BM_Kek(benchmark::State& state) {
  const std::string salt(store::format::kSaltSize, 's');
  for (auto _ : state) {
    auto key = store::kek(util::as_bytes("correct horse battery staple"), util::as_bytes(salt),
                          store::format::kArgonMemoryKib, store::format::kArgonPasses,
                          store::format::kArgonLanes);
    benchmark::DoNotOptimize(key);
  }
}
// A fixed five iterations replace the library's own search for a count.
BENCHMARK(BM_Kek)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
