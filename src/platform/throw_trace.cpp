// Remembers the stack of every C++ throw on its thread, so that a report of
// an exception that escaped a thread shows where it was thrown rather than
// where it was caught. The runtime's __cxa_throw is wrapped: the dynamic
// linker binds every throw in the process, the C++ library's own included,
// to the definition in the executable.

#include <dlfcn.h>
#include <unwind.h>

#include <cstdlib>
#include <typeinfo>

#include "platform/throw_trace.h"

namespace fernhold::platform {
namespace {

struct Thrown {
  const void* object;
  const std::type_info* type;
  Trace trace;
};

constinit thread_local Thrown last_thrown{};
constinit thread_local const Trace* escaping = nullptr;
const Trace kNoTrace{};

struct Collect {
  Trace* trace;
  int skip;
};

_Unwind_Reason_Code collect(_Unwind_Context* context, void* arg) {
  auto* c = static_cast<Collect*>(arg);
  int before_insn = 0;
  uintptr_t ip = _Unwind_GetIPInfo(context, &before_insn);
  if (ip == 0) return _URC_END_OF_STACK;
  if (c->skip > 0) {
    --c->skip;
    return _URC_NO_REASON;
  }
  // A return address points after the call; step back into it so that the
  // line found is the call's. An interrupted frame's address is exact.
  if (!before_insn) --ip;
  c->trace->pcs[c->trace->size++] = ip;
  return c->trace->size == Trace::kMaxFrames ? _URC_END_OF_STACK : _URC_NO_REASON;
}

}  // namespace

[[gnu::noinline]] Trace capture_trace(int skip) {
  Trace trace;
  Collect c{&trace, skip + 1};
  _Unwind_Backtrace(collect, &c);
  return trace;
}

const Trace& escaping_trace() {
  return escaping ? *escaping : kNoTrace;
}

namespace detail {

const Trace* thrown_trace_for(const void* object, const std::type_info* type) {
  if (last_thrown.trace.size == 0) return nullptr;
  if (object ? last_thrown.object == object
             : (type && last_thrown.type && *type == *last_thrown.type)) {
    return &last_thrown.trace;
  }
  return nullptr;
}

void set_escaping_trace(const Trace* trace) {
  escaping = trace;
}

}  // namespace detail
}  // namespace fernhold::platform

extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type,
                                         void (*destroy)(void*)) {
  using Real = void (*)(void*, std::type_info*, void (*)(void*));
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (!real) std::abort();
  auto& t = fernhold::platform::last_thrown;
  t.object = object;
  t.type = type;
  t.trace = fernhold::platform::capture_trace(1);
  real(object, type, destroy);
  __builtin_unreachable();
}
