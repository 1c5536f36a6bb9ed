/*
 * Checks comparing, bumping and merging of version vectors on small cases, and pins the numeric
 * codes of the order.
 */
#include "store/vv.h"

#include <gtest/gtest.h>

#include <limits>

namespace fernhold::store {
namespace {

TEST(VersionVector, CompareCodes) {
  struct Case {
    VersionVector a, b;
    uint8_t code;
  };
  // 0 is equal, 1 means `b` is ahead, 2 `a`, and 3 that each has a larger counter somewhere. A
  // zero counter equals a missing one.
  const Case cases[] = {
      {{}, {}, 0},
      {{}, {{"d", 5}}, 1},
      {{{"d", 5}}, {}, 2},
      {{{"d", 0}}, {}, 0},
      {{{"a", 2}, {"b", 1}}, {{"a", 1}, {"b", 2}}, 3},
      {{{"a", 2}}, {{"b", 1}}, 3},
      {{{"a", 1}, {"b", 2}}, {{"a", 1}, {"b", 2}}, 0},
      {{{"a", 1}}, {{"a", 1}, {"b", 1}}, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<uint8_t>(vv::compare(c.a, c.b)), c.code);
}

TEST(VersionVector, BumpTakesFloorAndSaturates) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    VersionVector in;
    int64_t floor;
    uint64_t d;
  };
  // The result is the larger of the floor and the old counter plus 1: 7 gives 8 with floor 3 but
  // 100 with floor 100. The maximum stays instead of wrapping to 0.
  const Case cases[] = {
      {{}, 0, 1},          {{{"d", 7}}, 3, 8},       {{{"d", 7}}, 100, 100},
      {{{"d", 7}}, -5, 8}, {{{"d", kMax}}, 0, kMax},
  };
  for (const auto& c : cases) {
    VersionVector in = c.in;
    in["other"] = 4;
    VersionVector out = vv::bump(in, "d", c.floor);
    EXPECT_EQ(out.at("d"), c.d);
    EXPECT_EQ(out.at("other"), 4u);
    EXPECT_EQ(out.size(), 2u);
  }
}

TEST(VersionVector, MergeTakesLargerCounters) {
  VersionVector x{{"a", 3}, {"b", 1}}, y{{"b", 4}, {"c", 2}};
  EXPECT_EQ(vv::merge(x, y), (VersionVector{{"a", 3}, {"b", 4}, {"c", 2}}));
  EXPECT_EQ(vv::merge(x, {}), x);
  // A merge is never behind its first operand or in conflict with it, whichever way round.
  for (const auto& [p, q] : {std::pair{x, y}, std::pair{y, x}, std::pair{x, x}}) {
    vv::Order order = vv::compare(vv::merge(p, q), p);
    EXPECT_TRUE(order == vv::Order::equal || order == vv::Order::ahead);
  }
}

}  // namespace
}  // namespace fernhold::store
