/*
 * Computes the window's size limits from the screen's work area and decides whether it starts
 * hidden.
 */
#include "app/native/window.h"

#include <algorithm>

namespace fernhold::app {

PixelSize fit_bounds(PixelSize work_area) {
  // Multiplying in 64 bits avoids overflow: 1366 x 768 gives 1297 x 706.
  return {static_cast<uint32_t>(uint64_t{work_area.width} * 95 / 100),
          static_cast<uint32_t>(uint64_t{work_area.height} * 92 / 100)};
}

std::optional<PixelSize> fitted_size(PixelSize outer, PixelSize work_area) {
  const PixelSize bound = fit_bounds(work_area);
  if (outer.width <= bound.width && outer.height <= bound.height) return std::nullopt;
  return PixelSize{std::min(outer.width, bound.width), std::min(outer.height, bound.height)};
}

bool starts_hidden(const std::vector<std::string>& argv, bool tray_shown) {
  // The min keeps the search start inside an empty argv.
  return tray_shown && std::ranges::find(argv.begin() + std::min<size_t>(1, argv.size()),
                                         argv.end(), "--hidden") != argv.end();
}

}  // namespace fernhold::app
