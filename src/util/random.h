#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace fernhold::util {

// Fills `out` from the operating system's random source. A failing source
// ends the process: nothing sensible can continue without one.
void random_bytes(std::span<uint8_t> out);

// Ends the process with a message, for faults that cannot happen in a sound
// system (a broken random source, encryption to memory failing).
[[noreturn]] void fatal(std::string_view what);

}  // namespace fernhold::util
