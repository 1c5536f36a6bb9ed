#pragma once

// What the tray icon shows: one of four images, a tooltip and the text of
// the pause item, all following the overall state of the synced folders.
// The window system's side (the icon, its menu) is the shell's; this is the
// part that needs none.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fernhold::app::tray {

// How often the tray refresher reads the folders' status.
inline constexpr std::chrono::seconds kRefreshEvery{2};

// What the tray shows before its first refresh.
inline constexpr std::string_view kFirstTooltip = "Fernhold";

// The images, each a 32 x 32 PNG built into the program.
enum class Image { error, syncing, paused, synced };

// The image for an overall state ("starting" shows as syncing).
Image image_for(std::string_view state);
// The image the tray starts with, for the state "starting".
inline constexpr Image kFirstImage = Image::syncing;

// The part of the folders' overview the tray reads.
struct FolderSummary {
  std::string state;
  uint64_t uploading_files = 0;
  uint64_t incoming = 0;
};

struct Summary {
  std::vector<FolderSummary> folders;
  std::string state;  // the overall state
};

std::string tooltip(const Summary& summary);

// "Resume syncing" when there are folders and every one is paused, else
// "Pause syncing".
std::string pause_text(const Summary& summary);

struct Update {
  Image image;
  std::string tooltip;
  std::string pause_text;
  friend bool operator==(const Update&, const Update&) = default;
};

// What to change on the tray after reading `summary`: nothing while the
// tooltip stays `last_tooltip`; otherwise all three, and `last_tooltip`
// becomes the new tooltip.
std::optional<Update> refresh(const Summary& summary, std::string& last_tooltip);

}  // namespace fernhold::app::tray
