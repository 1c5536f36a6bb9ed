/*
 * Reads and writes the settings file and decides which configured folder a path belongs to.
 * Loading turns a missing or unreadable file into defaults, while saving first moves an unreadable
 * file aside and then replaces it through a temporary file. Path questions are answered on
 * normalized text keys, so both sides of a comparison must go through the same normalizing step.
 */
#include "app/native/settings.h"

#include <fmt/format.h>
#include <fmt/std.h>

#include <cerrno>

#include "app/native/diag.h"
#include "app/native/home.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "util/json.h"
#include "util/utf8.h"

namespace fernhold::app {
namespace fs = std::filesystem;
namespace json = util::json;

namespace {

// Names tell folders apart byte for byte here; a platform that ignores case
// would lower-case the key (full Unicode lower-casing).
static_assert(!platform::paths_ignore_case);

constexpr char kFileName[] = "app.json";
// Where an unreadable settings file is kept; numbered copies after the first.
constexpr int kBadCopies = 100;

// Three outcomes: a missing key or a null gives an empty optional, a boolean gives its value, and
// a value that as_bool refuses is an error that fails the whole parse.
util::Result<std::optional<bool>> optional_switch(const json::Object& o, std::string_view key) {
  auto v = o.find(key);
  if (!v) return util::fail(std::move(v.error()));
  if (!*v || (*v)->is_null()) return std::optional<bool>{};
  auto b = json::as_bool(**v, key);
  if (!b) return util::fail(std::move(b.error()));
  return std::optional<bool>{*b};
}

// The path is required, while a missing "paused" means the folder is not paused.
json::Result<FolderConfig> folder_of(const json::Value& v) {
  auto o = json::Object::of(v, "folder");
  if (!o) return std::unexpected(o.error());
  auto path = o->str("path");
  if (!path) return std::unexpected(path.error());
  FolderConfig folder{fs::path(*path), false};
  auto paused = o->find("paused");
  if (!paused) return std::unexpected(paused.error());
  if (*paused) {
    auto b = json::as_bool(**paused, "paused");
    if (!b) return std::unexpected(b.error());
    folder.paused = *b;
  }
  return folder;
}

// The text of the settings file, or why it cannot be had; nullopt when
// there is no file.
util::Result<std::optional<Config>> read_file(const fs::path& path) {
  // Callers depend on a missing file being a success without a value: loading then uses defaults
  // quietly, and saving has nothing to move aside.
  auto text = platform::read_regular(path);
  if (!text) {
    if (text.error().not_found()) return std::optional<Config>{};
    return util::fail(std::move(text.error()));
  }
  auto config = Config::parse(*text);
  if (!config) return util::fail(std::move(config.error()));
  return std::optional<Config>{std::move(*config)};
}

// Moves an unreadable settings file aside so that a save never destroys
// the only copy of a user's folder list.
util::Result<void> keep_unreadable(const fs::path& path) {
  // The file is read and parsed again on each save, so this judges what is on disk now and not
  // what was loaded earlier. A readable or missing file needs no copy.
  auto current = read_file(path);
  if (current) return {};
  std::string reason = current.error().to_string();
  // The names tried are app.json.bad, app.json.bad.2 and so on up to app.json.bad.100. A rename
  // that reports false moves on to the next name, so earlier copies are kept.
  for (int n = 1; n <= kBadCopies; ++n) {
    fs::path keep = path;
    keep += n == 1 ? std::string(".bad") : fmt::format(".bad.{}", n);
    auto moved = platform::rename_no_replace(path, keep);
    if (moved && *moved) {
      diag::log(fmt::format("kept the unreadable settings file {} as {} ({})", path, keep, reason));
      return {};
    }
    if (!moved) {
      // The file went away between the read and the rename, so nothing is left to preserve.
      if (moved.error().not_found()) return {};
      return util::fail(std::move(moved.error())
                            .context(fmt::format("keeping the unreadable {} as {}", path, keep)));
    }
  }
  // With all names taken the save fails, which leaves the unreadable file in place instead of
  // overwriting it.
  return util::fail(
      util::Error(fmt::format("{} unreadable copies of {} are kept already", kBadCopies, path)));
}

}  // namespace

fs::path Config::file() {
  return data_home() / kFileName;
}

// Any error rejects the whole text, so a caller does not get a partly filled config. Keys other
// than the three read here are ignored, and a later save does not write them back.
util::Result<Config> Config::parse(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return util::fail(std::move(doc.error()));
  auto o = json::Object::of(*doc, "settings");
  if (!o) return util::fail(std::move(o.error()));
  Config config;
  auto folders = o->array_or_empty<FolderConfig>("folders", folder_of);
  if (!folders) return util::fail(std::move(folders.error()));
  config.folders = std::move(*folders);
  auto login = optional_switch(*o, "start_at_login");
  if (!login) return util::fail(std::move(login.error()));
  config.start_at_login = *login;
  auto update = optional_switch(*o, "auto_update");
  if (!update) return util::fail(std::move(update.error()));
  config.auto_update = *update;
  return config;
}

// An unreadable file is logged and left where it is; moving it aside is left to the next save.
Config Config::load_from(const fs::path& path) {
  auto read = read_file(path);
  if (!read) {
    diag::log(fmt::format("couldn't read the settings file {}: {}; using the defaults", path,
                          read.error().to_string()));
    return {};
  }
  return read->value_or(Config{});
}

std::string Config::text() const {
  json::Writer w(true);
  w.begin_object().key("folders").begin_array();
  for (const FolderConfig& f : folders) {
    w.begin_object().key("path").string(f.path.native()).key("paused").boolean(f.paused);
    w.end_object();
  }
  w.end_array();
  // An unset switch is left out, so that parsing the text again gives unset and not false.
  if (start_at_login) w.key("start_at_login").boolean(*start_at_login);
  if (auto_update) w.key("auto_update").boolean(*auto_update);
  w.end_object();
  return w.take();
}

util::Result<void> Config::save_to(const fs::path& path) const {
  auto failed = [&](util::Error e) {
    return util::fail(std::move(e).context(fmt::format("couldn't save the settings to {}", path)));
  };
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return failed(util::Error::from_code(ec));
  }
  // This must come before the replacement below, which would otherwise overwrite the unreadable
  // file. If it cannot be moved aside, the save stops here.
  if (auto kept = keep_unreadable(path); !kept) return failed(std::move(kept.error()));
  fs::path temp = path;
  // The extension is swapped, so app.json gives app.json.tmp in the same directory.
  temp.replace_extension("json.tmp");
  if (auto w = platform::replace_file(path, temp, util::as_bytes(text())); !w) {
    return failed(std::move(w.error()));
  }
  return {};
}

