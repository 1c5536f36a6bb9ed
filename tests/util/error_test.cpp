/*
 * Checks how errors gather context and how results carry it. Each context is put in front of the
 * earlier text when the whole chain is rendered, while the message, the code and the not-found
 * test still answer for the innermost error.
 */
#include "util/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace fernhold::util {
namespace {

TEST(Error, ChainRendersOutermostFirst) {
  Error e = Error::from_errno(ENOENT).context("opening the vault").context("connecting ~/code");
  EXPECT_EQ(e.to_string(),
            "connecting ~/code: opening the vault: No such file or directory (os error 2)");
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  EXPECT_TRUE(e.not_found());
}

TEST(Error, WithContextTouchesOnlyFailures) {
  Result<int> ok = 7;
  EXPECT_EQ(*with_context(ok, "outer"), 7);
  Result<int> bad = fail(Error::invalid_input("bad name"));
  Result<int> wrapped = with_context(bad, "renaming");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().to_string(), "renaming: bad name");
  EXPECT_EQ(wrapped.error().code(), std::errc::invalid_argument);
}

}  // namespace
}  // namespace fernhold::util
