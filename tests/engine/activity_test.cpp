/*
 * Checks how activity events are turned into log entries of kind, path and detail text. A table
 * holds at least one event of each kind with its expected entry, and a record of the kind numbers
 * seen proves that none was left out. Separate tests pin those numbers and the rounding of
 * durations, which the scan entry uses in its text.
 */
#include "engine/activity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace fernhold::engine {
namespace {

using namespace std::chrono_literals;

TEST(Activity, RendersEveryKind) {
  struct Case {
    Activity activity;
    std::string_view kind;
    std::string path;
    std::string detail;
  };
  // Events that concern no single file leave the path empty and put everything in the detail. The
  // byte count 18446744073709551615 is 2^64 - 1, which would come out negative if it were
  // formatted as signed. A followed commit is cut to ten characters, and a shorter one is shown
  // whole.
  const std::vector<Case> cases = {
      {Activity::Scanned{"(root)", 2345ms, 1200, 3}, "scanned", "(root)",
       "1200 files, 3 to check, 2.3s"},
      {Activity::Captured{"a/b.txt", 18446744073709551615u}, "captured", "a/b.txt",
       "18446744073709551615 bytes"},
      {Activity::Deleted{"gone.txt"}, "deleted", "gone.txt", ""},
      {Activity::Hot{"web"}, "hot", "web", "holding its files until it is quiet"},
      {Activity::Cooled{"web"}, "cooled", "web", ""},
      {Activity::Deferred{"x", "some reason"}, "deferred", "x", "some reason"},
      {Activity::Skipped{"y", "too large"}, "skipped", "y", "too large"},
      {Activity::Uploaded{7, 3, 4096}, "uploaded", "", "commit 7: 3 changes, 4096 bytes"},
      {Activity::UploadRetry{"timed out", 2}, "upload-retry", "", "attempt 2: timed out"},
      {Activity::Received{"laptop", 5}, "received", "", "5 changes from laptop"},
      {Activity::AppliedChange{"p", "laptop", false}, "applied", "p", "from laptop"},
      {Activity::AppliedChange{"p", "laptop", true}, "applied", "p", "deleted on laptop"},
      {Activity::Conflict{"p", "p (conflict 1)"}, "conflict", "p",
       "other version kept as p (conflict 1)"},
      {Activity::Merged{"p", "desk"}, "merged", "p", "with desk's edit"},
      {Activity::ShortLived{"tmp"}, "short-lived", "tmp", "came and went before syncing"},
      {Activity::Compacted{12, 501}, "compacted", "",
       "journal folded into 12 entries, 501 objects replaced"},
      {Activity::Held{"q", "why"}, "held", "q", "why"},
      {Activity::Followed{"src/app", "main", "0123456789abcdef", "desk"}, "followed", "src/app",
       "main moved to 0123456789 to match desk"},
      {Activity::Followed{"", "", "01234567", "desk"}, "followed", "",
       " moved to 01234567 to match desk"},
      {Activity::Cleanup{1, 2, 3, 4, 5, 6, 7}, "cleanup", "",
       "1 packs deleted (2 bytes), 3 condemned, 4 needed again, 5 bytes repacked; 6 bytes "
       "stored, 7 in use"},
      {Activity::Error{"", "cleanup: boom"}, "error", "", "cleanup: boom"},
  };
  // Indexed by kind number, so a kind with two rows, such as an applied change, is counted once.
  std::vector<bool> seen(Activity::kKinds);
  for (const auto& c : cases) {
    LogEntry entry = c.activity.log_entry();
    EXPECT_EQ(entry, (LogEntry{c.kind, c.path, c.detail}));
    EXPECT_EQ(c.activity.describe(), entry);
    EXPECT_EQ(c.activity.kind_text(), c.kind);
    seen[c.activity.number()] = true;
  }
  // The table has 21 rows for 19 kinds. A new kind needs a row above and a new total here.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 19);
}

// The numbers come from the position of a kind in the list, so new kinds inserted in the middle
// would renumber those after them. The first, the last and two in between are enough to notice a
// shift.
TEST(Activity, KindNumbersFollowTheFixedOrder) {
  EXPECT_EQ(Activity(Activity::Scanned{}).number(), 0u);
  EXPECT_EQ(Activity(Activity::ShortLived{}).number(), 13u);
  EXPECT_EQ(Activity(Activity::Followed{}).number(), 16u);
  EXPECT_EQ(Activity(Activity::Error{}).number(), 18u);
}

TEST(Activity, DurationsHaveOneDecimal) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  };
  // The unit is chosen before rounding, so 999.95ms becomes 1000.0ms and not 1.0s. Halves round
  // up: 1.25s gives 1.3s. Rounding happens once, from the nanoseconds: 1249999999ns gives 1.2s,
  // whereas going through 1250ms would give 1.3s. Negative durations are shown as zero.
  const std::vector<Case> cases = {
      {850ms, "850.0ms"},
      {1250ms, "1.3s"},
      {2345ms, "2.3s"},
      {1s, "1.0s"},
      {61s, "61.0s"},
      {1249999999ns, "1.2s"},
      {1960ms, "2.0s"},           // a carry into the whole seconds
      {999950000ns, "1000.0ms"},  // the carry stays in the unit
      {999949999ns, "999.9ms"},
      {1ms, "1.0ms"},
      {12345ns, "12.3\u00b5s"},
      {12350ns, "12.4\u00b5s"},
      {1000ns, "1.0\u00b5s"},
      {999ns, "999.0ns"},
      {0ns, "0.0ns"},
      {-5ns, "0.0ns"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(one_decimal(c.d), c.text) << c.d.count();
}

}  // namespace
}  // namespace fernhold::engine
