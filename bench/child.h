#pragma once

// Child processes for benchmarks that measure one program per process: the
// child reads its standard input from a pipe the parent holds, so that
// closing the pipe is how the parent asks it to end.

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace bench {

class Child {
 public:
  // Starts `argv` (argv[0] a path) with its standard input on a new pipe.
  static Child spawn(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    std::vector<char*> args;
    for (const auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    if (rc != 0) {
      ::close(fds[1]);
      throw std::runtime_error(argv[0] + ": " + std::strerror(rc));
    }
    return Child(pid, fds[1]);
  }

  Child(Child&& o) noexcept : pid_(o.pid_), in_(o.in_) { o.pid_ = -1, o.in_ = -1; }
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) ::waitpid(pid_, &status_, 0);
  }

  // Writes a line to the child's standard input.
  void say(std::string_view line) {
    std::string text(line);
    text += '\n';
    for (size_t done = 0; done < text.size();) {
      ssize_t n = ::write(in_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        throw std::runtime_error("writing to a child: " + std::string(std::strerror(errno)));
      done += static_cast<size_t>(n);
    }
  }

  // The child's peak resident memory so far in KiB (0 once it ended). Read
  // from the system's view of the running process: the usage a wait
  // reports counts the parent's memory at the spawn too.
  long peak_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return 0;
  }

  // CPU time (user and system) the child has used so far, in seconds: its
  // main thread's alone, and all its threads'.
  std::pair<double, double> cpu_seconds() const {
    auto read = [](const std::string& path) {
      std::ifstream stat(path);
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // The fields after the command name, which may hold spaces.
      std::istringstream rest(text.substr(text.rfind(')') + 2));
      std::string field;
      unsigned long long user = 0, system = 0;
      for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
      }
      return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    };
    const std::string proc = "/proc/" + std::to_string(pid_);
    return {read(proc + "/task/" + std::to_string(pid_) + "/stat"), read(proc + "/stat")};
  }

  // Closes the child's standard input and waits for it to end; throws when
  // it failed.
  void wait() {
    if (in_ >= 0) ::close(in_), in_ = -1;
    while (pid_ > 0 && ::waitpid(pid_, &status_, 0) < 0) {
      if (errno != EINTR) throw std::runtime_error(std::strerror(errno));
    }
    pid_ = -1;
    if (!WIFEXITED(status_) || WEXITSTATUS(status_) != 0)
      throw std::runtime_error("a child process failed (status " + std::to_string(status_) + ")");
  }

  // False once the child has ended on its own.
  bool alive() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, &status_, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
  }

 private:
  Child(pid_t pid, int in) : pid_(pid), in_(in) {}
  pid_t pid_;
  int in_;
  int status_ = 0;
};

}  // namespace bench
