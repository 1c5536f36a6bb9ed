#pragma once

// Crash reports: where a failure came from (the stack when an exception was
// thrown, or when a fatal signal arrived), and the report file written for
// it. The fatal-signal path runs in a signal handler, on the failing thread's
// alternate stack: it allocates nothing and uses only calls that are safe
// there, so everything it needs is prepared when the hook is installed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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

// The trace as text, one frame after another: "  N: function" and, when
// known, "             at file:line" below it. Names are demangled.
std::string render_trace(const Trace& trace);

// Where the failure was raised: "file:line" of the innermost frame that has
// one, else its function or address.
std::string raised_at(const Trace& trace);

// Where crash reports go; fixed when the hook is installed.
struct CrashFiles {
  std::string dir;       // folder of the reports and the log, created when missing
  std::string title;     // the report's first line
  std::string log_file;  // the log, which gets one line per fatal signal
  size_t keep = 10;      // reports kept after a fatal signal, newest first
};

// Writes the report "crash {stamp}.txt" into `files.dir`: the title, "when: ",
// "thread: ", "at: ", "message: ", an empty line and the trace. Failures are
// ignored. Returns the "at" text.
std::string write_crash_report(const CrashFiles& files, std::string_view thread,
                               std::string_view message, const Trace& trace);

// Installs, for the whole process: handlers for fatal signals (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT) that write a report, trim the reports to
// `files.keep`, append a line to the log and then hand the signal to the
// handling installed before; and a terminate handler that first hands an
// uncaught exception to the escape handler. Gives the calling thread an
// alternate signal stack. Call once, early.
void catch_fatal_signals(CrashFiles files);

namespace detail {
// The stack recorded when `object` (or, when null, an exception of `type`)
// was last thrown on this thread, or nullptr.
const Trace* thrown_trace_for(const void* object, const std::type_info* type);
void set_escaping_trace(const Trace* trace);
}  // namespace detail

}  // namespace fernhold::platform
