#include "platform/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/thread.h"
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

util::Result<Entry> stat_at(int dir, std::string_view name) {
  struct stat st;
  if (::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Entry{};
    return util::fail(util::Error::from_errno(errno).context(std::string(name)));
  }
  return Entry{type_of(st.st_mode), static_cast<uint64_t>(st.st_size),
               int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
               static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// What a batch may hold of the descriptors the process may open.
size_t descriptor_share() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(limit.rlim_cur) / 4;
}

// Whether one syncfs puts on disk everything written to the file system of
// `fd`, and reports a failure to: Linux 5.8 and later report write errors
// through it, and these file systems write all of it. Elsewhere each file is
// flushed on its own.
bool syncfs_suffices(int fd) {
  static const bool kernel = [] {
    utsname u{};
    int major = 0, minor = 0;
    return ::uname(&u) == 0 && std::sscanf(u.release, "%d.%d", &major, &minor) == 2 &&
           (major > 5 || (major == 5 && minor >= 8));
  }();
  constexpr std::array<unsigned long, 4> kWhole = {
      0xEF53,      // ext2, ext3, ext4
      0x58465342,  // xfs
      0x9123683E,  // btrfs
      0xF2F52010,  // f2fs
  };
  struct statfs fs {};
  return kernel && ::fstatfs(fd, &fs) == 0 &&
         std::ranges::find(kWhole, static_cast<unsigned long>(fs.f_type)) != kWhole.end();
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
  return stat_at(fd_.get(), name);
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

util::Result<bool> Folder::remove(std::string_view name, bool folder) const {
  const std::string n(name);
  if (::unlinkat(fd_.get(), n.c_str(), folder ? AT_REMOVEDIR : 0) == 0) return true;
  if (errno == ENOENT) return false;
  return util::fail(util::Error::from_errno(errno).context(n));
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

util::Result<Entry> TempFile::stat(std::string_view name) const {
  return stat_at(dir_.get(), name);
}

util::Result<bool> TempFile::publish(std::string_view name, Replace how) {
  const std::string target(name);
  if (!flushed_ && ::fsync(file_.get()) != 0) {
    return util::fail(util::Error::from_errno(errno));
  }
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

// ---- FileBatch ----

FileBatch::FileBatch(BatchLimits limits)
    : max_descriptors_(std::max<size_t>(2, std::min(limits.files * 2, descriptor_share()))),
      max_bytes_(limits.bytes) {}

FileBatch::~FileBatch() {
  if (flusher_.joinable()) flusher_.join();
}

size_t FileBatch::descriptors() const {
  return 2 * open_ + published_.size();
}

bool FileBatch::full(size_t more_files, uint64_t more_bytes) const {
  return descriptors() + 2 * more_files + 2 > max_descriptors_ || bytes_ >= max_bytes_ ||
         more_bytes >= max_bytes_ - bytes_;
}

void TempFile::start_writeback() const {
  // Pages already being written are passed over, so a second call is cheap.
  ::sync_file_range(file_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

util::Result<void> FileBatch::add(TempFile file) {
  if (full()) return util::fail(util::Error::invalid_input("the batch of files is full"));
  struct stat st;
  if (::fstat(file.fd().get(), &st) != 0) return util::fail(util::Error::from_errno(errno));
  file.flushed_ = false;
  bytes_ += static_cast<uint64_t>(st.st_size);
  // Writing out begins now, while the next files are written, so that the
  // flush mostly waits for what is under way.
  file.start_writeback();
  const auto device = static_cast<uint64_t>(st.st_dev);
  auto fs = std::ranges::find(known_, device, &FileSystem::device);
  if (fs == known_.end()) {
    fs = known_.insert(known_.end(), FileSystem{device, syncfs_suffices(file.fd().get())});
  }
  files_.push_back({std::move(file), *fs});
  ++open_;
  return {};
}

void FileBatch::start_flush() {
  if (flusher_.joinable()) return;
  flusher_ = start_thread("flush", [this] { outcome_ = flush_now(); });
}

util::Result<void> FileBatch::flush() {
  if (!flusher_.joinable()) return flush_now();
  flusher_.join();
  return std::exchange(outcome_, util::Result<void>{});
}

util::Result<void> FileBatch::flush_now() {
  // The files added since the last flush, and every file system they or the
  // folders with new entries are on.
  std::vector<Added*> files;
  std::vector<std::pair<FileSystem, int>> systems;  // with a descriptor on it
  auto note = [&](FileSystem fs, int fd) {
    if (std::ranges::none_of(systems, [&](const auto& s) { return s.first.device == fs.device; })) {
      systems.emplace_back(fs, fd);
    }
  };
  for (Added& a : files_) {
    if (!a.file || a.file->flushed_) continue;
    files.push_back(&a);
    note(a.fs, a.file->fd().get());
  }
  for (const Published& p : published_)
    note(p.fs, p.folder.get());

  auto fail = [&](int err) {
    failed_ = true;
    return util::fail(util::Error::from_errno(err).context("flushing written files to disk"));
  };
  for (const auto& [fs, fd] : systems) {
    if (fs.whole && ::syncfs(fd) != 0) return fail(errno);
  }
  for (Added* a : files) {
    int rc = 0;
    if (!a->fs.whole) {
      rc = ::fsync(a->file->fd().get());
    } else {
      // The file's own write errors, which a syncfs through another
      // descriptor need not report; its pages are on disk by now.
      rc = ::sync_file_range(
          a->file->fd().get(), 0, 0,
          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    }
    if (rc != 0) return fail(errno);
  }
  for (const Published& p : published_) {
    if (!p.fs.whole && ::fsync(p.folder.get()) != 0) return fail(errno);
  }
  for (Added* a : files)
    a->file->flushed_ = true;
  published_.clear();
  failed_ = false;
  return {};
}

util::Result<bool> FileBatch::publish(size_t index, std::string_view name, Replace how) {
  if (index >= files_.size() || !files_[index].file) {
    return util::fail(util::Error::invalid_input("no such file in the batch"));
  }
  if (failed_) {
    return util::fail(util::Error::invalid_input("not published: the batch's flush failed"));
  }
  TempFile& file = *files_[index].file;
  const FileSystem fs = files_[index].fs;
  struct stat folder;
  if (::fstat(file.dir_.get(), &folder) != 0) return util::fail(util::Error::from_errno(errno));
  auto published = file.publish(name, how);
  // The folder, for the next flush to put the new entry on disk: one handle
  // for each folder, or for each file system that one syncfs covers.
  if (published && *published && std::ranges::none_of(published_, [&](const Published& p) {
        return p.fs.device == fs.device && (fs.whole || p.inode == folder.st_ino);
      })) {
    published_.push_back({std::move(file.dir_), fs, static_cast<uint64_t>(folder.st_ino)});
  }
  // Its descriptors are not needed any more, whatever happened.
  files_[index].file.reset();
  --open_;
  return published;
}

util::Result<Entry> FileBatch::stat(size_t index, std::string_view name) const {
  if (index >= files_.size() || !files_[index].file) {
    return util::fail(util::Error::invalid_input("no such file in the batch"));
  }
  return files_[index].file->stat(name);
}

void FileBatch::clear() {
  if (flusher_.joinable()) {
    flusher_.join();
    outcome_ = {};
  }
  files_.clear();
  open_ = 0;
  bytes_ = 0;
  failed_ = false;
}

}  // namespace fernhold::platform
