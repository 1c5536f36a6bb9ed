#pragma once

#include <unistd.h>

#include <cerrno>
#include <expected>
#include <system_error>
#include <utility>

#include "util/bytes.h"
#include "util/os_error.h"

namespace fernhold::util {

// Owns a file descriptor and closes it on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now, reporting the error that a deferred write may surface here
  // (in errno).
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

// Writes all of `data`, going on after short writes and interruptions.
inline std::expected<void, std::error_code> write_all(int fd, ByteView data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace fernhold::util
