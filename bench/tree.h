#pragma once

// A tree of small generated files for the benchmarks: the same files on
// every run.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace fernhold::bench {

inline double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// `files` files of 100 to 100 + `spread` bytes of letters in 100 folders.
inline void build_tree(const std::filesystem::path& root, size_t files, uint64_t spread) {
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i < files; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const std::filesystem::path dir = root / ("dir" + std::to_string(i % 100));
    std::filesystem::create_directories(dir);
    std::string content(100 + x % spread, 'a');
    for (size_t j = 0; j < content.size(); ++j)
      content[j] = static_cast<char>('a' + (x >> (j % 56)) % 26);
    std::ofstream(dir / ("file" + std::to_string(i) + ".txt"), std::ios::binary) << content;
  }
}

}  // namespace fernhold::bench