// The first match in list order wins, and a folder owns its own path too. The pointer leads into
// the folders vector, so it is valid only until that vector changes.
const FolderConfig* Config::owner_of(const fs::path& path) const {
  std::string key = normalized(path);
  for (const FolderConfig& f : folders) {
    if (key_inside(key, normalized(f.path))) return &f;
  }
  return nullptr;
}

// Works on the text of the path and does not resolve symbolic links. With /home/u as the current
// directory, "code/../docs/." becomes "/home/u/docs". If the current directory cannot be had, the
// key stays relative.
std::string normalized(const fs::path& path) {
  if (path.empty()) return {};
  fs::path whole = path;
  if (path.is_relative()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) whole = cwd / path;
  }
  // ".." is taken back here, before any prefix test, so that a path such as
  // code/../../etc cannot pass as lying inside code.
  const bool rooted = whole.has_root_directory();
  std::vector<std::string> parts;
  for (const fs::path& part : whole.relative_path()) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // A ".." removes the name before it. At the root there is nothing to remove and it is
      // dropped, so /../etc becomes /etc; a relative path keeps its leading ones.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(name);
      }
      continue;
    }
    parts.push_back(name);
  }
  // The key has no trailing slash, and the root itself becomes an empty key. key_inside relies on
  // both: every rooted key starts with the empty key and has a slash right after it.
  std::string key;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (rooted || i > 0) key += '/';
    key += parts[i];
  }
  return util::lossy_utf8(key);
}

bool same_path(const fs::path& a, const fs::path& b) {
  return normalized(a) == normalized(b);
}

// The character after the prefix must be a slash, so /a/codex is not inside /a/code. The prefix
// and length tests come first and keep the index within the key.
bool key_inside(std::string_view key, std::string_view folder_key) {
  return key.starts_with(folder_key) &&
         (key.size() == folder_key.size() || key[folder_key.size()] == '/');
}

}  // namespace fernhold::app
