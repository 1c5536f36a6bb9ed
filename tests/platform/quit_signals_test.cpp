#include "platform/quit_signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fernhold::platform {
namespace {

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 5000) == 1 && (p.revents & POLLIN);
}

// In a child process, so that the test program keeps its own handling of
// SIGTERM and SIGINT. The child's exit code says which step failed.
TEST(QuitSignals, EachSignalWakesThePipeAndTheProcessGoesOn) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto fd = watch_quit_signals();
    if (!fd) ::_exit(10);
    auto again = watch_quit_signals();
    if (!again || *again != *fd) ::_exit(11);
    if (drain_quit_signals(*fd) != 0) ::_exit(12);
    ::raise(SIGTERM);
    if (!readable(*fd)) ::_exit(13);
    if (drain_quit_signals(*fd) != 1) ::_exit(14);
    ::raise(SIGINT);
    ::raise(SIGTERM);
    if (!readable(*fd)) ::_exit(15);
    if (drain_quit_signals(*fd) != 2) ::_exit(16);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace fernhold::platform
