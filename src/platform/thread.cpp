/*
 * Runs thread bodies under a catch-all and passes what escapes to one process-wide atomic handler.
 * `start_thread` records the name, prepares the signal stack and calls `run_guarded`, whose catch
 * blocks call `report_escape`. That publishes a stack trace for the handler to read and withdraws
 * it afterwards.
 */
#include "platform/thread.h"

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>

#include "platform/throw_trace.h"

namespace fernhold::platform {
namespace {

void default_escape(std::string_view thread, std::string_view what) {
  if (what.empty()) what = "(no message)";
  std::fprintf(stderr, "thread %.*s ended on an uncaught exception: %.*s\n",
               static_cast<int>(thread.size()), thread.data(), static_cast<int>(what.size()),
               what.data());
}

std::atomic<EscapeHandler> escape_handler{default_escape};

// Empty for threads we did not start.
thread_local std::string thread_name;
// A copy a signal handler can read without running a constructor.
constinit thread_local char safe_name[256] = {};

// Objects rather than literals, because `current_thread_name` returns a reference.
const std::string kMain = "main";
const std::string kUnnamed = "unnamed";

bool is_main_thread() {
  // On Linux the first thread's id equals the process id.
  return ::syscall(SYS_gettid) == ::getpid();
}

// Enough for the crash report's symbol lookups besides the handler's frames.
constexpr size_t kSignalStackSize = 256 * 1024;

}  // namespace

namespace detail {

void report_escape(std::string_view thread, std::string_view what, const void* object,
                   const std::type_info* type) {
  const Trace* thrown = thrown_trace_for(object, type);
  Trace here;
  // Without a trace recorded at the throw, the stack of the catch is the best left.
  if (!thrown) here = capture_trace(1);
  set_escaping_trace(thrown ? thrown : &here);
  escape_handler.load()(thread, what);
  // `here` dies with this call, so the pointer must not outlive it.
  set_escaping_trace(nullptr);
}

void* ensure_signal_stack() {
  stack_t current;
  // nullptr here keeps the caller from releasing a stack it didn't install.
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return nullptr;
  void* mem =
      mmap(nullptr, kSignalStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return nullptr;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = kSignalStackSize;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(mem, kSignalStackSize);
    return nullptr;
  }
  return mem;
}

void release_signal_stack(void* stack) {
  if (!stack) return;
  stack_t off{};
  // Disabled before the unmapping, or a later signal could be delivered onto pages that are gone.
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  munmap(stack, kSignalStackSize);
}

}  // namespace detail

void run_guarded(std::string_view name, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    // The cast gives the address of the complete object, which is what the throw recorded, even
    // where the std::exception base sits at an offset inside it.
    detail::report_escape(name, e.what(), dynamic_cast<const void*>(&e), nullptr);
  } catch (...) {
    // No object is at hand here, so the recorded throw is matched by type.
    detail::report_escape(name, "", nullptr, abi::__cxa_current_exception_type());
  }
}

std::thread start_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)]() mutable {
    thread_name = name;
    // Leaves room for the terminator: a 300-byte name is cut to 255.
    size_t n = std::min(name.size(), sizeof safe_name - 1);
    std::memcpy(safe_name, name.data(), n);
    safe_name[n] = '\0';
    // The kernel refuses names over 15 bytes; keep their start.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    void* stack = detail::ensure_signal_stack();
    run_guarded(name, body);
    detail::release_signal_stack(stack);
  });
}

const std::string& current_thread_name() {
  if (!thread_name.empty()) return thread_name;
  return is_main_thread() ? kMain : kUnnamed;
}

const char* signal_safe_thread_name() {
  if (safe_name[0] != '\0') return safe_name;
  return is_main_thread() ? "main" : "unnamed";
}

EscapeHandler set_escape_handler(EscapeHandler handler) {
  // The stored pointer is never null, so `report_escape` can call it unchecked.
  return escape_handler.exchange(handler ? handler : default_escape);
}

}  // namespace fernhold::platform
