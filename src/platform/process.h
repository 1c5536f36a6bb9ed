#pragma once

// Running other programs: start one, feed it, collect what it writes, and
// reap it, so that no child is ever left running or as a zombie. The Linux
// implementation is process_linux.cpp.
//
// `run` is a plain blocking call without shared state: any thread may call
// it, and several threads may each run a program at once. It returns once
// the program has exited (or was killed at its deadline) and every pipe of
// it is closed.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/bytes.h"
#include "util/error.h"

namespace fernhold::platform {

// A program run, prepared but not started.
struct Command {
  // A name looked up through the search path, or a path.
  std::string program;
  // The folder it runs in.
  std::filesystem::path dir;
  std::vector<std::string> args;
  // The child's whole environment, "NAME=value".
  std::vector<std::string> env;
};

struct RunOptions {
  // Fed to standard input when set; otherwise it reads the null device.
  // What goes wrong feeding it shows in the program's exit.
  std::optional<util::ByteView> input;
  // Standard output is collected when true, else it goes to the null device.
  bool collect_out = true;
  // Standard error is always drained (a full pipe would stall the program);
  // kept only when true.
  bool collect_err = true;
  // When set, the program and everything it started are killed once it is
  // still running past this moment. Its exit is then watched instead of its
  // pipes, so output it writes just before exiting may be missed: give one
  // only to commands whose output is not collected.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct Finished {
  // The exit code of a program that exited; none when a signal ended it.
  std::optional<int> exit_code;
  bool timed_out = false;
  util::Bytes out;
  util::Bytes err;

  bool exited_with(int code) const { return !timed_out && exit_code == code; }
  bool success() const { return exited_with(0); }
};

// Starts the program in a process group of its own, with default signal
// handling, and waits for it. Failures to start it (a missing program, a
// missing folder) and of the plumbing are errors with the system's code.
[[nodiscard]] util::Result<Finished> run(const Command& command, const RunOptions& options = {});

}  // namespace fernhold::platform
