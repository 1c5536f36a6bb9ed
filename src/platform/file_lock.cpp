/*
 * Locks a file with flock and holds the lock through the descriptor that the `FileLock` owns, so
 * closing it lets go. Both ways of acquiring go through `take`, which creates what is missing and
 * then either waits or gives up at once.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>

namespace fernhold::platform {

util::Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  auto lock = take(path, true);
  if (!lock) return util::fail(std::move(lock.error()));
  // A waiting `take` returns a lock or an error, never an empty optional, so both dereferences
  // hold.
  return std::move(**lock);
}

util::Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path) {
  return take(path, false);
}

util::Result<std::optional<FileLock>> FileLock::take(const std::filesystem::path& path, bool wait) {
  std::error_code ec;
  std::filesystem::path dir = path.parent_path();
  if (!dir.empty() && !std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return util::fail(util::Error::from_code(ec));
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  // O_CLOEXEC keeps programs we start from inheriting the descriptor and with it the lock. The
  // file is not truncated, since the current holder's text may be in it.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return util::fail(util::Error::from_errno(errno));
  while (::flock(fd.get(), wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
    if (!wait && errno == EWOULDBLOCK) return std::optional<FileLock>{};
    if (errno != EINTR) return util::fail(util::Error::from_errno(errno));
  }
  return std::optional<FileLock>(FileLock(std::move(fd)));
}

util::Result<void> FileLock::write(std::string_view text) {
  // Truncating does not move the file position; without the seek a second write would start with a
  // gap of zero bytes.
  if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) {
    return util::fail(util::Error::from_errno(errno));
  }
  return write_all(fd_, util::as_bytes(text));
}

}  // namespace fernhold::platform
