/*
 * Opens a directory as a raw descriptor and walks its records in a buffer that getdents64 refills
 * once used up.
 */
#include "devfilter/dir_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fernhold::devfilter {

Result<DirReader> DirReader::open(const std::filesystem::path& dir, bool follow) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd = ::open(dir.c_str(), flags);
  if (fd < 0) return std::unexpected(Error::from_errno(errno));
  return DirReader(fd);
}

DirReader::~DirReader() {
  // A moved-from reader holds -1 and closes nothing.
  if (fd_ >= 0) ::close(fd_);
}

// The returned record lies in buf_, so a later call may overwrite it.
Result<const dirent64*> DirReader::next() {
  while (true) {
    if (at_ == len_) {
      ssize_t n = ::getdents64(fd_, buf_.get(), kBufferSize);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(Error::from_errno(errno));
      if (n == 0) return nullptr;
      len_ = static_cast<size_t>(n);
      at_ = 0;
    }
    const auto* de = reinterpret_cast<const dirent64*>(buf_.get() + at_);
    // Records vary in length; d_reclen leads to the next.
    at_ += de->d_reclen;
    if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0) return de;
  }
}

}  // namespace fernhold::devfilter
