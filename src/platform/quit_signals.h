#pragma once

// The signals that ask the application to quit (SIGTERM, SIGINT) reach the
// event loop through a self-pipe: the handler only writes one byte, and the
// loop watches the pipe's read end like any other descriptor, so the quit
// itself runs on the loop's thread with every lock free.

#include "util/error.h"

namespace fernhold::platform {

// Installs the handlers (once per process; later calls answer the same
// descriptor) and returns the pipe's read end: non-blocking, closed on exec.
// It becomes readable after each quit signal.
[[nodiscard]] util::Result<int> watch_quit_signals();

// Reads what the handlers wrote, so that the descriptor is quiet again until
// the next signal. Returns how many signals arrived since the last call.
int drain_quit_signals(int fd);

}  // namespace fernhold::platform
