#include "platform/trash.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <string>

#include "platform/files.h"

namespace fernhold::platform {
namespace fs = std::filesystem;

namespace {

// How many names a trash tries for one item before it gives up.
constexpr int kNameTries = 1000;

util::Result<struct stat> lstat_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return util::fail(util::Error::from_errno(errno));
  return st;
}

// A folder of ours inside a trash: made 0700 when missing; anything else at
// the name (a link planted by another user, a file) is refused.
util::Result<void> own_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return util::fail(util::Error::from_errno(errno));
  }
  auto st = lstat_of(path);
  if (!st) return util::fail(std::move(st.error()));
  if (!S_ISDIR(st->st_mode) || st->st_uid != ::geteuid()) {
    return util::fail(util::Error(fmt::format("{} is not a trash folder of ours", path.native())));
  }
  return {};
}

// Where an item goes, and how its record names its origin.
struct Place {
  fs::path trash;     // the trash folder, holding "files" and "info"
  fs::path recorded;  // the path written to the record
};

// The trash at the top of another disk's mount: the shared ".Trash" with our
// own folder in it when it is a real, sticky folder, else ".Trash-$uid".
std::optional<fs::path> top_trash(const fs::path& top) {
  const std::string uid = std::to_string(::geteuid());
  if (auto shared = lstat_of(top / ".Trash");
      shared && S_ISDIR(shared->st_mode) && (shared->st_mode & S_ISVTX)) {
    if (own_folder(top / ".Trash" / uid)) return top / ".Trash" / uid;
  }
  if (own_folder(top / (".Trash-" + uid))) return top / (".Trash-" + uid);
  return std::nullopt;
}

util::Result<Place> place_for(const fs::path& item, const UserEnv& env) {
  const fs::path parent = item.parent_path();
  auto here = lstat_of(parent);
  if (!here) return util::fail(std::move(here.error()));
  if (auto data = user_data_dir(env)) {
    std::error_code ec;
    fs::create_directories(*data, ec);
    if (auto home = lstat_of(*data); !ec && home && home->st_dev == here->st_dev) {
      fs::path trash = *data / "Trash";
      if (auto made = own_folder(trash); !made) return util::fail(std::move(made.error()));
      return Place{trash, item};
    }
  }
  // The top of the mount: the last folder upwards on the item's disk.
  fs::path top = parent;
  while (top.has_relative_path()) {
    auto up = lstat_of(top.parent_path());
    if (!up || up->st_dev != here->st_dev) break;
    top = top.parent_path();
  }
  auto trash = top_trash(top);
  if (!trash) {
    return util::fail(util::Error(fmt::format(
        "{} cannot be moved to the Trash: {} has no trash folder", item.native(), top.native())));
  }
  return Place{*trash, item.lexically_relative(top)};
}

// The record's path, escaped as a URI path: every byte but unreserved ones
// and "/" as %XX.
std::string escaped(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::string_view("-_.!~*'()/").contains(static_cast<char>(c))) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string local_now() {
  const std::time_t now = std::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

// Creates the record exclusively, so that two items of one name never
// share one; none when the name is taken.
util::Result<std::optional<Fd>> claim_record(const fs::path& record) {
  int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) return std::optional<Fd>(Fd(fd));
  if (errno == EEXIST) return std::optional<Fd>();
  return util::fail(util::Error::from_errno(errno));
}

}  // namespace

util::Result<Trashed> move_to_trash(const fs::path& item, const UserEnv& env) {
  if (!item.is_absolute() || !item.has_filename()) {
    return util::fail(util::Error::invalid_input(
        fmt::format("{} cannot be moved to the Trash: not an absolute path", item.native())));
  }
  if (auto st = lstat_of(item); !st) return util::fail(std::move(st.error()));
  auto place = place_for(item, env);
  if (!place) return util::fail(std::move(place.error()));
  const fs::path files = place->trash / "files", info = place->trash / "info";
  for (const fs::path& folder : {files, info}) {
    if (auto made = own_folder(folder); !made) return util::fail(std::move(made.error()));
  }
  const std::string name = item.filename().native();
  const std::string text = fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n",
                                       escaped(place->recorded.native()), local_now());
  for (int n = 1; n <= kNameTries; ++n) {
    const std::string claimed = n == 1 ? name : fmt::format("{}.{}", name, n);
    Trashed trashed{files / claimed, info / (claimed + ".trashinfo")};
    auto record = claim_record(trashed.info);
    if (!record) return util::fail(std::move(record.error()));
    if (!*record) continue;
    auto written = write_all(**record, util::as_bytes(text));
    if (written) written = (*record)->close();
    if (!written) {
      (void)remove_file(trashed.info);
      return util::fail(std::move(written.error()));
    }
    // A leftover item under the claimed name (its record lost) is never
    // replaced: the next name is tried.
    auto moved = rename_no_replace(item, trashed.file);
    if (moved && *moved) return trashed;
    (void)remove_file(trashed.info);
    if (!moved) return util::fail(std::move(moved.error()));
  }
  return util::fail(util::Error(fmt::format("the trash holds too many items named {}", name)));
}

util::Result<void> restore_from_trash(const Trashed& trashed, const fs::path& to) {
  auto moved = rename_no_replace(trashed.file, to);
  if (!moved) return util::fail(std::move(moved.error()));
  if (!*moved)
    return util::fail(util::Error::from_code(std::make_error_code(std::errc::file_exists)));
  (void)remove_file(trashed.info);
  return {};
}

}  // namespace fernhold::platform
