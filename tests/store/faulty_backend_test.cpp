#include "store/faulty_backend.h"

#include <gtest/gtest.h>

#include "store/local.h"
#include "testing/temp_dir.h"

namespace fernhold::store::testing {
namespace {

using util::to_bytes;

TEST(FaultyBackend, FailsTheChosenCallsAndRunsActionsAroundOthers) {
  fernhold::testing::TempDir dir;
  FaultyBackend b(std::make_unique<Local>(dir.path()));
  b.fail({.op = Op::Put, .pattern = "index/*", .nth = 2, .times = 2});
  b.fail_after({.op = Op::Put, .pattern = "journal/*"}, Error::backend("lost answer"));
  std::vector<std::string> seen;
  b.before({.op = Op::Put, .pattern = "journal/*"}, [&](const Call& c) {
    seen.push_back("before " + c.key);
    EXPECT_TRUE(b.put("gc/condemned/x", to_bytes("m")));
  });
  b.after({.op = Op::Put, .pattern = "journal/*"},
          [&](const Call& c) { seen.push_back("after " + c.key); });

  std::vector<bool> ok;
  for (int i = 0; i < 4; ++i)
    ok.push_back(b.put("index/d/" + std::to_string(i), to_bytes("i")).has_value());
  EXPECT_EQ(ok, (std::vector<bool>{true, false, false, true}));
  EXPECT_FALSE(b.exists("index/d/1").value()) << "a failed call is not done";

  auto r = b.put("journal/d/1", to_bytes("j"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "storage: lost answer");
  EXPECT_EQ(b.inner().get("journal/d/1").value(), to_bytes("j")) << "done before failing";
  EXPECT_TRUE(b.put("journal/d/2", to_bytes("j"))) << "the fault fired once";
  EXPECT_EQ(seen, (std::vector<std::string>{"before journal/d/1", "after journal/d/1"}));
  EXPECT_EQ(b.count(Op::Put, "gc/*"), 1u);
  EXPECT_EQ(b.count(Op::Put), 7u);
}

}  // namespace
}  // namespace fernhold::store::testing
