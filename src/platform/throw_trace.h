#pragma once

// Call stacks, and the stack of every C++ throw remembered on its thread, so
// that a report of an exception that escaped a thread shows where it was
// thrown rather than where it was caught.

#include <cstddef>
#include <cstdint>
#include <typeinfo>

namespace fernhold::platform {

// A call stack: code addresses, innermost first, each pointing into the call
// (or faulting) instruction of its frame.
struct Trace {
  static constexpr size_t kMaxFrames = 64;
  uintptr_t pcs[kMaxFrames];
  size_t size = 0;
};

// The calling thread's stack, leaving out this function and the `skip`
// frames above it.
Trace capture_trace(int skip = 0);

// Inside an escape handler (platform/thread.h): the stack at the throw of
// the exception being reported, or at its catch when the throw was not seen.
// An empty trace elsewhere.
const Trace& escaping_trace();

namespace detail {
// The stack recorded when `object` (or, when null, an exception of `type`)
// was last thrown on this thread, or nullptr.
const Trace* thrown_trace_for(const void* object, const std::type_info* type);
void set_escaping_trace(const Trace* trace);
}  // namespace detail

}  // namespace fernhold::platform
