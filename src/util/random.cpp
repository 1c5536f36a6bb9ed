/*
 * Draws random bytes through libsodium, ending the process if the library cannot start.
 */
#include "util/random.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace fernhold::util {

void fatal(std::string_view what) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

void random_bytes(std::span<uint8_t> out) {
  // sodium_init returns 1 when already initialised, so only a negative result means failure.
  static const bool ready = sodium_init() >= 0;
  if (!ready) fatal("the OS random number generator is available");
  randombytes_buf(out.data(), out.size());
}

}  // namespace fernhold::util
