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

#include "app/native/status.h"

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

// What the tray reads of an overview.
Summary summary_of(const status::Overview& overview);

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

// What to change on the tray after reading `summary`: nothing while it
// would look as `last` left it; otherwise all three, and `last` becomes the
// new look. The pause item follows on its
// own: pausing the rest of the folders while one is already paused leaves
// the tooltip at "paused" but turns the item into "Resume syncing".
std::optional<Update> refresh(const Summary& summary, std::optional<Update>& last);

}  // namespace fernhold::app::tray
