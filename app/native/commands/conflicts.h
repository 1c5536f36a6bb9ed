#pragma once

// Conflict copies: when two computers changed one file at once and the
// versions could not be merged, the engine kept one under the file's name
// and wrote the other beside it as "{stem} (conflict {device} {stamp}){ext}"
// (engine::sync::conflict_name). `list_conflicts` shows a folder's copies
// with the file each belongs to; `resolve_conflict` keeps one side and moves
// the other to the Trash.
//
// Threads: both commands run on the main thread and block only on the local
// file system and the state database (a read). Nothing here keeps state.
// The engine sees the moves through its watcher; the state database is not
// written here.

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/native/commands/common.h"
#include "platform/user_env.h"
#include "util/error.h"

namespace fernhold::app::conflicts {

// What a conflict copy's name tells.
struct Parsed {
  std::string original;  // the relative path of the file it belongs to
  std::string from;      // the device name in the copy's name
  std::string when;      // "2025-01-31 23:59 UTC"

  friend bool operator==(const Parsed&, const Parsed&) = default;
};

// Reads a conflict copy's relative path; none when it is not one. Reads
// every name the engine makes: the stamp's closing parenthesis is told
// from one in the extension or after the device name, and a copy numbered
// because its name was taken ("a (conflict d stamp) 2.txt") belongs to
// "a.txt".
std::optional<Parsed> parse(std::string_view path);

}  // namespace fernhold::app::conflicts

namespace fernhold::app::commands {

// One entry of `list_conflicts`; JSON keys in declaration order, camelCase.
struct Conflict {
  std::string copy;
  std::string original;
  std::string from;
  std::string when;
  bool original_exists = false;

  friend bool operator==(const Conflict&, const Conflict&) = default;
};
void to_json(nlohmann::ordered_json& j, const Conflict& c);

// The folder's conflict copies as its state database records them, sorted
// by `original` (stably: copies of one file in the database's order). A
// folder without a state database has none; none is created.
[[nodiscard]] util::Result<std::vector<Conflict>> list_conflicts(
    const Accounts& accounts, const std::filesystem::path& folder);

// Test seams of `resolve_conflict`.
struct ResolveHooks {
  // Runs after the original went to the Trash, just before the copy takes
  // its name.
  std::function<void()> before_rename;
};

// Keeps the copy (the original goes to the Trash, the copy takes its name)
// or the original (the copy goes to the Trash). The copy never replaces
// anything, and when it cannot take the name the original comes back from
// the Trash: the name is never left empty, which every computer would take
// for a deletion. Paths are reached from the folder without following links.
[[nodiscard]] util::Result<void> resolve_conflict(const Accounts& accounts,
                                                  const std::filesystem::path& folder,
                                                  std::string_view copy, bool keep_copy,
                                                  const ResolveHooks& hooks = {});

}  // namespace fernhold::app::commands
