/*
 * Tests how file versions are recorded, marked as replaced, pruned and looked up. Versions go in
 * through version_seen, and the rows are read back either through State or, for the marks,
 * directly from the table by a second connection. A row is current while its replaced_ms is NULL;
 * recording a version whose vector covers another one of the same path marks the covered row,
 * whichever came first.
 */
#include <gtest/gtest.h>

#include "engine/state/testing.h"

namespace fernhold::engine {
namespace {

using testing::StateTest;
using Rows = std::vector<std::vector<std::string>>;

// A deletion keeps the default size, time, hash and chunks.
FileVersion version(std::string path, VersionVector vv, int64_t at_ms, std::string author,
                    bool deleted = false) {
  FileVersion v;
  v.path = std::move(path);
  v.at_ms = at_ms;
  v.vv = std::move(vv);
  v.author = std::move(author);
  v.deleted = deleted;
  if (!deleted) {
    v.size = 70;
    v.modified_ns = at_ms * 1000;
    v.hash = std::string(64, 'c');
    // Two different ids, so that a lost or swapped chunk makes the comparison after reading back
    // fail.
    v.chunks = {ChunkId{}, ChunkId{}};
    v.chunks[1].bytes.fill(0xab);
  }
  return v;
}

class StateVersions : public StateTest {
 protected:
  // (vv, replaced_ms, replaced_by) of every row, by vector text.
  Rows marks() {
    // In this order a longer vector can precede its own prefix: {"a":1,"b":1} comes before
    // {"a":1}, because a comma sorts before a closing brace.
    return raw().rows("SELECT vv, replaced_ms, replaced_by FROM versions ORDER BY vv");
  }

  // A failed ASSERT leaves only this helper; the test goes on. With `s` the version is recorded as
  // already replaced.
  void seen(const FileVersion& v, std::optional<Superseded> s = std::nullopt) {
    auto r = state().version_seen(v, s);
    ASSERT_TRUE(r) << r.error().message();
  }
};

TEST_F(StateVersions, RowsReadBackAsTheyWereRecorded) {
  FileVersion v = version("src/a.txt", {{"aaaa", 2}, {"bbbb", 1}}, 500, "aaaa");
  v.git = GitTag{"", std::string("main"), "abc", std::string("def")};
  seen(v);
  // Recorded after the version that covers it, so it is marked at once, with that version's time
  // 500 and author.
  seen(version("src/a.txt", {{"aaaa", 1}}, 400, "aaaa"));
  seen(version("src/b.txt", {{"aaaa", 9}}, 900, "aaaa"));
  auto rows = state().versions_of("src/a.txt").value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].to_file_version(), v);
  EXPECT_EQ(rows[0].replaced_ms, std::nullopt);
  EXPECT_EQ(rows[1].at_ms, 400);
  EXPECT_EQ(rows[1].replaced_ms, 500);
  EXPECT_EQ(rows[1].replaced_by, "aaaa");
  EXPECT_TRUE(state().versions_of("src/c.txt").value().empty());
}

// An equal vector does not replace itself, and the second call adds no row.
TEST_F(StateVersions, RecordingTwiceMarksNothingNew) {
  const FileVersion v = version("f", {{"a", 1}}, 100, "a");
  seen(v);
  seen(v);
  EXPECT_EQ(marks(), (Rows{{R"({"a":1})", "NULL", "NULL"}}));
}

TEST_F(StateVersions, DominatingVersionMarksInEitherOrder) {
  const FileVersion older = version("f", {{"a", 1}}, 300, "a");
  const FileVersion newer = version("f", {{"a", 1}, {"b", 1}}, 200, "b");
  // The replacement time is the later of the two at_ms: the newer version says 200, but the older
  // one was made at 300, so 300 is stored.
  const Rows expected = {{R"({"a":1,"b":1})", "NULL", "NULL"}, {R"({"a":1})", "300", "b"}};
  for (bool older_first : {true, false}) {
    SCOPED_TRACE(older_first);
    raw().exec("DELETE FROM versions");
    seen(older_first ? older : newer);
    seen(older_first ? newer : older);
    EXPECT_EQ(marks(), expected);
  }
}

// Time and author change together: 200 by y leaves 100 by x in place, while 50 by z takes over
// although it was reported last.
TEST_F(StateVersions, EarliestReplacementWins) {
  const FileVersion v = version("f", {{"a", 1}}, 10, "a");
  seen(v, Superseded{100, "x"});
  seen(v, Superseded{200, "y"});
  EXPECT_EQ(marks(), (Rows{{R"({"a":1})", "100", "x"}}));
  seen(v, Superseded{50, "z"});
  EXPECT_EQ(marks(), (Rows{{R"({"a":1})", "50", "z"}}));
}

TEST_F(StateVersions, ConcurrentVersionsStayCurrentUntilOneSeesBoth) {
  seen(version("f", {{"a", 2}}, 100, "a"));
  // Neither vector covers the other: the first is ahead in a, 2 to 1, the second in b, 1 to 0.
  seen(version("f", {{"a", 1}, {"b", 1}}, 150, "b"));
  EXPECT_EQ(marks(), (Rows{{R"({"a":1,"b":1})", "NULL", "NULL"}, {R"({"a":2})", "NULL", "NULL"}}));
  seen(version("f", {{"a", 2}, {"b", 2}}, 120, "b"));
  // The replacing version has time 120. The row from 150 keeps its own later time, the one from
  // 100 gets 120.
  EXPECT_EQ(marks(), (Rows{{R"({"a":1,"b":1})", "150", "b"},
                           {R"({"a":2,"b":2})", "NULL", "NULL"},
                           {R"({"a":2})", "120", "b"}}));
}

