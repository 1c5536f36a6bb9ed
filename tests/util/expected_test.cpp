/*
 * Checks that describe_error finds a text for each kind of error it branches on, and that the
 * assertion macros accept results with and without a value.
 */
#include "testing/expected.h"

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <system_error>

#include "util/error.h"

namespace fernhold::testing {
namespace {

// Having both forms shows that debug() wins over to_string().
struct WithDebug {
  std::string debug() const { return "Debug(x)"; }
  std::string to_string() const { return "x"; }
};

TEST(DescribeError, EveryKindOfErrorHasAText) {
  EXPECT_EQ(describe_error(WithDebug{}), "Debug(x)");
  EXPECT_EQ(describe_error(util::Error("inner").context("outer")), "outer: inner");
  EXPECT_EQ(describe_error(std::make_error_code(std::errc::invalid_argument)),
            std::make_error_code(std::errc::invalid_argument).message());
  EXPECT_EQ(describe_error(std::string("plain")), "plain");
  EXPECT_EQ(describe_error(42), "42");
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  ASSERT_OK((std::expected<int, std::string>(1)));
  EXPECT_OK((std::expected<void, std::error_code>()));
  EXPECT_OK(util::Result<void>());
}

}  // namespace
}  // namespace fernhold::testing
