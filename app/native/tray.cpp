/*
 * Turns the folders' overview into the tray's image, tooltip and pause text. summary_of copies out
 * the few fields needed, and refresh derives all three parts from that summary and compares them
 * with the look the caller keeps in last. Nothing is stored here between calls.
 */
#include "app/native/tray.h"

#include <fmt/format.h>

#include <algorithm>

namespace fernhold::app::tray {

Image image_for(std::string_view state) {
  if (state == "error") return Image::error;
  if (state == "syncing" || state == "starting") return Image::syncing;
  if (state == "paused") return Image::paused;
  return Image::synced;
}

Summary summary_of(const status::Overview& overview) {
  Summary summary;
  summary.state = std::string(status::text(overview.state));
  summary.folders.reserve(overview.folders.size());
  for (const status::FolderStatus& f : overview.folders) {
    summary.folders.push_back(
        FolderSummary{std::string(status::text(f.state)), f.uploading_files, f.incoming});
  }
  return summary;
}

std::string tooltip(const Summary& summary) {
  if (summary.folders.empty()) return "Fernhold: not set up yet";
  const std::string& state = summary.state;
  if (state == "error") return "Fernhold: needs attention";
  if (state == "paused") return "Fernhold: paused";
  if (state == "syncing") {
    uint64_t n = 0;
    for (const FolderSummary& f : summary.folders)
      n += f.uploading_files + f.incoming;
    // Happens when a folder is syncing only because of changes still settling or a filled upload
    // queue, neither of which is in this sum.
    if (n == 0) return "Fernhold: syncing";
    return fmt::format("Fernhold: syncing {} file{}", n, n == 1 ? "" : "s");
  }
  if (state == "starting") return "Fernhold: starting";
  return "Fernhold: up to date";
}

std::string pause_text(const Summary& summary) {
  const bool all_paused =
      !summary.folders.empty() &&
      std::ranges::all_of(summary.folders, [](const auto& f) { return f.state == "paused"; });
  return all_paused ? "Resume syncing" : "Pause syncing";
}

std::optional<Update> refresh(const Summary& summary, std::optional<Update>& last) {
  Update now{image_for(summary.state), tooltip(summary), pause_text(summary)};
  // An empty last differs from any look, so the first refresh gives an update.
  if (last == now) return std::nullopt;
  last = now;
  return now;
}

}  // namespace fernhold::app::tray
