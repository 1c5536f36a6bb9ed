/*
 * Exercises a fault-injecting back end placed between a recorder and a real local folder: puts
 * enter through the recorder, then are failed before or after reaching the folder, or have actions
 * run around them.
 */
#include "store/faulty_backend.h"

#include <gtest/gtest.h>

#include "store/local.h"
#include "testing/temp_dir.h"

namespace fernhold::store::testing {
namespace {

using util::to_bytes;

TEST(FaultyBackend, FailsTheChosenCallsAndRunsActionsAroundOthers) {
  fernhold::testing::TempDir dir;
  auto local = std::make_shared<Local>(dir.path());
  auto faults = std::make_shared<FaultyBackend>(local);
  auto rec = std::make_shared<Recording>();
  RecordingBackend b(faults, rec);
  // Matching puts count from 1, so the second and third fail, which are i = 1 and i = 2 below.
  faults->fail({.op = "put", .pattern = "index/*", .nth = 2, .times = 2});
  faults->fail_after({.op = "put", .pattern = "journal/*"}, Error::backend("lost answer"));
  std::vector<std::string> seen;
  faults->before({.op = "put", .pattern = "journal/*"}, [&](const Call& c) {
    seen.push_back("before " + c.key);
    // Re-enters through b while the journal put is under way; its key matches no pattern, so
    // nothing recurses.
    EXPECT_TRUE(b.put("gc/condemned/x", to_bytes("m")));
  });
  faults->after({.op = "put", .pattern = "journal/*"},
                [&](const Call& c) { seen.push_back("after " + c.key); });

  std::vector<bool> ok;
  for (int i = 0; i < 4; ++i)
    ok.push_back(b.put("index/d/" + std::to_string(i), to_bytes("i")).has_value());
  EXPECT_EQ(ok, (std::vector<bool>{true, false, false, true}));
  EXPECT_FALSE(local->exists("index/d/1").value()) << "a failed call is not done";

  auto r = b.put("journal/d/1", to_bytes("j"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "storage: lost answer");
  EXPECT_EQ(local->get("journal/d/1").value(), to_bytes("j")) << "done before failing";
  EXPECT_TRUE(b.put("journal/d/2", to_bytes("j"))) << "the fault fired once";
  // Each action ran for one match only, the after action even though its put returned an error.
  EXPECT_EQ(seen, (std::vector<std::string>{"before journal/d/1", "after journal/d/1"}));
  EXPECT_EQ(rec->count("put", "gc/condemned/x"), 1u);
  // Four index puts, two journal puts and the one made inside the action.
  EXPECT_EQ(rec->count("put"), 7u) << "failed calls are recorded too";
}

}  // namespace
}  // namespace fernhold::store::testing
