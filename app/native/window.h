#pragma once

// The main window's rules that need no window system: how it is fitted to
// its screen and whether the application starts with it hidden.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fernhold::app {

// A size in physical pixels.
struct PixelSize {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// The main window may take 95 % of its screen's work area in width and 92 %
// in height, rounded down.
PixelSize fit_bounds(PixelSize work_area);

// The size to give a window of outer size `outer` on `work_area` (each side
// at most its bound, the other kept), or none when it fits as it is.
std::optional<PixelSize> fitted_size(PixelSize outer, PixelSize work_area);

// Whether the application starts in the background: the command line asks
// for it (any argument after the program's name is exactly "--hidden") and
// the desktop shows the tray icon, without which the hidden window could not
// be reached.
bool starts_hidden(const std::vector<std::string>& argv, bool tray_shown);

}  // namespace fernhold::app
