#pragma once

// The application's own settings, "app.json" in the data home: which folders
// it syncs (and whether each is paused), whether it starts at login and
// whether it installs updates by itself. Also the path comparison used
// wherever two folder paths are compared or a path is tested for lying
// inside a synced folder.
//
// The record itself is plain data; the application keeps one copy under its
// settings mutex (taken before the runner table's mutex, never after).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace fernhold::app {

struct FolderConfig {
  std::filesystem::path path;  // as configured, not normalised
  bool paused = false;

  friend bool operator==(const FolderConfig&, const FolderConfig&) = default;
};

struct Config {
  std::vector<FolderConfig> folders;   // in the order they were added
  std::optional<bool> start_at_login;  // unset counts as on
  std::optional<bool> auto_update;     // unset counts as on

  // The settings file: $FERNHOLD_HOME/app.json when FERNHOLD_HOME is set
  // (even empty), else the application-support folder's
  // "Fernhold/app.json", else the temporary folder's. Touches no file.
  static std::filesystem::path file();

  // The settings in `path`; the defaults when it is missing, unreadable or
  // invalid (the last two are logged). Never writes.
  static Config load_from(const std::filesystem::path& path);

  // Parses the file's text; an error says what is wrong.
  [[nodiscard]] static util::Result<Config> parse(std::string_view text);

  // The file's text: pretty JSON, no final line feed.
  std::string text() const;

  // Writes the settings to `path` through a temporary sibling renamed over
  // it, creating the folder when missing. A file already at `path` that
  // cannot be read or parsed is first kept as "{name}.bad" (or "{name}.bad.N"
  // when that is taken) rather than replaced.
  [[nodiscard]] util::Result<void> save_to(const std::filesystem::path& path) const;

  // The first folder, in list order, that holds `path` (its key or below
  // it), or nullptr. The caller holds the settings mutex.
  const FolderConfig* owner_of(const std::filesystem::path& path) const;

  friend bool operator==(const Config&, const Config&) = default;
};

// The comparison key of a path: absolute (joined to the current folder when
// relative), repeated separators and "." left out, ".." taken back
// lexically (links are not followed), invalid UTF-8 replaced, trailing
// separators removed; so "/" has the empty key. Linux compares names exactly
// and "\" is an ordinary character.
std::string normalized(const std::filesystem::path& path);

// Whether two paths name the same folder.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether the key `key` lies inside (or is) the folder whose key is
// `folder_key`.
bool key_inside(std::string_view key, std::string_view folder_key);

}  // namespace fernhold::app
