#include "util/file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(os_error(EINVAL));
  std::string data;
  char buf[16384];
  while (data.size() < how.limit) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, how.limit - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  std::string_view content, unsigned mode) {
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(os_error(errno));
  auto fail = [&](int err) -> std::expected<void, std::error_code> {
    ::unlink(temp.c_str());
    return std::unexpected(os_error(err));
  };
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail(errno);
  if (auto w = write_all(fd.get(), as_bytes(content)); !w) return fail(w.error().value());
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (!fd.close()) return fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace fernhold::util
