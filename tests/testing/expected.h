#pragma once

// Assertions on std::expected results, for every error type: one with a
// debug() form shows that, one with to_string() that, an error code its
// message, and anything else what it prints.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <system_error>

namespace fernhold::testing {

template <class E>
std::string describe_error(const E& e) {
  if constexpr (requires { e.debug(); }) {
    return e.debug();
  } else if constexpr (requires { e.to_string(); }) {
    return e.to_string();
  } else if constexpr (std::is_same_v<E, std::error_code>) {
    return e.message();
  } else {
    std::ostringstream out;
    out << e;
    return out.str();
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
