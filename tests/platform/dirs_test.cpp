#include "platform/dirs.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace fernhold::platform {
namespace {

TEST(UserDataDir, FollowsTheXdgRules) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/data"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
      // A relative value is not a valid XDG directory.
      {{{"XDG_DATA_HOME", "data"}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
  };
  for (const auto& c : cases) {
    auto dir = user_data_dir([&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->string(), c.expected);
  }
}

TEST(UserDataDir, WithoutHomeFallsBackToThePasswordDatabase) {
  auto dir = user_data_dir([](std::string_view) { return std::optional<std::string>(); });
  // Every user the tests run as has an entry with an absolute home.
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->filename(), "share");
  EXPECT_TRUE(dir->is_absolute());
}

}  // namespace
}  // namespace fernhold::platform
