/*
 * Checks the queue of received versions waiting to be applied, and the cursors and repository
 * heads stored beside it. A version enters through inbox_add, which weighs its vector against
 * those queued for the same path. inbox_ready hands out the rows that are due, inbox_retry and
 * inbox_hold put a row off, and inbox_done removes it. Raw SQL plants rows that inbox_add would
 * not leave behind, such as unreadable ones.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/state/testing.h"

namespace fernhold::engine {
namespace {

using testing::StateTest;

FileVersion version(std::string path, VersionVector vv, int64_t at_ms = 100) {
  FileVersion v;
  v.path = std::move(path);
  v.size = 3;
  v.modified_ns = 4;
  v.hash = std::string(64, 'a');
  v.at_ms = at_ms;
  v.vv = std::move(vv);
  v.author = "aaaa";
  return v;
}

class StateInbox : public StateTest {
 protected:
  // The vectors of the queued versions, in queue order.
  std::vector<VersionVector> queued() {
    // Ids grow with each insert, so ordering by id gives the order of arrival. A row that does not
    // parse would make value() fail, so this suits only queues of readable versions.
    std::vector<VersionVector> out;
    for (const auto& row : raw().rows("SELECT version FROM inbox ORDER BY id")) {
      out.push_back(FileVersion::from_json(row[0]).value().vv);
    }
    return out;
  }

  // Goes round inbox_add and its comparison with queued versions. The texts are pasted into the
  // SQL unescaped, so neither may contain a single quote. Returns the new row's id, which is the
  // highest.
  int64_t add_raw(const std::string& path, const std::string& json, int64_t not_before = 0) {
    raw().exec("INSERT INTO inbox (device, path, version, not_before_ms) VALUES ('d', '" + path +
               "', '" + json + "', " + std::to_string(not_before) + ")");
    return raw().number("SELECT MAX(id) FROM inbox");
  }
};

TEST_F(StateInbox, AddKeepsOnlyVersionsNotSeenByAnother) {
  const VersionVector queued_vv = {{"a", 2}, {"b", 1}};
  struct Case {
    const char* what;
    VersionVector added;
    std::vector<VersionVector> after;
  };
  // The queue keeps only versions that no other has seen. An equal or older vector adds nothing, a
  // newer one replaces the queued row, and {a:1, b:2} beside {a:2, b:1} leaves both, as each is
  // ahead on one device.
  const Case cases[] = {
      {"equal", queued_vv, {queued_vv}},
      {"behind", {{"a", 1}, {"b", 1}}, {queued_vv}},
      {"dominates", {{"a", 3}, {"b", 1}}, {{{"a", 3}, {"b", 1}}}},
      {"concurrent", {{"a", 1}, {"b", 2}}, {queued_vv, {{"a", 1}, {"b", 2}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    raw().exec("DELETE FROM inbox");
    ASSERT_TRUE(state().inbox_add("d", version("f", queued_vv)));
    ASSERT_TRUE(state().inbox_add("d", version("f", c.added)));
    EXPECT_EQ(queued(), c.after);
  }
}

// Two devices that each resolved the same concurrent versions their own way
// can send one vector with two contents; dropping either would leave the
// folders apart for ever.
TEST_F(StateInbox, OneVectorWithAnotherContentIsQueuedBeside) {
  const VersionVector v = {{"a", 2}, {"b", 1}};
  FileVersion other = version("f", v);
  other.hash = std::string(64, 'b');
  FileVersion gone = version("f", v);
  gone.deleted = true;
  // A deletion has no content, so its hash is empty.
  gone.hash.clear();
  for (const FileVersion& added : {other, gone}) {
    raw().exec("DELETE FROM inbox");
    ASSERT_TRUE(state().inbox_add("d", version("f", v)));
    ASSERT_TRUE(state().inbox_add("e", added));
    // Sending the same version again must not add a third row: equal vector and equal content is a
    // duplicate.
    ASSERT_TRUE(state().inbox_add("e", added));
    EXPECT_EQ(queued(), (std::vector<VersionVector>{v, v}));
    // The vectors are alike, so the check above cannot tell whether both contents are there;
    // counting distinct versions does.
    EXPECT_EQ(raw().number("SELECT COUNT(DISTINCT version) FROM inbox"), 2);
  }
}

TEST_F(StateInbox, AddStopsAtANewerQueuedVersionAfterDroppingOlderOnes) {
  // The two rows are planted raw because inbox_add would have let {a:3} replace {a:1}. Adding
  // {a:2} removes the older row and then finds itself behind {a:3}, so only that one remains.
  const VersionVector a = {{"a", 1}}, b = {{"a", 3}}, c = {{"a", 2}};
  add_raw("f", version("f", a).to_json());
  add_raw("f", version("f", b).to_json());
  ASSERT_TRUE(state().inbox_add("d", version("f", c)));
  EXPECT_EQ(queued(), (std::vector<VersionVector>{b}));
}

TEST_F(StateInbox, AddComparesOnlyTheSamePathAndSkipsUnreadableRows) {
  // If the two spellings counted as one path, {a:5} would swallow {a:1}. Three rows show that
  // letter case separates paths here, and that the unreadable row is passed over rather than
  // removed.
  ASSERT_TRUE(state().inbox_add("d", version("readme.md", {{"a", 5}})));
  add_raw("README.md", "not json");
  ASSERT_TRUE(state().inbox_add("d", version("README.md", {{"a", 1}})));
  EXPECT_EQ(raw().number("SELECT COUNT(*) FROM inbox"), 3);
  EXPECT_EQ(raw().value("SELECT path FROM inbox ORDER BY id DESC"), "README.md");
}

TEST_F(StateInbox, ReadyReturnsDueRowsAndDropsUnreadableOnes) {
  const int64_t due0 = add_raw("a", version("a", {{"x", 1}}).to_json(), 0);
  const int64_t broken = add_raw("b", "{\"path\":\"b\"}", 0);
  const int64_t due1000 = add_raw("c", version("c", {{"x", 1}}).to_json(), 1000);
  const int64_t later = add_raw("d", version("d", {{"x", 1}}).to_json(), 1001);
  // Sets the same due time again, so only the attempt count changes; it is read back below as 1.
  ASSERT_TRUE(state().inbox_retry(due1000, 1000));

  // A row is due when its time is not after the given one: 1000 is handed out, 1001 stays queued.
  // The unreadable row is deleted on the way, not returned.
  auto ready = state().inbox_ready(1000, 10).value();
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[0].id, due0);
  EXPECT_EQ(ready[0].version, version("a", {{"x", 1}}));
  EXPECT_EQ(ready[0].attempts, 0u);
  EXPECT_EQ(ready[1].id, due1000);
  EXPECT_EQ(ready[1].attempts, 1u);
  EXPECT_EQ(raw().number("SELECT COUNT(*) FROM inbox WHERE id = " + std::to_string(broken)), 0);
  EXPECT_EQ(raw().number("SELECT COUNT(*) FROM inbox WHERE id = " + std::to_string(later)), 1);

  // An unreadable row counts against the limit.
  raw().exec("DELETE FROM inbox");
  add_raw("e", "[]");
  const int64_t good = add_raw("f", version("f", {{"x", 1}}).to_json());
  // An empty answer does not prove that nothing is due: the first call spends its limit of one on
  // dropping the bad row, and the second reaches the good one.
  EXPECT_TRUE(state().inbox_ready(0, 1).value().empty());
  EXPECT_EQ(state().inbox_ready(0, 1).value().at(0).id, good);
}

TEST_F(StateInbox, RetryHoldAndDone) {
  ASSERT_TRUE(state().inbox_add("d", version("f", {{"a", 1}})));
  const int64_t id = raw().number("SELECT id FROM inbox");
  EXPECT_TRUE(state().inbox_has("f").value());

  // Holding records a reason and a due time but is not an attempt, so the count ends at 2 from the
  // two retries. Those move the time to 70 and keep the reason.
  ASSERT_TRUE(state().inbox_hold(id, 50, "an edit made here syncs first"));
  ASSERT_TRUE(state().inbox_retry(id, 60));
  ASSERT_TRUE(state().inbox_retry(id, 70));
  EXPECT_EQ(raw().rows("SELECT not_before_ms, attempts, held FROM inbox"),
            (std::vector<std::vector<std::string>>{{"70", "2", "an edit made here syncs first"}}));
  // inbox_any sees each queued row of the path, while inbox_has passes over held ones.
  EXPECT_TRUE(state().inbox_any("f").value());
  EXPECT_FALSE(state().inbox_has("f").value());
  EXPECT_FALSE(state().inbox_any("g").value());
  EXPECT_EQ(
      state().inbox_held().value(),
      (std::vector<std::pair<std::string, std::string>>{{"f", "an edit made here syncs first"}}));
  // A held row still has a due time and counts towards the next one.
  EXPECT_EQ(state().inbox_next_due().value(), 70);

  ASSERT_TRUE(state().inbox_done(id));
  EXPECT_EQ(state().inbox_len().value(), 0u);
  EXPECT_EQ(state().inbox_next_due().value(), std::nullopt);
  EXPECT_FALSE(state().inbox_any("f").value());
}

TEST_F(StateInbox, WakeUnderWakesHeldRowsOfTheFolder) {
  for (const char* p : {"docs", "docs/a.txt", "docs2/a.txt", "docs/b.txt"}) {
    ASSERT_TRUE(state().inbox_add("d", version(p, {{"a", 1}})));
  }
  // Three rows are held; docs/b.txt is merely put off, to show that waking leaves such rows alone.
  raw().exec(
      "UPDATE inbox SET not_before_ms = 500, held = 'busy' WHERE path != 'docs/b.txt';"
      "UPDATE inbox SET not_before_ms = 500 WHERE path = 'docs/b.txt'");
  const std::string query = "SELECT path, not_before_ms, held FROM inbox ORDER BY path";
  using Rows = std::vector<std::vector<std::string>>;

  // Waking sets the due time to 0 but keeps the reason, so the row still reads as held.
  // docs2/a.txt is not inside docs and stays at 500.
  ASSERT_TRUE(state().inbox_wake_under("docs"));
  EXPECT_EQ(raw().rows(query), (Rows{{"docs", "0", "busy"},
                                     {"docs/a.txt", "0", "busy"},
                                     {"docs/b.txt", "500", "NULL"},
                                     {"docs2/a.txt", "500", "busy"}}));
  ASSERT_TRUE(state().inbox_wake_under(""));
  EXPECT_EQ(raw().rows(query), (Rows{{"docs", "0", "busy"},
                                     {"docs/a.txt", "0", "busy"},
                                     {"docs/b.txt", "500", "NULL"},
                                     {"docs2/a.txt", "0", "busy"}}));
  EXPECT_EQ(state().inbox_len().value(), 4u);
  EXPECT_EQ(state().inbox_next_due().value(), 0);
}

TEST_F(StateInbox, Cursors) {
  EXPECT_EQ(state().cursor("journal", "d1").value(), 0);
  EXPECT_FALSE(state().has_versions().value());
  ASSERT_TRUE(state().set_cursor("journal", "d1", 0));
  ASSERT_TRUE(state().set_cursor("other", "d1", 5));
  // A journal cursor at 0 does not count as having versions, and neither does a cursor of another
  // kind, whatever its value.
  EXPECT_FALSE(state().has_versions().value());
  ASSERT_TRUE(state().set_cursor("journal", "d2", 9));
  // A cursor is simply overwritten and may move back, here from 9 to 4.
  ASSERT_TRUE(state().set_cursor("journal", "d2", 4));
  EXPECT_EQ(state().cursor("journal", "d2").value(), 4);
  EXPECT_EQ(state().cursor("other", "d2").value(), 0);
  EXPECT_TRUE(state().has_versions().value());
}

TEST_F(StateInbox, LocalHeads) {
  ASSERT_TRUE(state().set_repo_here("", std::string("main"), "c1"));
  ASSERT_TRUE(state().set_repo_here("lib/Sub", std::string("dev"), "c2"));
  // The second call replaces the row whole: with no branch given, dev is cleared rather than kept.
  ASSERT_TRUE(state().set_repo_here("lib/Sub", std::nullopt, "c3"));
  EXPECT_EQ(state().repos_here().value(),
            (std::map<std::string, LocalHead>{{"", {"main", "c1"}}, {"lib/Sub", {{}, "c3"}}}));
  ASSERT_TRUE(state().forget_repo_here(""));
  ASSERT_TRUE(state().forget_repo_here("never"));
  EXPECT_EQ(state().repos_here().value().size(), 1u);
}

TEST_F(StateInbox, OtherDevicesHeadsMoveOnlyForward) {
  const RepoHead stored{"", "main", "c2", 200};
  ASSERT_TRUE(state().set_repo_there("d1", stored));
  ASSERT_TRUE(state().set_repo_there("d2", {"", std::nullopt, "x", 1}));
  // A report older than the stored one (199 against 200) is ignored, yet the call succeeds.
  ASSERT_TRUE(state().set_repo_there("d1", {"", "old", "c1", 199}));
  auto heads = state().repos_there().value();
  std::sort(heads.begin(), heads.end(), [](auto& a, auto& b) { return a.first < b.first; });
  EXPECT_EQ(heads, (std::vector<std::pair<std::string, RepoHead>>{
                       {"d1", stored}, {"d2", {"", std::nullopt, "x", 1}}}));

  // An equal time is enough to replace the stored head; only an earlier one is refused.
  const RepoHead same_time{"", std::nullopt, "c3", 200};
  ASSERT_TRUE(state().set_repo_there("d1", same_time));
  heads = state().repos_there().value();
  EXPECT_NE(
      std::find(heads.begin(), heads.end(), std::pair<std::string, RepoHead>("d1", same_time)),
      heads.end());
}

}  // namespace
}  // namespace fernhold::engine
