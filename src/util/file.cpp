/*
 * Reads a regular file into memory, and replaces a file by way of a temporary one. Both functions
 * retry an open that a signal interrupted, then hand the descriptor to an Fd, which closes it on
 * each return. Failures come back as error codes.
 */
#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "util/fd.h"
#include "util/os_error.h"

namespace fernhold::util {

std::expected<std::string, std::error_code> read_regular(const std::filesystem::path& path,
                                                         ReadRegular how) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (how.follow_links ? 0 : O_NOFOLLOW);
  int raw;
  do {
    raw = ::open(path.c_str(), flags);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(os_error(errno));
  Fd fd(raw);
  // The type is checked on the open descriptor, not on the path, so the file checked is the file
  // read.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(os_error(EINVAL));
  std::string data;
  char buf[16384];
  while (data.size() < how.limit) {
    // Asks for no more than the limit still allows: with a limit of 20000, a full first read
    // leaves 3616 for the second.
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, how.limit - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  const std::filesystem::path& temp,
                                                  std::string_view data) {
  int raw;
  do {
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(os_error(errno));
  Fd fd(raw);
  if (auto w = write_all(fd.get(), as_bytes(data)); !w) return w;
  // The data must be on disk before the rename, or a crash could leave `path` naming incomplete
  // content.
  if (::fsync(fd.get()) != 0 || !fd.close()) return std::unexpected(os_error(errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace fernhold::util
