/*
 * Keeps the application log, records crashes and filters engine activity into log lines. An
 * escaping exception goes through `on_escape`, which writes a report, trims old ones, logs a line
 * and then calls the earlier handler. Activities pass a bit mask before being formatted and handed
 * to `log`. File errors are swallowed throughout, so callers cannot tell whether a line was
 * written.
 */
#include "app/native/diag.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "app/native/home.h"
#include "app/native/version.h"
#include "platform/crash.h"
#include "platform/files.h"
#include "platform/thread.h"
#include "platform/user_env.h"
#include "util/bytes.h"
#include "util/clock.h"
#include "util/utc_stamp.h"
#include "util/utf8.h"

namespace fernhold::app::diag {
namespace fs = std::filesystem;

namespace {

// Serialises every call of `log`, from the size test to the write.
std::mutex LOG;

// Null until `catch_crashes` stores a handler, and also when there was none before; `on_escape`
// then has nothing to pass on to.
std::atomic<platform::EscapeHandler> previous_escape{nullptr};
std::atomic<bool> hooked{false};

platform::CrashFiles crash_files() {
  return {dir().string(), fmt::format("Fernhold {} crashed", version()), log_file().string(),
          kCrashReportsKept};
}

// Relies on `crash_reports` listing newest first: with 12 reports, indexes 10 and 11 are deleted.
// A failed removal is ignored and tried again after the next escape.
void trim_crash_reports() {
  std::vector<fs::path> reports = crash_reports();
  for (size_t i = kCrashReportsKept; i < reports.size(); ++i) {
    std::error_code ec;
    fs::remove(reports[i], ec);
  }
}

void on_escape(std::string_view thread, std::string_view what) {
  try {
    if (thread.empty()) thread = "unnamed";
    std::string_view message = what.empty() ? std::string_view("(no message)") : what;
    std::string at =
        platform::write_crash_report(crash_files(), thread, message, platform::escaping_trace());
    trim_crash_reports();
    log(fmt::format("crashed on thread {} at {}: {}", thread, at, message));
  } catch (...) {
    // The report is lost; the handling installed before still runs.
  }
  if (platform::EscapeHandler previous = previous_escape.load()) previous(thread, what);
}

}  // namespace

fs::path dir() {
  fs::path folder = data_home();
  if (folder.empty()) folder = platform::temp_dir(*platform::system_env());
  return folder / "logs";
}

fs::path log_file() {
  return dir() / "fernhold.log";
}

void log(std::string_view message) {
  try {
    std::lock_guard lock(LOG);
    fs::path file = log_file();
    std::error_code ec;
    uintmax_t size = fs::file_size(file, ec);
    // A missing file sets `ec` and skips rotation. A file of exactly 2097152 bytes stays; one more
    // byte moves it.
    if (!ec && size > kLogRotateBytes) {
      fs::path older = file;
      // Just ".log" is replaced, giving "fernhold.1.log". The rename takes the place of an earlier
      // one, so a single old log is kept.
      older.replace_extension("1.log");
      fs::rename(file, older, ec);
    }
    // `dir` creates nothing, so the first line logged has to make the folder.
    fs::create_directories(file.parent_path(), ec);
    auto fd =
        platform::open_for_writing(file, {.existing = platform::OpenForWriting::Existing::append});
    if (!fd) return;
    std::string line =
        fmt::format("{} {}\n", util::utc_stamp(util::SystemClock::instance().now_ms()), message);
    // The log is where failures are told; one it cannot take is lost.
    (void)platform::write_all(*fd, util::as_bytes(line));
  } catch (...) {
    // A failure while logging costs the line and nothing else.
  }
}

std::vector<fs::path> crash_reports() {
  std::vector<fs::path> reports;
  std::error_code ec;
  for (fs::directory_iterator it(dir(), ec), end; !ec && it != end; it.increment(ec)) {
    fs::path name = it->path().filename();
    if (name.empty()) continue;
    if (util::lossy_utf8(name.native()).starts_with("crash ")) reports.push_back(it->path());
  }
  // All entries share one folder, so this sorts by name; newest first holds because the stamp in
  // the name sorts as text in time order.
  std::sort(reports.begin(), reports.end());
  std::reverse(reports.begin(), reports.end());
  return reports;
}

void catch_crashes() {
  // A second installation would get `on_escape` back as the previous handler, and it would then
  // call itself without end.
  if (hooked.exchange(true)) return;
  // The paths are built now because a signal handler must not allocate memory.
  platform::catch_fatal_signals(crash_files());
  previous_escape.store(platform::set_escape_handler(on_escape));
}

void activity(const fs::path& folder, const engine::Activity& activity) {
  if (!logs_activity(activity.number())) return;
  engine::LogEntry entry = activity.describe();
  if (auto line = activity_line(folder, activity.number(), entry.kind, entry.path, entry.detail)) {
    log(*line);
  }
}

bool logs_activity(size_t kind) {
  // Bit n of the mask stands for kind n: shifting by 6 leaves an odd number, so kind 6 is logged,
  // while kind 10 is not. The bound is tested first because shifting a 32-bit value by 32 or more
  // is undefined.
  return kind <= 18 && ((kLoggedActivities >> kind) & 1) != 0;
}

std::optional<std::string> activity_line(const fs::path& folder, size_t kind,
                                         std::string_view kind_text, std::string_view path,
                                         std::string_view detail) {
  if (!logs_activity(kind)) return std::nullopt;
  std::string text;
  for (std::string_view part : {kind_text, path, detail}) {
    // Empty parts are skipped so they leave no doubled or trailing spaces.
    if (part.empty()) continue;
    if (!text.empty()) text += ' ';
    text += part;
  }
  return fmt::format("[{}] {}", util::lossy_utf8(folder.native()), text);
}

}  // namespace fernhold::app::diag
