#include "platform/detached.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace fernhold::platform {
namespace {

// Between fork and exec only async-signal-safe calls are allowed: other
// threads may have held locks at the moment of the fork.
[[noreturn]] void exec_grandchild(char* const* argv, int report_fd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    sigaction(sig, &dfl, nullptr);
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    if (null_fd > 2) ::close(null_fd);
  }
  execv(argv[0], argv);
  int err = errno;
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

}  // namespace

util::Result<void> start_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty() || argv.front().front() != '/') {
    return util::fail(util::Error::invalid_input("a detached program needs an absolute path"));
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The grandchild reports a failed exec through this pipe; a successful exec
  // closes its end, so the parent reads nothing.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::fail(util::Error::from_errno(errno));
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);

  pid_t child = ::fork();
  if (child < 0) return util::fail(util::Error::from_errno(errno));
  if (child == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild == 0) exec_grandchild(args.data(), write_end.get());
    if (grandchild < 0) {
      int err = errno;
      ssize_t ignored = ::write(write_end.get(), &err, sizeof err);
      (void)ignored;
    }
    _exit(0);
  }
  write_end.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(read_end.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) return util::fail(util::Error::from_errno(err));
  return {};
}

}  // namespace fernhold::platform
