/*
 * Wraps the Linux file calls so that a failure's errno becomes a `util::Error`. Opening goes
 * through `open_fd`, which adds close-on-exec and gives the descriptor an owner; opens, reads and
 * writes go through `retry`, so callers do not see interruptions by signals. Larger operations are
 * built from the small ones: `read_regular` opens, checks and then reads, and `replace_file`
 * writes, flushes, closes and renames in that order. `DirReader` hands out entries from a buffer
 * that it refills from the kernel.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace fernhold::platform {
namespace {

// Reads errno, so it must run before any other call that could change it.
std::unexpected<util::Error> last_error() {
  return util::fail(util::Error::from_errno(errno));
}

// Retries a call that an interrupting signal cut short.
template <class F>
auto retry(F&& call) {
  // Takes the call's own return type, so it serves both `open` (int) and `read` (ssize_t). errno
  // counts only when the result is negative.
  decltype(call()) r;
  do {
    r = call();
  } while (r < 0 && errno == EINTR);
  return r;
}

// Renames unless something is at `to`; false when something is.
util::Result<bool> no_replace(int dir, const char* from, int dest, const char* to) {
  if (::renameat2(dir, from, dest, to, RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  // These two codes can mean that the file system or the kernel lacks the flag; any other error is
  // final.
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  // File systems without the flag: a hard link fails just as well when the
  // target exists.
  if (::linkat(dir, from, dest, to, 0) != 0) {
    if (errno == EEXIST) return false;
    return last_error();
  }
  ::unlinkat(dir, from, 0);
  return true;
}

FileType type_of(mode_t mode) {
  if (S_ISREG(mode)) return FileType::regular;
  if (S_ISDIR(mode)) return FileType::directory;
  if (S_ISLNK(mode)) return FileType::symlink;
  return FileType::other;
}

FileStatus status_of(const struct stat& st) {
  return {type_of(st.st_mode), static_cast<uint64_t>(st.st_size),
          util::FileTime{static_cast<int64_t>(st.st_mtim.tv_sec),
                         static_cast<uint32_t>(st.st_mtim.tv_nsec)}};
}

// `mode` matters only when `flags` contain O_CREAT, so callers that merely open leave it at 0.
util::Result<Fd> open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  int fd = retry([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return last_error();
  return Fd(fd);
}

}  // namespace

util::Result<void> Fd::close() {
  // Linux releases the descriptor even when close is interrupted: never
  // close it twice, and an interruption is no failure.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return last_error();
  return {};
}

void Fd::reset() {
  // The member becomes -1 before the close, so a repeated reset, or the destructor after it, does
  // nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

util::Result<FileStatus> status(const std::filesystem::path& path, Links links) {
  struct stat st;
  int rc = links == Links::follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return last_error();
  return status_of(st);
}

util::Result<FileStatus> status(const Fd& file) {
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return last_error();
  return status_of(st);
}

util::Result<FileStatus> status_at(const Fd& dir, const char* name) {
  struct stat st;
  if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  return status_of(st);
}

util::Result<Fd> open_for_reading(const std::filesystem::path& path, OpenForReading how) {
  // O_NOFOLLOW concerns the last name of the path only: links among the folders before it are
  // still followed.
  int flags = O_RDONLY | (how.links == Links::follow ? 0 : O_NOFOLLOW);
  if (how.nonblocking) flags |= O_NONBLOCK | O_NOCTTY;
  return open_fd(path, flags);
}

util::Result<Fd> open_for_writing(const std::filesystem::path& path, OpenForWriting how) {
  int flags = O_WRONLY | O_CREAT | (how.links == Links::follow ? 0 : O_NOFOLLOW);
  switch (how.existing) {
    case OpenForWriting::Existing::truncate:
      flags |= O_TRUNC;
      break;
    case OpenForWriting::Existing::append:
      flags |= O_APPEND;
      break;
    case OpenForWriting::Existing::refuse:
      // Together with O_CREAT this checks and creates in one step, and refuses a symbolic link at
      // the name even when it points nowhere.
      flags |= O_EXCL;
      break;
  }
  return open_fd(path, flags, static_cast<mode_t>(how.mode));
}

util::Result<Fd> open_folder(const std::filesystem::path& path, Links links) {
  // The parent path of a bare name such as "a.txt" is empty; it stands for the working folder
  // here, so such a parent can be passed on unchanged.
  return open_fd(path.empty() ? std::filesystem::path(".") : path,
                 O_RDONLY | O_DIRECTORY | (links == Links::follow ? 0 : O_NOFOLLOW));
}

util::Result<size_t> read_some(const Fd& file, std::span<uint8_t> out) {
  ssize_t n = retry([&] { return ::read(file.get(), out.data(), out.size()); });
  if (n < 0) return last_error();
  return static_cast<size_t>(n);
}

util::Result<size_t> read_at(const Fd& file, std::span<uint8_t> out, uint64_t offset) {
  size_t done = 0;
  // A single pread may return less than asked. For 10 bytes at offset 4 of a 7-byte file, the
  // first round reads 3, the next reads 0 at offset 7, and the result is 3. The file's own
  // position does not move.
  while (done < out.size()) {
    ssize_t n = retry([&] {
      return ::pread(file.get(), out.data() + done, out.size() - done,
                     static_cast<off_t>(offset + done));
    });
    if (n < 0) return last_error();
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

util::Result<void> write_all(const Fd& file, util::ByteView data) {
  while (!data.empty()) {
    ssize_t n = retry([&] { return ::write(file.get(), data.data(), data.size()); });
    if (n < 0) return last_error();
    // Drops what was written and goes on with the rest: if 4 of 10 bytes went out, the next round
    // writes the remaining 6.
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

util::Result<void> flush(const Fd& file) {
  if (::fsync(file.get()) != 0) return last_error();
  return {};
}

util::Result<void> flush_folder(const std::filesystem::path& path) {
  auto dir = open_folder(path);
  if (!dir) return util::fail(std::move(dir.error()));
  return flush(*dir);
}

util::Result<void> set_modified(const Fd& file, util::FileTime time) {
  // futimens takes the access time first and the modification time second.
  const timespec times[2] = {
      {0, UTIME_OMIT},
      {static_cast<time_t>(time.sec), static_cast<long>(time.nsec)},
  };
  if (::futimens(file.get(), times) != 0) return last_error();
  return {};
}

util::Result<std::string> read_regular(const std::filesystem::path& path, ReadRegular how) {
  auto fd = open_for_reading(path, {.links = how.links, .nonblocking = true});
  if (!fd) return util::fail(std::move(fd.error()));
  // Asks the open descriptor, not the path, so the file checked is the file read even if the name
  // is replaced in between.
  auto st = status(*fd);
  if (!st) return util::fail(std::move(st.error()));
  if (!st->is_regular()) return util::fail(util::Error::from_errno(EINVAL));
  std::string data;
  uint8_t buf[16384];
  while (data.size() < how.limit) {
    // Asks for no more than is left of the limit: with a limit of 20000, a full first read of
    // 16384 leaves at most 3616 for the next.
    auto n = read_some(*fd, std::span(buf, std::min(sizeof buf, how.limit - data.size())));
    if (!n) return util::fail(std::move(n.error()));
    if (*n == 0) break;
    data.append(reinterpret_cast<const char*>(buf), *n);
  }
  return data;
}

util::Result<void> replace_file(const std::filesystem::path& path,
                                const std::filesystem::path& temp, util::ByteView data) {
  auto fd = open_for_writing(temp);
  // Carries the first error through the chain: each step below runs only if all before it
  // succeeded, so `path` stays untouched unless the new content is complete.
  util::Result<void> done = fd ? util::Result<void>() : util::fail(std::move(fd.error()));
  if (done) done = write_all(*fd, data);
  // The content must reach the disk before the rename; otherwise a crash could leave `path` naming
  // a file whose data was never written.
  if (done) done = flush(*fd);
  // Closed explicitly because closing can still report a write error, which the destructor would
  // ignore.
  if (done) done = fd->close();
  if (done) done = rename_replacing(temp, path);
  return done;
}

util::Result<void> make_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return last_error();
  return {};
}

util::Result<void> rename_replacing(const std::filesystem::path& from,
                                    const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

util::Result<bool> rename_no_replace(const std::filesystem::path& from,
                                     const std::filesystem::path& to) {
  // AT_FDCWD makes relative paths start at the working folder, as in a plain rename.
  return no_replace(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

util::Result<bool> rename_at(const Fd& dir, const std::string& from, const Fd& dest,
                             const std::string& to, Replace how) {
  // Only this branch can return false; with `Replace::Yes` the outcome is true or an error.
  if (how == Replace::No) return no_replace(dir.get(), from.c_str(), dest.get(), to.c_str());
  if (::renameat(dir.get(), from.c_str(), dest.get(), to.c_str()) != 0) return last_error();
  return true;
}

util::Result<void> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

util::Result<void> remove_folder(const std::filesystem::path& path) {
  if (::rmdir(path.c_str()) != 0) return last_error();
  return {};
}

// ---- DirReader ----

DirReader::DirReader(Fd fd) : fd_(std::move(fd)), buf_(new char[kBufferSize]) {}

util::Result<DirReader> DirReader::open(const std::filesystem::path& dir, Links links) {
  auto fd = open_folder(dir, links);
  if (!fd) return util::fail(std::move(fd.error()));
  return DirReader(std::move(*fd));
}

util::Result<std::optional<DirEntry>> DirReader::next() {
  for (;;) {
    // `at_` is the next record and `len_` the end of the batch. Both start at 0, so the first call
    // fills the buffer. The kernel delivers whole records only, so `at_` meets `len_` exactly.
    if (at_ == len_) {
      ssize_t n = retry([&] { return ::getdents64(fd_.get(), buf_.get(), kBufferSize); });
      if (n < 0) return last_error();
      if (n == 0) return std::nullopt;
      len_ = static_cast<size_t>(n);
      at_ = 0;
    }
    // operator new's alignment suits dirent64.
    const auto* de = reinterpret_cast<const dirent64*>(buf_.get() + at_);
    // Records differ in length, so each one gives the step to the next. Stepping before the check
    // below also gets "." and ".." out of the way of `continue`.
    at_ += de->d_reclen;
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    std::optional<FileType> type;
    switch (de->d_type) {
      // Leaves `type` empty, which tells the caller to ask `status_at`.
      case DT_UNKNOWN:
        break;
      case DT_REG:
        type = FileType::regular;
        break;
      case DT_DIR:
        type = FileType::directory;
        break;
      case DT_LNK:
        type = FileType::symlink;
        break;
      default:
        type = FileType::other;
        break;
    }
    // The name points into `buf_`, and a later refill overwrites it; a caller that keeps it must
    // copy it first.
    return DirEntry{de->d_name, type};
  }
}

}  // namespace fernhold::platform
