#include "util/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fernhold::util {
namespace {

TEST(SplitLines, EndsAndCarriageReturns) {
  struct Case {
    std::string text;
    std::vector<std::string_view> lines;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      // Only a carriage return that ends a line goes.
      {"a\rb\nc\r", {"a\rb", "c\r"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_lines(c.text), c.lines) << ::testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace fernhold::util