TEST_F(StateVersions, PruneDropsOldReplacementsAndDeletions) {
  raw().exec(
      "INSERT INTO versions (path, vv, hash, chunks, size, modified_ns, at_ms, author, deleted, "
      "replaced_ms) VALUES "
      "('replaced999', '{}', '', x'', 0, 0, 5, 'a', 0, 999),"
      "('replaced1000', '{}', '', x'', 0, 0, 5, 'a', 0, 1000),"
      "('deleted999', '{}', '', x'', 0, 0, 999, 'a', 1, NULL),"
      "('deleted1000', '{}', '', x'', 0, 0, 1000, 'a', 1, NULL),"
      "('current10', '{}', '', x'', 0, 0, 10, 'a', 0, NULL)");
  // The limit is exclusive: 999 goes, 1000 stays. Replaced rows are judged by replaced_ms, current
  // deletions by at_ms, and a current file stays however old it is.
  EXPECT_EQ(state().prune_versions(1000).value(), 2u);
  EXPECT_EQ(raw().rows("SELECT path FROM versions ORDER BY path"),
            (Rows{{"current10"}, {"deleted1000"}, {"replaced1000"}}));
}

TEST_F(StateVersions, CommonBase) {
  // base <- left, base <- right: one common ancestor.
  seen(version("f", {{"a", 1}}, 100, "a"));
  seen(version("f", {{"a", 1}, {"b", 1}}, 200, "b"));
  seen(version("f", {{"a", 2}}, 200, "a"));
  seen(version("g", {{"a", 9}}, 100, "a"));
  auto base = state().common_base("f", {{"a", 1}, {"b", 1}}, {{"a", 2}}).value();
  ASSERT_TRUE(base);
  EXPECT_EQ(base->vv, (VersionVector{{"a", 1}}));
  // An unknown path is no error: the call succeeds with an empty optional.
  EXPECT_EQ(state().common_base("missing", {{"a", 1}}, {{"a", 1}}).value(), std::nullopt);

  // Two concurrent candidates: no single base.
  seen(version("h", {{"a", 1}}, 100, "a"));
  // Both {"a":1} and {"b":1} are covered by each side, and neither covers the other.
  seen(version("h", {{"b", 1}}, 100, "b"));
  EXPECT_EQ(state().common_base("h", {{"a", 2}, {"b", 1}}, {{"a", 1}, {"b", 2}}).value(),
            std::nullopt);

  // The only common ancestor is a deletion.
  seen(version("k", {{"a", 1}}, 100, "a", true));
  // The ancestor {"a":1} is found on both sides, but as a deletion it does not count as a base.
  seen(version("k", {{"a", 1}, {"b", 1}}, 110, "b"));
  seen(version("k", {{"a", 2}}, 110, "a"));
  EXPECT_EQ(state().common_base("k", {{"a", 1}, {"b", 1}}, {{"a", 2}}).value(), std::nullopt);
}

TEST_F(StateVersions, RecentlyChangedNewestFirstWithRowCounts) {
  // p1: newest row at 300; p2: three rows with a deletion, newest at 500;
  // p3: newest at 400; p4: superseded before `since`.
  seen(version("p1", {{"a", 1}}, 100, "a"));
  seen(version("p1", {{"a", 2}}, 300, "a"));
  seen(version("p2", {{"a", 1}}, 100, "a"));
  seen(version("p2", {{"a", 2}}, 200, "a", true));
  seen(version("p2", {{"a", 3}}, 500, "a"));
  seen(version("p3", {{"a", 1}}, 100, "a"));
  seen(version("p3", {{"a", 2}}, 400, "a"));
  seen(version("p4", {{"a", 1}}, 10, "a"));
  seen(version("p4", {{"a", 2}}, 20, "a"));

  auto changed = state().recently_changed(100, 2).value();
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].first.path, "p2");
  EXPECT_EQ(changed[0].first.at_ms, 500);
  // The count takes in every row of the path, replaced ones and the deletion too.
  EXPECT_EQ(changed[0].second, 3u);
  EXPECT_EQ(changed[1].first.path, "p3");
  EXPECT_EQ(changed[1].second, 2u);
  // Without the tight limit p1 joins p2 and p3. Since 20 also lets in p4, whose newest row is at
  // exactly 20, so the bound is inclusive.
  EXPECT_EQ(state().recently_changed(100, 10).value().size(), 3u);
  EXPECT_EQ(state().recently_changed(20, 10).value().size(), 4u);
}

TEST_F(StateVersions, DamagedStoredValuesReadAsDefaults) {
  raw().exec(
      "INSERT INTO versions VALUES ('f', 'bad', 'h', zeroblob(70), 1, 2, 3, 'a', 0, 'bad', NULL, "
      "NULL)");
  // Unreadable vv and git text does not fail the call or drop the row: the vector comes back empty
  // and the git tag unset, while the 70-byte blob still gives two chunk ids.
  auto rows = state().versions_of("f").value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].chunks.size(), 2u);
  EXPECT_TRUE(rows[0].vv.empty());
  EXPECT_EQ(rows[0].git, std::nullopt);
}

}  // namespace
}  // namespace fernhold::engine
