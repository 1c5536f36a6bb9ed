#include "store/local.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include "platform/files.h"
#include "util/hex.h"
#include "util/random.h"
#include "util/utf8.h"

namespace fernhold::store {
namespace fs = std::filesystem;

namespace {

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

// A path that is not there, or whose folder is a file.
bool missing(const util::Error& e) {
  return e.not_found() || e.code() == std::errc::not_a_directory;
}

Error invalid_key(std::string_view key) {
  return Error::io(std::make_error_code(std::errc::invalid_argument),
                   fmt::format("invalid object key \"{}\"", key));
}

Result<void> sync_dir(const fs::path& dir) {
  if (auto r = platform::flush_folder(dir); !r) return fail(Error::from_util(r.error()));
  return {};
}

// The vault's folder is gone once it was made: a disk not mounted, say.
// Writing would make a new one in its place, which nobody else reads.
Error gone(const fs::path& root) {
  return Error::io(std::make_error_code(std::errc::no_such_file_or_directory),
                   fmt::format("the vault's folder {} is missing", root.string()));
}

// Creates `dir` and the folders above it that are missing, down from `top`
// (which must exist), or from the file system's root. New folders are made
// durable in their parents, so an object published into them survives a
// crash together with its path.
Result<void> make_dirs(const fs::path& dir, const std::optional<fs::path>& top = std::nullopt) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    auto st = platform::status(p);
    if (st) {
      if (!st->is_directory()) return fail(Error::from_errno(ENOTDIR));
      break;
    }
    if (!st.error().not_found()) return fail(Error::from_util(st.error()));
    if (top && p == *top) return fail(gone(p));
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another writer may create the same folder at the same moment.
    if (auto r = platform::make_folder(*it); !r && r.error().code() != std::errc::file_exists)
      return fail(Error::from_util(r.error()));
    if (auto r = sync_dir(it->parent_path()); !r) return r;
  }
  return {};
}

// Writes the temporary file and flushes it to disk, so that the rename never
// publishes an object whose bytes a crash could lose.
Result<void> write_durably(const fs::path& path, ByteView data) {
  auto fd = platform::open_for_writing(path);
  if (!fd) return fail(Error::from_util(fd.error()));
  util::Result<void> done = platform::write_all(*fd, data);
  if (done) done = platform::flush(*fd);
  if (done) done = fd->close();
  if (!done) return fail(Error::from_util(done.error()));
  return {};
}

// Calls `visit(name, is_folder)` for each entry of the folder but "." and
// "..", never following a symbolic link. A failure to read an entry or its
// type ends the walk with that error.
template <class Visit>
Result<void> each_entry(platform::DirReader& dir, Visit&& visit) {
  for (;;) {
    auto entry = dir.next();
    if (!entry) return fail(Error::from_util(entry.error()));
    if (!*entry) return {};
    std::optional<platform::FileType> type = (*entry)->type;
    if (!type) {
      auto st = platform::status_at(dir.folder(), (*entry)->name);
      if (!st) return fail(Error::from_util(st.error()));
      type = st->type;
    }
    visit(std::string_view((*entry)->name), *type == platform::FileType::directory);
  }
}

// An object opened for reading, with its size when it was opened. Refused
// keys and failures are errors of a read (`backend::not_found`).
struct Opened {
  platform::Fd fd;
  uint64_t size;
};
Result<Opened> open_object(const fs::path& root, std::string_view key) {
  if (!valid_parts(key)) return fail(invalid_key(key));
  // A pipe or a device under the name must neither block the reader nor
  // give it bytes without end.
  auto fd = platform::open_for_reading(root / key, {.nonblocking = true});
  if (!fd) return fail(backend::not_found(fd.error().code(), key));
  auto st = platform::status(*fd);
  if (!st) return fail(backend::not_found(st.error().code(), key));
  if (!st->is_regular()) {
    return fail(Error::io(std::make_error_code(st->is_directory() ? std::errc::is_a_directory
                                                                  : std::errc::invalid_argument),
                          fmt::format("{} is not a file", key)));
  }
  return Opened{std::move(*fd), st->size};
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
  if (auto r = make_dirs(parent, root_); !r) return r;

  std::array<uint8_t, 6> suffix;
  util::random_bytes(suffix);
  fs::path tmp = local_temp_path(path, util::to_hex(suffix));
  Result<void> written = write_durably(tmp, data);
  if (written) {
    if (auto r = platform::rename_replacing(tmp, path); !r)
      written = fail(Error::from_util(r.error()));
  }
  if (!written) {
    // Nothing else would ever remove it; the write's failure is the one to report.
    (void)platform::remove_file(tmp);
    return written;
  }
  return sync_dir(parent);
}

Result<void> Local::make_ready() {
  return make_dirs(root_);
}

Result<Bytes> Local::get(std::string_view key) {
  auto object = open_object(root_, key);
  if (!object) return fail(object.error());

  // The size is a hint: read to the end whatever it turns out to be.
  Bytes out(object->size + 1);
  size_t have = 0;
  for (;;) {
    auto n = platform::read_at(object->fd, std::span(out).subspan(have), have);
    if (!n) return fail(backend::not_found(n.error().code(), key));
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
  auto n = platform::read_at(object->fd, out, offset);
  if (!n) return fail(backend::not_found(n.error().code(), key));
  if (*n < len) return past_end();
  return out;
}

Result<bool> Local::exists(std::string_view key) {
  if (!valid_parts(key)) return false;
  auto st = platform::status(root_ / key);
  if (st) return st->is_regular();
  // Only a missing path is an answer. Any other failure says nothing about
  // the object, and creating a vault reads "absent" as leave to write its keys.
  if (missing(st.error())) return false;
  return fail(Error::from_util(st.error()));
}

Result<void> Local::remove(std::string_view key) {
  if (!valid_parts(key)) return fail(invalid_key(key));
  if (auto r = platform::remove_file(root_ / key); !r && !r.error().not_found())
    return fail(Error::from_util(r.error()));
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
  // A missing vault folder is no empty vault: callers act on what a listing
  // does not show.
  if (auto st = platform::status(root_); !st) {
    if (missing(st.error())) return fail(gone(root_));
    return fail(Error::from_util(st.error()));
  }
  std::vector<Pending> stack{{std::string(start), std::string(start)}};
  std::vector<std::string> keys;
  while (!stack.empty()) {
    Pending folder = std::move(stack.back());
    stack.pop_back();
    fs::path path = folder.rel.empty() ? root_ : root_ / folder.rel;
    auto dir = platform::DirReader::open(path);
    if (!dir) {
      // A folder that does not exist holds no keys. Anything else (a folder we
      // may not read, say) must fail: an empty answer would claim the
      // objects below it are gone.
      if (missing(dir.error())) continue;
      return fail(Error::from_util(dir.error()));
    }
    auto walked = each_entry(*dir, [&](std::string_view name, bool is_dir) {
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
  auto dir = platform::DirReader::open(root_);
  if (!dir) return fail(Error::from_util(dir.error()));
  std::vector<std::string> names;
  auto walked = each_entry(*dir, [&](std::string_view name, bool is_dir) {
    if (is_dir) names.push_back(util::lossy_utf8(name));
  });
  if (!walked) return fail(walked.error());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace fernhold::store
