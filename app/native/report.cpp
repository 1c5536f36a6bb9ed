/*
 * Builds the support report as one string in memory. report writes the header lines, a section for
 * each configured folder, the tails of two log files and up to three crash reports, in that order,
 * into one Report. A part that cannot be read is left out and the later sections still follow.
 */
#include "app/native/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "app/native/diag.h"
#include "app/native/version.h"
#include "engine/state/state.h"
#include "platform/files.h"
#include "util/lines.h"
#include "util/utc_stamp.h"
#include "util/utf8.h"

namespace fernhold::app::diag {
namespace fs = std::filesystem;

namespace {

std::string text_of(std::string_view bytes) {
  return util::lossy_utf8(bytes);
}

std::string shown_path(const fs::path& path) {
  return util::lossy_utf8(path.native());
}

// A file's text; bytes that are not UTF-8 are replaced, so one odd byte
// does not cost support the whole log.
std::optional<std::string> read_text(const fs::path& path) {
  auto bytes = platform::read_regular(path);
  if (!bytes) return std::nullopt;
  return text_of(*bytes);
}

class Report {
 public:
  void line(std::string_view text) {
    out_ += text;
    out_ += '\n';
  }
  void heading(std::string_view text) {
    out_ += '\n';
    line(text);
  }
  void raw(std::string_view text) { out_ += text; }
  // Moves the text out, so this is the last call on a Report.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

void write_folder(Report& r, const FolderConfig& folder, const Runners& runners,
                  const status::Host& host) {
  // This and failure below each take the runner table's mutex by themselves, so the two answers
  // may come from slightly different moments.
  const bool alive = runners.is_running(folder.path);
  const status::FolderStatus s =
      status::folder_status(folder.path, folder.paused, alive, runners.failure(folder.path),
                            /*full=*/true, host);
  r.heading(fmt::format("== Folder {}", s.path));
  r.line(fmt::format("state {}{}; this computer {}; vault {}", status::text(s.state),
                     s.error ? fmt::format(" ({})", *s.error) : "", s.device.value_or("?"),
                     s.vault.value_or("none")));
  r.line(
      fmt::format("{} files synced ({} bytes); settling {}; to upload {} ({} bytes); incoming {}; "
                  "conflicts {}; repositories {} ({} held)",
                  s.tracked_files, s.tracked_bytes, s.pending, s.uploading_files, s.uploading_bytes,
                  s.incoming, s.conflicts, s.repos, s.held));

  // Only a database that exists: opening a missing one would create it.
  const fs::path file = host.state_path(folder.path);
  std::error_code ec;
  // The error_code form reports a failed lookup without throwing. On this return the section keeps
  // the counts already written above.
  if (const fs::file_status st = fs::status(file, ec); ec || !fs::exists(st)) return;
  auto state = engine::State::open_existing(file);
  if (!state) return;
  if (auto table = state->status()) {
    for (const auto& [key, value] : *table) {
      // The repositories' JSON is long; the counts line sums it up.
      if (key == "repos") continue;
      std::string shown = text_of(value);
      // Keeps each key on one line: "a\nb" becomes "a, b". The step of 2 moves past the two
      // characters just put in.
      for (size_t at = 0; (at = shown.find('\n', at)) != std::string::npos; at += 2) {
        shown.replace(at, 1, ", ");
      }
      r.line(fmt::format("  {}: {}", text_of(key), shown));
    }
  }
  r.line("-- recent activity, newest first");
  // Read apart from the status table, so a failure there does not cost the activity rows.
  if (auto rows = state->recent(kReportActivityRows)) {
    for (const engine::LogLine& row : *rows) {
      r.line(fmt::format("{} {} {} {}", util::utc_stamp(row.at_ms), text_of(row.kind),
                         text_of(row.path), text_of(row.detail)));
    }
  }
}

void write_log(Report& r, const fs::path& file) {
  auto text = read_text(file);
  if (!text) return;
  // The lines are views into text, which must stay alive and unchanged until the loop is done.
  std::vector<std::string_view> lines = util::split_lines(*text);
  // With 2500 lines and the limit of 2000 the loop starts at index 500; with 30 lines it starts at
  // 0, since the minimum keeps the subtraction from wrapping.
  const size_t shown = std::min(lines.size(), kReportLogLines);
  r.heading(fmt::format("== {} (last {} lines)", shown_path(file), shown));
  for (size_t i = lines.size() - shown; i < lines.size(); ++i) {
    r.line(lines[i]);
  }
}

}  // namespace

std::string report(const Config& config, const Runners& runners, std::string_view version,
                   const status::Host& host) {
  Report r;
  r.line(fmt::format("Fernhold diagnostics, {}", util::utc_stamp(host.clock->now_ms())));
  r.line(fmt::format("Fernhold {} on {} {}", version, kOperatingSystem, architecture()));
  r.line(fmt::format("settings and state: {}", shown_path(Config::file().parent_path())));

  for (const FolderConfig& folder : config.folders) {
    write_folder(r, folder, runners, host);
  }

  const fs::path logs = dir();
  write_log(r, logs / "fernhold.1.log");
  write_log(r, logs / "fernhold.log");

  const std::vector<fs::path> crashes = crash_reports();
  // Takes the first entries, so the order in which crash_reports lists them decides which are
  // shown.
  for (size_t i = 0; i < crashes.size() && i < kReportCrashes; ++i) {
    r.heading(fmt::format("== {}", shown_path(crashes[i])));
    // An unreadable crash report keeps its heading with nothing under it, so the reader still sees
    // that it was listed.
    r.raw(read_text(crashes[i]).value_or(""));
    // raw adds no line end, so this closes a file whose last line lacks one.
    r.raw("\n");
  }
  return r.take();
}

}  // namespace fernhold::app::diag
