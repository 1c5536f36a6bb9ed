#include "platform/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

#include "util/hex.h"
#include "util/os_error.h"
#include "util/random.h"

namespace fernhold::platform {
namespace {

constexpr std::string_view kTempPrefix = ".~fh-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr size_t kTempDigits = 12;
// Tries at a fresh random name before giving up; a clash is already rare.
constexpr int kNameTries = 8;

util::Result<Fd> dup(int fd) {
  Fd out(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!out) return util::fail(util::Error::from_errno(errno));
  return out;
}

util::Error refused_link(std::string_view walked) {
  return util::Error(std::string(walked) + " is a symbolic link, and links are not followed",
                     util::os_error(ELOOP));
}

// Opens the folder `name` in `dir` without following a link.
int open_folder(int dir, const std::string& name) {
  return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Gives the unnamed file `file` the name `name` in `dir`; fails with EEXIST
// when something has the name.
int link_unnamed(int file, int dir, const char* name) {
  // Linking by descriptor needs a capability; through /proc it does not.
  if (::linkat(file, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT && errno != EPERM) return -1;
  std::string proc = "/proc/self/fd/" + std::to_string(file);
  return ::linkat(AT_FDCWD, proc.c_str(), dir, name, AT_SYMLINK_FOLLOW);
}

Entry::Type type_of(mode_t mode) {
  if (S_ISREG(mode)) return Entry::Type::File;
  if (S_ISDIR(mode)) return Entry::Type::Folder;
  if (S_ISLNK(mode)) return Entry::Type::Link;
  return Entry::Type::Other;
}

}  // namespace

std::string temp_name() {
  std::array<uint8_t, kTempDigits / 2> bytes;
  util::random_bytes(bytes);
  return std::string(kTempPrefix) + util::to_hex(bytes) + std::string(kTempSuffix);
}

bool is_temp_name(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kTempDigits + kTempSuffix.size() ||
      !name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) {
    return false;
  }
  return std::ranges::all_of(name.substr(kTempPrefix.size(), kTempDigits), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// ---- Folder ----

util::Result<Folder> Folder::open(const std::filesystem::path& path, bool create,
                                  Temporaries temporaries) {
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return util::fail(util::Error::from_code(ec).context(path.string()));
  }
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return util::fail(util::Error::from_errno(errno).context(path.string()));
  return Folder(std::move(fd), temporaries);
}

util::Result<Folder> Folder::folder(std::string_view relative, bool create) const {
  // Checked whole before anything is made.
  for (size_t start = 0; !relative.empty() && start <= relative.size();) {
    const size_t end = std::min(relative.find('/', start), relative.size());
    const std::string_view name = relative.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") {
      return util::fail(util::Error::invalid_input(std::string(relative) +
                                                   " is not a relative path of plain names"));
    }
    start = end + 1;
  }
  auto cur = dup(fd_.get());
  if (!cur) return util::fail(cur.error());
  // Fd cannot be assigned: each step's handle replaces the last in place.
  std::optional<Fd> here;
  here.emplace(std::move(*cur));
  size_t start = 0;
  while (!relative.empty() && start <= relative.size()) {
    const size_t end = std::min(relative.find('/', start), relative.size());
    const std::string name(relative.substr(start, end - start));
    const std::string_view walked = relative.substr(0, end);
    int next = open_folder(here->get(), name);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(here->get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        return util::fail(util::Error::from_errno(errno).context(std::string(walked)));
      }
      next = open_folder(here->get(), name);
    }
    if (next < 0) {
      const int err = errno;
      struct stat st;
      // Refused as a link whatever the kernel's errno for it.
      if (err == ELOOP ||
          (err == ENOTDIR && ::fstatat(here->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(st.st_mode))) {
        return util::fail(refused_link(walked));
      }
      return util::fail(util::Error::from_errno(err).context(std::string(walked)));
    }
    here.emplace(next);
    start = end + 1;
  }
  return Folder(std::move(*here), temporaries_);
}

util::Result<Entry> Folder::stat(std::string_view name) const {
  struct stat st;
  if (::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Entry{};
    return util::fail(util::Error::from_errno(errno).context(std::string(name)));
  }
  return Entry{type_of(st.st_mode), static_cast<uint64_t>(st.st_size),
               int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
               static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

util::Result<TempFile> Folder::temp() const {
  // A folder removed since it was opened could never take the file.
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return util::fail(util::Error::from_errno(errno));
  if (st.st_nlink == 0) return util::fail(util::Error::from_errno(ENOENT));
  auto dir = dup(fd_.get());
  if (!dir) return util::fail(dir.error());
  if (temporaries_ == Temporaries::UnnamedWhereSupported) {
    Fd file(::openat(fd_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (file) {
      // Locked like a named one, for the moment it has a name of ours.
      ::flock(file.get(), LOCK_EX);
      return TempFile(std::move(*dir), std::move(file), "");
    }
    // Anything but a file system without unnamed files is a failure.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return util::fail(util::Error::from_errno(errno));
    }
  }
  for (int i = 0; i < kNameTries; ++i) {
    std::string name = temp_name();
    Fd file(::openat(fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0666));
    if (!file) {
      if (errno == EEXIST) continue;
      return util::fail(util::Error::from_errno(errno));
    }
    // Locked for as long as this writer lives. A sweep that took the lock
    // first has removed the name by the time the lock is ours: then start
    // again under another name.
    ::flock(file.get(), LOCK_EX);
    struct stat mine, named;
    if (::fstat(file.get(), &mine) == 0 &&
        ::fstatat(fd_.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_ino == named.st_ino && mine.st_dev == named.st_dev) {
      return TempFile(std::move(*dir), std::move(file), std::move(name));
    }
  }
  return util::fail(util::Error::from_errno(EEXIST).context("making a temporary file"));
}

util::Result<bool> Folder::rename(std::string_view from, const Folder& dest, std::string_view to,
                                  Replace how) const {
  const std::string a(from), b(to);
  auto moved = rename_at(fd_, a, dest.fd_, b, how);
  if (!moved) return util::fail(std::move(moved.error()).context(a));
  return moved;
}

util::Result<size_t> Folder::remove_stale_temporaries() const {
  // A description of its own: reading a folder moves its position.
  int listing = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return util::fail(util::Error::from_errno(errno));
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    int err = errno;
    ::close(listing);
    return util::fail(util::Error::from_errno(err));
  }
  size_t removed = 0;
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    if (!is_temp_name(e->d_name)) continue;
    // Never blocks, never follows a link: only our own regular files.
    Fd file(::openat(fd_.get(), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A writer that lives holds the lock.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::unlinkat(fd_.get(), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  if (err != 0) return util::fail(util::Error::from_errno(err));
  return removed;
}

// ---- TempFile ----

TempFile::~TempFile() {
  if (!name_.empty() && dir_) ::unlinkat(dir_.get(), name_.c_str(), 0);
}

util::Result<void> TempFile::write_all(util::ByteView data) {
  return platform::write_all(file_, data);
}

util::Result<bool> TempFile::publish(std::string_view name, Replace how) {
  const std::string target(name);
  if (::fsync(file_.get()) != 0) return util::fail(util::Error::from_errno(errno));
  if (name_.empty()) {
    if (how == Replace::No) {
      if (link_unnamed(file_.get(), dir_.get(), target.c_str()) == 0) return true;
      if (errno == EEXIST) return false;
      return util::fail(util::Error::from_errno(errno).context(target));
    }
    // Replacing takes a rename, which needs a name to rename from.
    for (int i = 0; name_.empty(); ++i) {
      std::string temp = temp_name();
      if (link_unnamed(file_.get(), dir_.get(), temp.c_str()) == 0) {
        name_ = std::move(temp);
      } else if (errno != EEXIST || i + 1 == kNameTries) {
        return util::fail(util::Error::from_errno(errno).context(target));
      }
    }
  }
  auto moved = rename_at(dir_, name_, dir_, target, how);
  if (!moved) return util::fail(std::move(moved.error()).context(target));
  if (!*moved) return false;
  name_.clear();
  return true;
}

}  // namespace fernhold::platform
