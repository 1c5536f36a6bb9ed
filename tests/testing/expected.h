#pragma once

// Assertions on std::expected results whose error has a debug() form.

#include <gtest/gtest.h>

#define ASSERT_OK(expr)                                       \
  do {                                                        \
    auto&& ok_ = (expr);                                      \
    ASSERT_TRUE(ok_) << #expr << ": " << ok_.error().debug(); \
  } while (0)

#define EXPECT_OK(expr)                                       \
  do {                                                        \
    auto&& ok_ = (expr);                                      \
    EXPECT_TRUE(ok_) << #expr << ": " << ok_.error().debug(); \
  } while (0)
