#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace fernhold::platform {

util::Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path dir = path.parent_path();
  if (!dir.empty() && !std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return util::fail(util::Error::from_code(ec));
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  util::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return util::fail(util::Error::from_errno(errno));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return util::fail(util::Error::from_errno(errno));
  }
  return FileLock(std::move(fd));
}

}  // namespace fernhold::platform
