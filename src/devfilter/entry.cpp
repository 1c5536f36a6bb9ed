#include "devfilter/entry.h"

#include <cerrno>

#include "util/utf8.h"

namespace fernhold::devfilter {

Entry Entry::make(std::string name, mode_t type, const struct stat* metadata) {
  Entry e;
  e.display_name = util::lossy_utf8(name);
  e.name = std::move(name);
  e.is_dir = S_ISDIR(type);
  e.is_symlink = S_ISLNK(type);
  if (S_ISREG(type) && metadata) {
    e.size = static_cast<uint64_t>(metadata->st_size);
    e.mtime = {static_cast<int64_t>(metadata->st_mtim.tv_sec),
               static_cast<uint32_t>(metadata->st_mtim.tv_nsec)};
  }
  return e;
}

Result<std::optional<Entry>> Entry::stat(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(Error::from_errno(errno));
  }
  return make(path.filename().native(), st.st_mode & S_IFMT, &st);
}

}  // namespace fernhold::devfilter
