#pragma once

// The application log and crash reports, both in the logs folder beside the
// settings file. Any thread may log at any time: one process-wide mutex
// keeps each line whole and each rotation single; it is always the last lock
// a caller takes. Nothing here reports a failure: a line or report that
// cannot be written is lost, and the caller goes on.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/activity.h"

namespace fernhold::app::diag {

// A log file larger than this is moved aside before the next line.
inline constexpr uintmax_t kLogRotateBytes = 2 * 1024 * 1024;
// Crash reports kept, newest first.
inline constexpr size_t kCrashReportsKept = 10;
// The engine activity kinds (by number) that reach the log.
inline constexpr uint32_t kLoggedActivities = 0x7DBC0;

// Appends "{UTC stamp} {message}\n" to "fernhold.log", first moving a file
// of more than kLogRotateBytes to "fernhold.1.log".
void log(std::string_view message);

// The logs folder: the settings file's folder (the temporary folder when it
// has none) joined with "logs". Creates nothing.
std::filesystem::path dir();

// "fernhold.log" in the logs folder.
std::filesystem::path log_file();

// Every entry of the logs folder whose name begins with "crash ", newest
// first; empty when the folder cannot be read.
std::vector<std::filesystem::path> crash_reports();

// Installs the crash hook for the whole process: an exception escaping a
// thread we started (or a guarded task) and a fatal signal each write
// "crash {stamp}.txt", keep the newest kCrashReportsKept reports, log a line
// and then go on to the handling installed before. Call once, first thing
// at start-up.
void catch_crashes();

// The engines' activity sink: writes the selected kinds of `folder`'s
// engine activity to the log as "[{folder}] {kind} {path} {detail}".
void activity(const std::filesystem::path& folder, const engine::Activity& activity);

// Whether activities of kind number `kind` are written to the log.
bool logs_activity(size_t kind);

// The log line for one engine activity of `folder`, given as its kind number
// and its three texts; nullopt for kinds that are not logged.
std::optional<std::string> activity_line(const std::filesystem::path& folder, size_t kind,
                                         std::string_view kind_text, std::string_view path,
                                         std::string_view detail);

}  // namespace fernhold::app::diag
