#pragma once

// Assertions on std::expected results, for every error type: one with a
// debug() form shows that, any other its to_string().

#include <gtest/gtest.h>

#include <string>

namespace fernhold::testing {

template <class E>
std::string describe_error(const E& e) {
  if constexpr (requires { e.debug(); }) {
    return e.debug();
  } else {
    return e.to_string();
  }
}

}  // namespace fernhold::testing

#define ASSERT_OK(expr)                                                                    \
  do {                                                                                     \
    auto&& ok_ = (expr);                                                                   \
    ASSERT_TRUE(ok_) << #expr << ": " << ::fernhold::testing::describe_error(ok_.error()); \
  } while (0)

#define EXPECT_OK(expr)                                                                    \
  do {                                                                                     \
    auto&& ok_ = (expr);                                                                   \
    EXPECT_TRUE(ok_) << #expr << ": " << ::fernhold::testing::describe_error(ok_.error()); \
  } while (0)
