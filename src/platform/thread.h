#pragma once

// Threads of our own: each has a name (shown by debuggers, `top -H` and crash
// reports) and none lets an exception escape into std::terminate. What
// escapes a thread's body is handed to the escape handler, which the
// application sets once at start-up to write a crash report; the thread then
// ends and the process goes on.

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace fernhold::platform {

// Starts `body` on a new thread named `name`. The kernel keeps only the
// first 15 bytes of a name; the whole name stays available to
// `current_thread_name` for reports. The thread gets an alternate signal
// stack, so that a crash report can be written even after a stack overflow.
std::thread start_thread(std::string name, std::function<void()> body);

// Runs `body` on the calling thread, catching what escapes it as
// `start_thread` does; for pool tasks and other entries we do not start.
void run_guarded(std::string_view name, const std::function<void()>& body);

// The whole name given to the calling thread by `start_thread`; "main" for
// the process's first thread and "unnamed" for other threads we did not
// start.
const std::string& current_thread_name();

// The same name, readable from a signal handler (cut at 255 bytes).
const char* signal_safe_thread_name();

// Called with the thread's name and the exception's text (empty when the
// exception carries none) when a body lets one escape. Runs inside the
// catch, so `escaping_trace` (platform/throw_trace.h) tells where it was thrown.
// Must be safe to call from any thread. The default writes one line to
// standard error.
using EscapeHandler = void (*)(std::string_view thread, std::string_view what);
// Installs `handler` (nullptr: the default) and returns the one it replaces.
EscapeHandler set_escape_handler(EscapeHandler handler);

namespace detail {
// Hands the exception being handled to the escape handler. `object` is the
// thrown object's address when known; `type` its type otherwise.
void report_escape(std::string_view thread, std::string_view what, const void* object,
                   const std::type_info* type);
// Gives the calling thread an alternate signal stack when it has none;
// returns the mapping to release with `release_signal_stack`, or nullptr.
void* ensure_signal_stack();
void release_signal_stack(void* stack);
}  // namespace detail

}  // namespace fernhold::platform
