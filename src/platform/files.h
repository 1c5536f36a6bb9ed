#pragma once

// Files and folders: owned descriptors, status, reading and writing whole
// buffers, flushing to disk, renames that never replace, directory listings.
// The Linux implementation is files_linux.cpp.
//
// Every function is a plain blocking call without shared state: any thread
// may call any of them at any time, and concurrent calls meet only in the
// file system. Failures are `util::Error`s carrying the system's error code
// (so `error.code() == std::errc::...` tells kinds apart) and its message
// ("No such file or directory (os error 2)"). Paths are the file system's
// bytes.
//
// Operations relative to an open folder (the `_at` forms) take the folder's
// descriptor and a single name or relative path below it; they are the way
// to work beneath a folder without going through its path again.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "util/bytes.h"
#include "util/error.h"
#include "util/file_time.h"

namespace fernhold::platform {

// Owns an open file or folder and closes it on every path out of a scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  // The system's descriptor, for calls this layer does not wrap; -1 when
  // nothing is open.
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now, reporting the error that a deferred write may surface here.
  [[nodiscard]] util::Result<void> close();
  // Closes, ignoring any error (a file only read, or one being abandoned).
  void reset();

 private:
  int fd_ = -1;
};

enum class FileType : uint8_t { regular, directory, symlink, other };

// Whether a final symbolic link is followed.
enum class Links : uint8_t { follow, no_follow };

struct FileStatus {
  FileType type = FileType::other;
  uint64_t size = 0;
  util::FileTime modified;

  bool is_regular() const { return type == FileType::regular; }
  bool is_directory() const { return type == FileType::directory; }
};

[[nodiscard]] util::Result<FileStatus> status(const std::filesystem::path& path,
                                              Links links = Links::follow);
[[nodiscard]] util::Result<FileStatus> status(const Fd& file);
// The status of `name` inside the open folder `dir`, never following a link.
[[nodiscard]] util::Result<FileStatus> status_at(const Fd& dir, const char* name);

// ---- opening ----

struct OpenForReading {
  Links links = Links::follow;
  // Opens without waiting and reads without blocking, so that a pipe or a
  // device under the name cannot stall the caller; also never makes a
  // terminal the controlling one.
  bool nonblocking = false;
};
[[nodiscard]] util::Result<Fd> open_for_reading(const std::filesystem::path& path,
                                                OpenForReading how = {});
struct OpenForWriting {
  // What becomes of a file already there: emptied, written after its end,
  // or refused (`file_exists`).
  enum class Existing : uint8_t { truncate, append, refuse };
  Existing existing = Existing::truncate;
  // The permission bits of a new file, less the process's umask.
  uint32_t mode = 0666;
  // With `no_follow`, a symbolic link at the name is refused.
  Links links = Links::follow;
};
// Opens the file for writing, creating it when missing.
[[nodiscard]] util::Result<Fd> open_for_writing(const std::filesystem::path& path,
                                                OpenForWriting how = {});
// Opens a folder (never anything else), e.g. to list it or to flush it.
[[nodiscard]] util::Result<Fd> open_folder(const std::filesystem::path& path,
                                           Links links = Links::follow);

// ---- reading and writing ----

// One read of at most `out.size()` bytes at the file's position; 0 at the end
// (and, for a non-blocking file, an error `resource_unavailable_try_again`
// when nothing is there yet).
[[nodiscard]] util::Result<size_t> read_some(const Fd& file, std::span<uint8_t> out);
// Reads from `offset` until `out` is full or the file ends; the count read.
[[nodiscard]] util::Result<size_t> read_at(const Fd& file, std::span<uint8_t> out, uint64_t offset);
// Writes all of `data`, going on after short writes and interruptions.
[[nodiscard]] util::Result<void> write_all(const Fd& file, util::ByteView data);
// Flushes the file's content and metadata to the disk.
[[nodiscard]] util::Result<void> flush(const Fd& file);
// Flushes a folder's entries to the disk, so that names created, renamed or
// removed in it survive a crash; an empty path is the working folder.
[[nodiscard]] util::Result<void> flush_folder(const std::filesystem::path& path);
// Sets the modification time, leaving the access time alone.
[[nodiscard]] util::Result<void> set_modified(const Fd& file, util::FileTime time);

struct ReadRegular {
  Links links = Links::follow;
  size_t limit = std::numeric_limits<size_t>::max();  // bytes read at most
};
// Reads a small file whole, or its first `limit` bytes. It is opened without
// blocking and read only when it is a regular file (otherwise
// `invalid_argument`), so that a pipe or device under the name cannot stall
// the caller.
[[nodiscard]] util::Result<std::string> read_regular(const std::filesystem::path& path,
                                                     ReadRegular how = {});

// Replaces the file at `path` with `data` in one step: writes the temporary
// sibling `temp` (created or truncated), flushes it to disk and renames it
// over `path`. A reader sees the old content or the new, never a mix. On a
// failure `temp` may be left for the caller to remove.
[[nodiscard]] util::Result<void> replace_file(const std::filesystem::path& path,
                                              const std::filesystem::path& temp,
                                              util::ByteView data);

// ---- names ----

// Creates one folder (mode 0777 less the umask); `file_exists` when
// something is there already.
[[nodiscard]] util::Result<void> make_folder(const std::filesystem::path& path);
// Renames `from` to `to`, replacing a file at `to`.
[[nodiscard]] util::Result<void> rename_replacing(const std::filesystem::path& from,
                                                  const std::filesystem::path& to);
// Renames `from` to `to` unless something is at `to`: false, and nothing
// changed, when something was. Never replaces, even racing another writer.
[[nodiscard]] util::Result<bool> rename_no_replace(const std::filesystem::path& from,
                                                   const std::filesystem::path& to);

// Whether a rename may put a file in place of an existing entry.
enum class Replace { No, Yes };
// Renames `from` in the open folder `dir` to `to` in the open folder
// `dest` (single names or paths relative to them). With `Replace::No`, as
// `rename_no_replace`: false, and nothing changed, when something is at `to`.
[[nodiscard]] util::Result<bool> rename_at(const Fd& dir, const std::string& from, const Fd& dest,
                                           const std::string& to, Replace how);
// Removes a file or link (never a folder).
[[nodiscard]] util::Result<void> remove_file(const std::filesystem::path& path);
// Removes an empty folder.
[[nodiscard]] util::Result<void> remove_folder(const std::filesystem::path& path);

// ---- listing ----

// One entry of a listing. The type is what the listing says, which some file
// systems leave unknown: ask `status_at` then.
struct DirEntry {
  const char* name;  // lent until the next call of `next`
  std::optional<FileType> type;
};

// Reads a folder's entries straight from the kernel, in large batches,
// without a status call per entry; "." and ".." are left out. One thread at
// a time.
class DirReader {
 public:
  [[nodiscard]] static util::Result<DirReader> open(const std::filesystem::path& dir,
                                                    Links links = Links::follow);

  DirReader(DirReader&&) noexcept = default;
  DirReader& operator=(DirReader&&) noexcept = default;

  // The next entry; none at the end.
  [[nodiscard]] util::Result<std::optional<DirEntry>> next();
  // The folder, for `status_at`.
  const Fd& folder() const { return fd_; }

 private:
  static constexpr size_t kBufferSize = 32768;
  explicit DirReader(Fd fd);

  Fd fd_;
  size_t len_ = 0;
  size_t at_ = 0;
  std::unique_ptr<char[]> buf_;
};

}  // namespace fernhold::platform
