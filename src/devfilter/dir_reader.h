#pragma once

#include <dirent.h>

#include <filesystem>
#include <memory>
#include <utility>

#include "devfilter/error.h"

namespace fernhold::devfilter {

// Reads a directory's entries straight from the kernel, without the extra
// status and flag calls of a DIR stream; "." and ".." are left out.
class DirReader {
 public:
  // Opens `dir`; with `follow` false a final symbolic link is refused.
  static Result<DirReader> open(const std::filesystem::path& dir, bool follow);

  DirReader(DirReader&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), len_(o.len_), at_(o.at_), buf_(std::move(o.buf_)) {}
  DirReader& operator=(DirReader&&) = delete;
  ~DirReader();

  // The next entry, nullptr at the end.
  Result<const dirent64*> next();
  // The directory's descriptor, for *at calls.
  int fd() const { return fd_; }

 private:
  static constexpr size_t kBufferSize = 32768;
  explicit DirReader(int fd) : fd_(fd), buf_(new char[kBufferSize]) {}

  int fd_;
  size_t len_ = 0;
  size_t at_ = 0;
  std::unique_ptr<char[]> buf_;  // operator new's alignment suits dirent64
};

}  // namespace fernhold::devfilter
