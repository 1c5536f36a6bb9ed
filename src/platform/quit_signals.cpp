#include "platform/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace fernhold::platform {
namespace {

// Written by the handler; never closed, since a signal may arrive at any
// moment of the process's life.
int write_end = -1;
int read_end = -1;

void on_quit_signal(int) {
  const int saved = errno;
  const char byte = 1;
  // A full pipe already holds a wake-up; losing this byte loses nothing.
  [[maybe_unused]] ssize_t n = ::write(write_end, &byte, 1);
  errno = saved;
}

}  // namespace

util::Result<int> watch_quit_signals() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (read_end >= 0) return read_end;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return util::fail(util::Error::from_errno(errno).context("making the quit pipe"));
  }
  read_end = fds[0];
  write_end = fds[1];
  struct sigaction sa {};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT}) {
    if (::sigaction(sig, &sa, nullptr) != 0) {
      return util::fail(util::Error::from_errno(errno).context("watching quit signals"));
    }
  }
  return read_end;
}

int drain_quit_signals(int fd) {
  int count = 0;
  char buf[64];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      count += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return count;
  }
}

}  // namespace fernhold::platform
