/*
 * Creates the missing folders, then opens the last one and does its checks through that
 * descriptor, so that swapping the path afterwards can't redirect them. Ownership is checked
 * before the mode is narrowed.
 */
#include "platform/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "util/os_error.h"

namespace fernhold::platform {
namespace {

util::Result<void> make_dirs(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  if (errno == EEXIST) return {};
  // ENOENT alone means a missing parent. With only /a present, /a/b/c fails here, the recursion
  // makes /a/b, and the second mkdir makes c.
  if (errno != ENOENT || !path.has_relative_path() || path.parent_path() == path) {
    return util::fail(util::Error::from_errno(errno).context(path.string()));
  }
  if (auto r = make_dirs(path.parent_path()); !r) return r;
  // EEXIST counts as success: another process may have made the folder meanwhile.
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return util::fail(util::Error::from_errno(errno).context(path.string()));
}

}  // namespace

util::Result<void> make_private_dir(const std::filesystem::path& path) {
  if (auto r = make_dirs(path.lexically_normal()); !r) return r;
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      return util::fail(util::Error(path.string() + " isn't a folder", util::os_error(err)));
    }
    return util::fail(util::Error::from_errno(err).context(path.string()));
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) {
    return util::fail(util::Error::from_errno(errno).context(path.string()));
  }
  if (st.st_uid != ::geteuid()) {
    return util::fail(
        util::Error(path.string() + " belongs to another user", util::os_error(EPERM)));
  }
  // Mode 0755 leaves 055 under the mask and is narrowed; 0700 leaves 0 and skips the call.
  if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0) {
    return util::fail(util::Error::from_errno(errno).context(path.string()));
  }
  return {};
}

}  // namespace fernhold::platform
