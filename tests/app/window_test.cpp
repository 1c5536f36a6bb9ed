#include "app/native/window.h"

#include <gtest/gtest.h>

namespace fernhold::app {
namespace {

TEST(Window, FitsIntoMostOfTheWorkArea) {
  struct Case {
    PixelSize outer, area;
    std::optional<PixelSize> expected;
  };
  const Case cases[] = {
      // Within both bounds: left alone.
      {{1040, 740}, {1920, 1080}, std::nullopt},
      // Exactly at the bounds (1824 = 1920 * 95 / 100, 993 = 1080 * 92 / 100).
      {{1824, 993}, {1920, 1080}, std::nullopt},
      {{1825, 993}, {1920, 1080}, PixelSize{1824, 993}},
      // Too tall only: the width stays.
      {{1040, 740}, {1280, 720}, PixelSize{1040, 662}},
      // Too wide only: the height stays.
      {{1040, 740}, {1000, 900}, PixelSize{950, 740}},
      {{2080, 1480}, {1366, 768}, PixelSize{1297, 706}},
      // Rounding down: 799 * 95 / 100 = 759.05, 433 * 92 / 100 = 398.36.
      {{1040, 740}, {799, 433}, PixelSize{759, 398}},
      {{1, 1}, {0, 0}, PixelSize{0, 0}},
      // Large screens do not overflow.
      {{4000000000u, 10}, {4294967295u, 100}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fitted_size(c.outer, c.area), c.expected)
        << c.outer.width << "x" << c.outer.height << " on " << c.area.width << "x" << c.area.height;
  }
}

TEST(Window, HiddenOnlyForTheWholeArgumentAnywhere) {
  struct Case {
    std::vector<std::string> argv;
    bool hidden;
  };
  const Case cases[] = {
      {{"fernhold"}, false},
      {{"fernhold", "--hidden"}, true},
      {{"fernhold", "--disable-gpu", "--hidden"}, true},
      {{"fernhold", "--hidden", "x"}, true},
      {{"fernhold", "--hidden=1"}, false},
      {{"fernhold", "-hidden"}, false},
      {{"fernhold", "--Hidden"}, false},
      {{"fernhold", " --hidden"}, false},
      {{"--hidden"}, false},  // the program's own name is no argument
      {{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(starts_hidden(c.argv, true), c.hidden) << ::testing::PrintToString(c.argv);
    // Without a tray icon the window is the only way in.
    EXPECT_FALSE(starts_hidden(c.argv, false)) << ::testing::PrintToString(c.argv);
  }
}

}  // namespace
}  // namespace fernhold::app
