#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "platform/files.h"
#include "platform/process.h"

namespace fernhold::platform {
namespace {

constexpr auto kPollStep = std::chrono::milliseconds(100);

std::unexpected<util::Error> os_fail(int err) {
  return util::fail(util::Error::from_errno(err));
}

// The exit code of a wait status; none when a signal ended the program.
std::optional<int> exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

// Kills the program with everything it started and reaps it, so that no child is left
// running or as a zombie.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Our end of a pipe: non-blocking, closed on exec by every other child.
bool set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

}  // namespace

util::Result<Finished> run(const Command& cmd, const RunOptions& spec) {
  Fd in_ours, in_theirs, out_ours, out_theirs, err_ours, err_theirs;
  if (spec.input) {
    // A socket rather than a pipe: sending with MSG_NOSIGNAL cannot raise
    // SIGPIPE in this process when git stops reading early.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return os_fail(errno);
    in_ours = Fd(sv[0]);
    in_theirs = Fd(sv[1]);
    ::shutdown(in_ours.get(), SHUT_RD);
    ::shutdown(in_theirs.get(), SHUT_WR);
  }
  auto make_pipe = [](Fd& ours, Fd& theirs) -> bool {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    ours = Fd(p[0]);
    theirs = Fd(p[1]);
    return true;
  };
  if (spec.collect_out && !make_pipe(out_ours, out_theirs)) return os_fail(errno);
  if (!make_pipe(err_ours, err_theirs)) return os_fail(errno);
  for (Fd* fd : {&in_ours, &out_ours, &err_ours}) {
    if (*fd && !set_nonblocking(fd->get())) return os_fail(errno);
  }

  SpawnSetup setup;
  auto* actions = &setup.actions;
  if (in_theirs) {
    posix_spawn_file_actions_adddup2(actions, in_theirs.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (out_theirs) {
    posix_spawn_file_actions_adddup2(actions, out_theirs.get(), STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(actions, err_theirs.get(), STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(actions, cmd.dir.c_str());
  // Its own process group, so that a kill reaches the helpers it starts
  // (git's remote helpers, ssh); default signal handling whatever ours is.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : cmd.env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid;
  int rc =
      ::posix_spawnp(&pid, cmd.program.c_str(), actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return os_fail(rc);
  in_theirs.reset();
  out_theirs.reset();
  err_theirs.reset();

  Finished done;
  int status = 0;
  size_t sent = 0;
  bool exited = false;
  // Any failure below leaves no child behind.
  auto abandon = [&](int err) {
    kill_and_reap(pid);
    return os_fail(err);
  };
  auto drain = [&](Fd& fd, util::Bytes* keep) -> int {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        if (keep) keep->insert(keep->end(), buf, buf + n);
        continue;
      }
      if (n == 0) {
        fd.reset();
        return 0;
      }
      if (errno == EINTR) continue;
      return errno == EAGAIN ? 0 : errno;
    }
  };

  for (;;) {
    auto timeout = std::chrono::milliseconds(-1);
    if (spec.deadline) {
      // Exit is asked at every turn: helpers of the program may keep its
      // pipes open after the program itself has finished.
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w < 0 && errno != EINTR) return abandon(errno);
      if (w == pid) {
        exited = true;
        break;
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= *spec.deadline) {
        kill_and_reap(pid);
        done.timed_out = true;
        return done;
      }
      timeout = std::min<std::chrono::milliseconds>(
          kPollStep, std::chrono::ceil<std::chrono::milliseconds>(*spec.deadline - now));
    }

    std::array<pollfd, 3> fds;
    nfds_t n = 0;
    Fd* owners[3];
    if (in_ours) owners[n] = &in_ours, fds[n++] = {in_ours.get(), POLLOUT, 0};
    if (out_ours) owners[n] = &out_ours, fds[n++] = {out_ours.get(), POLLIN, 0};
    if (err_ours) owners[n] = &err_ours, fds[n++] = {err_ours.get(), POLLIN, 0};
    if (n == 0 && !spec.deadline) break;
    int ready = ::poll(fds.data(), n, static_cast<int>(timeout.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      Fd& fd = *owners[k];
      if (&fd == &in_ours) {
        // Whatever goes wrong feeding the program shows in its exit.
        const auto& input = *spec.input;
        while (sent < input.size()) {
          ssize_t w = ::send(fd.get(), input.data() + sent, input.size() - sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
          if (w > 0) {
            sent += static_cast<size_t>(w);
          } else if (w < 0 && errno == EINTR) {
            continue;
          } else {
            break;
          }
        }
        if (sent == input.size() || errno != EAGAIN) fd.reset();
      } else if (int err = drain(
                     fd, &fd == &out_ours ? &done.out : (spec.collect_err ? &done.err : nullptr))) {
        return abandon(err);
      }
    }
  }

  while (!exited) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return abandon(errno);
  }
  done.exit_code = exit_code_of(status);
  return done;
}

}  // namespace fernhold::platform
