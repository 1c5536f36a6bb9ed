#pragma once

// What syncs in a folder: the report of what syncs and what is skipped (a
// walk of the whole folder, for the worker pool), the folder's own rules
// file ".fernholdignore" read and written, the filter's built-in rules, and
// why one path syncs or not (quick, for the main thread).
//
// Only `save_rules` needs a configured folder; it holds the settings mutex
// just to find it. Nothing here keeps state between calls.

#include <filesystem>
#include <string>

#include "app/native/app_state.h"
#include "util/error.h"

namespace fernhold::app::commands {

// The folder's rules file, "" when it has none.
[[nodiscard]] util::Result<std::string> rules(const std::filesystem::path& folder);

// Checks every line of `text` as a rule, then writes it (with a final line
// feed added when missing) as the rules file of the configured folder that
// is the same as `folder`, through ".fernholdignore.tmp" renamed over it; a
// blank text deletes the file. Refused: "not a synced folder", "line {n}:
// {complaint}" for the first line that cannot be a rule.
[[nodiscard]] util::Result<void> save_rules(AppState& state, const std::filesystem::path& folder,
                                            const std::string& text);

// The filter's built-in tables, as JSON.
std::string builtin_rules();

// Whether `path` (absolute, or relative to `folder`; empty is the folder)
// syncs, and if not why and where that was decided, as JSON.
[[nodiscard]] util::Result<std::string> explain_path(const std::filesystem::path& folder,
                                                     const std::string& path);

}  // namespace fernhold::app::commands
