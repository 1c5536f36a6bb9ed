#pragma once

// Crash reports: where a failure came from (the stack when an exception was
// thrown, or when a fatal signal arrived), and the report file written for
// it. The fatal-signal path runs in a signal handler, on the failing thread's
// alternate stack: it allocates nothing and uses only calls that are safe
// there, so everything it needs is prepared when the hook is installed.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/throw_trace.h"

namespace fernhold::platform {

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

}  // namespace fernhold::platform
