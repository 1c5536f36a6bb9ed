/*
 * Checks that the whole version string is three dot-separated runs of digits, like 1.20.3.
 */
#include "app/native/version.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace fernhold::app {
namespace {

TEST(Version, IsThreeNumbers) {
  EXPECT_TRUE(std::regex_match(std::string(version()), std::regex(R"(\d+\.\d+\.\d+)")));
}

}  // namespace
}  // namespace fernhold::app
