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
// `current_thread_name` for reports.
std::thread start_thread(std::string name, std::function<void()> body);

// Runs `body` on the calling thread, catching what escapes it as
// `start_thread` does; for pool tasks and other entries we do not start.
void run_guarded(std::string_view name, const std::function<void()>& body);

// The whole name given to the calling thread by `start_thread`, or "main"
// for a thread we did not start.
const std::string& current_thread_name();

// Called with the thread's name and the exception's text when a body lets
// one escape. Must be safe to call from any thread. The default writes one
// line to standard error.
using EscapeHandler = void (*)(std::string_view thread, std::string_view what);
void set_escape_handler(EscapeHandler handler);

}  // namespace fernhold::platform
