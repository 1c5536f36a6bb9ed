#include "store/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "util/fd.h"
#include "util/hex.h"
#include "util/os_error.h"
#include "util/random.h"
#include "util/utf8.h"

namespace fernhold::store {
namespace fs = std::filesystem;
using util::Fd;

namespace {

std::error_code last_error() {
  return util::os_error(errno);
}

std::unexpected<Error> fail_errno() {
  return fail(Error::from_io(last_error()));
}

class Dir {
 public:
  explicit Dir(DIR* d) : d_(d) {}
  ~Dir() {
    if (d_) ::closedir(d_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

// Whether `part` may be one component of a key: it must name an entry of its
// own folder, not the folder itself or its parent.
bool valid_part(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && part.find('\0') == std::string_view::npos;
}

// Whether every "/"-separated part of `path` is valid (so `path` is neither
// empty nor begins or ends with "/").
bool valid_parts(std::string_view path) {
  for (;;) {
    size_t slash = path.find('/');
    if (!valid_part(path.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

Error invalid_key(std::string_view key) {
  return Error::io(std::make_error_code(std::errc::invalid_argument),
                   fmt::format("invalid object key \"{}\"", key));
}

// Opens a folder for fsync; an empty path is the working folder.
Result<void> sync_dir(const fs::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return fail_errno();
  return {};
}

// Creates `dir` and the folders above it that are missing. New folders are
// made durable in their parents, so an object published into them survives a
// crash together with its path.
Result<void> make_dirs(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(Error::from_io(util::os_error(ENOTDIR)));
      break;
    }
    if (errno != ENOENT) return fail_errno();
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another writer may create the same folder at the same moment.
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) return fail_errno();
    if (auto r = sync_dir(it->parent_path()); !r) return r;
  }
  return {};
}

// Writes the temporary file and flushes it to disk, so that the rename never
// publishes an object whose bytes a crash could lose.
Result<void> write_durably(const fs::path& path, ByteView data) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return fail_errno();
  if (auto r = util::write_all(fd.get(), data); !r) return fail(Error::from_io(r.error()));
  if (::fsync(fd.get()) != 0 || !fd.close()) return fail_errno();
  return {};
}

// Reads from `offset` until `out` is full or the file ends; the count read.
std::expected<size_t, std::error_code> read_at(int fd, std::span<uint8_t> out, uint64_t offset) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// The entry's own type (never following a symbolic link), or an error.
std::expected<bool, std::error_code> is_folder(DIR* dir, const dirent* entry) {
  if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
  struct stat st;
  if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(last_error());
  return S_ISDIR(st.st_mode);
}

// Calls `visit(name, is_folder)` for each entry of an open folder but "." and
// "..". A failure to read an entry or its type ends the walk with that error.
template <class Visit>
Result<void> each_entry(DIR* dir, Visit&& visit) {
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return fail_errno();
      return {};
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    auto folder = is_folder(dir, entry);
    if (!folder) return fail(Error::from_io(folder.error()));
    visit(name, *folder);
  }
}

// An object opened for reading, with its size when it was opened. Refused
// keys and failures are errors of a read (`backend::not_found`).
struct Opened {
  Fd fd;
  uint64_t size;
};
Result<Opened> open_object(const fs::path& root, std::string_view key) {
  if (!valid_parts(key)) return fail(invalid_key(key));
  Fd fd(::open((root / key).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(backend::not_found(last_error(), key));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(backend::not_found(last_error(), key));
  return Opened{std::move(fd), static_cast<uint64_t>(st.st_size)};
}

}  // namespace

fs::path local_temp_path(const fs::path& path, std::string_view digits) {
  fs::path tmp = path;
  tmp.replace_extension(fmt::format("tmp-{}", digits));
  return tmp;
}

namespace backend {

Error not_found(std::error_code ec, std::string_view key) {
  if (ec == std::errc::no_such_file_or_directory) return Error::not_found(std::string(key));
  return Error::io(ec);
}

}  // namespace backend

Result<void> Local::put(std::string_view key, ByteView data) {
  if (!valid_parts(key)) return fail(invalid_key(key));
  fs::path path = root_ / key;
  fs::path parent = path.parent_path();
  if (auto r = make_dirs(parent); !r) return r;

  std::array<uint8_t, 6> suffix;
  util::random_bytes(suffix);
  fs::path tmp = local_temp_path(path, util::to_hex(suffix));
  if (auto r = write_durably(tmp, data); !r) {
    // Nothing else would ever remove it.
    ::unlink(tmp.c_str());
    return r;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto e = Error::from_io(last_error());
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  }
  return sync_dir(parent);
}

Result<Bytes> Local::get(std::string_view key) {
  auto object = open_object(root_, key);
  if (!object) return fail(object.error());

  // The size is a hint: read to the end whatever it turns out to be.
  Bytes out(object->size + 1);
  size_t have = 0;
  for (;;) {
    auto n = read_at(object->fd.get(), std::span(out).subspan(have), have);
    if (!n) return fail(backend::not_found(n.error(), key));
    have += *n;
    if (have < out.size()) break;
    out.resize(out.size() * 2);
  }
  out.resize(have);
  return out;
}

Result<Bytes> Local::get_range(std::string_view key, uint64_t offset, uint64_t len) {
  auto object = open_object(root_, key);
  if (!object) return fail(object.error());

  auto past_end = [&] {
    return fail(Error::io(std::make_error_code(std::errc::io_error),
                          fmt::format("unexpected end of file reading {} bytes at offset {} of {}",
                                      len, offset, key)));
  };
  // Checked before allocating, so a wild length never becomes a huge buffer.
  if (offset > object->size || len > object->size - offset) return past_end();
  Bytes out(len);
  auto n = read_at(object->fd.get(), out, offset);
  if (!n) return fail(backend::not_found(n.error(), key));
  if (*n < len) return past_end();
  return out;
}

Result<bool> Local::exists(std::string_view key) {
  if (!valid_parts(key)) return false;
  struct stat st;
  if (::stat((root_ / key).c_str(), &st) == 0) return S_ISREG(st.st_mode);
  // Only a missing path is an answer. Any other failure says nothing about
  // the object, and creating a vault reads "absent" as leave to write its keys.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail_errno();
}

Result<void> Local::remove(std::string_view key) {
  if (!valid_parts(key)) return fail(invalid_key(key));
  if (::unlink((root_ / key).c_str()) != 0 && errno != ENOENT) return fail_errno();
  return {};
}

Result<std::vector<std::string>> Local::list(std::string_view prefix) {
  // The folder named by the prefix up to its last "/" is where the walk starts.
  size_t slash = prefix.rfind('/');
  std::string_view start = slash == std::string_view::npos ? "" : prefix.substr(0, slash);
  if (prefix.starts_with('/') || prefix.find('\0') != std::string_view::npos ||
      (!start.empty() && !valid_parts(start)))
    return fail(invalid_key(prefix));

  struct Pending {
    std::string rel;  // path below the root, as the file system spells it
    std::string key;  // the same path as key text
  };
  std::vector<Pending> stack{{std::string(start), std::string(start)}};
  std::vector<std::string> keys;
  while (!stack.empty()) {
    Pending folder = std::move(stack.back());
    stack.pop_back();
    fs::path path = folder.rel.empty() ? root_ : root_ / folder.rel;
    Dir dir(::opendir(path.c_str()));
    if (!dir.get()) {
      // A folder that does not exist holds no keys. Anything else (a folder we
      // may not read, say) must fail: an empty answer would claim the
      // objects below it are gone.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return fail_errno();
    }
    auto walked = each_entry(dir.get(), [&](std::string_view name, bool is_dir) {
      std::string key =
          folder.key.empty() ? util::lossy_utf8(name) : folder.key + "/" + util::lossy_utf8(name);
      if (is_dir) {
        // The prefix's last part is matched at the starting folder's level;
        // below it only folders whose keys already begin with the prefix can
        // hold a match.
        if ((key + "/").starts_with(prefix)) {
          std::string rel =
              folder.rel.empty() ? std::string(name) : folder.rel + "/" + std::string(name);
          stack.push_back({std::move(rel), std::move(key)});
        }
      } else if (key.starts_with(prefix) && key.find(".tmp-") == std::string::npos) {
        keys.push_back(std::move(key));
      }
    });
    if (!walked) return fail(walked.error());
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

Result<std::vector<std::string>> Local::folders() {
  Dir dir(::opendir(root_.c_str()));
  if (!dir.get()) return fail_errno();
  std::vector<std::string> names;
  auto walked = each_entry(dir.get(), [&](std::string_view name, bool is_dir) {
    if (is_dir) names.push_back(util::lossy_utf8(name));
  });
  if (!walked) return fail(walked.error());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace fernhold::store
