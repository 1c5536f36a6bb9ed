/*
 * Checks how State keeps one row per path, and what a local capture, a received version, a removal
 * or an upload confirmation leaves in it. The tests write through State and read back through it
 * or through raw SQL, which also plants values that State must cope with. Two flags run through
 * them: deleted marks a tombstone, and uploaded says that the row's present content and vector are
 * confirmed. Later tests cover folder listings, counts, the stored JSON forms and the indexes that
 * queries use.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "engine/state/sql.h"
#include "engine/state/testing.h"
#include "platform/paths.h"

namespace fernhold::engine {
namespace {

using testing::StateTest;

Hash hash_of(uint8_t b) {
  Hash h{};
  h.fill(b);
  return h;
}

// Every origin made here carries a git tag, so a test that expects a record without one shows that
// the operation dropped it.
Origin origin(VersionVector vv, std::string author = "aaaa", int64_t at_ms = 100) {
  return {std::move(vv), std::move(author), at_ms,
          GitTag{"", std::string("main"), "abc123", std::nullopt}};
}

class StateFiles : public StateTest {
 protected:
  // (deleted, uploaded) of the path's row.
  std::pair<bool, bool> flags(std::string_view path) {
    // The check is not fatal: a missing path fails the test but still yields (false, false)
    // instead of reading an empty record.
    auto rec = state().get(path).value();
    EXPECT_TRUE(rec) << path;
    return rec ? std::pair(rec->deleted, rec->uploaded) : std::pair(false, false);
  }
};

TEST_F(StateFiles, PutStoresTheCaptureAndGetReadsItBack) {
  const int64_t before = now_ms();
  const Origin o = origin({{"aaaa", 3}, {"bbbb", 1}});
  ASSERT_TRUE(state().put("src/a.txt", 42, -7, hash_of(9), o));
  const Record expected{42, -7, hash_of(9), false, false, o};
  EXPECT_EQ(state().get("src/a.txt").value(), expected);
  EXPECT_EQ(state().get("src/b.txt").value(), std::nullopt);
  // The table holds a single row, so the query needs no WHERE. put reads the clock itself, hence
  // only a lower bound, taken before the call.
  EXPECT_GE(raw().number("SELECT captured_ms FROM files"), before);
  EXPECT_EQ(raw().value("SELECT vv FROM files"), R"({"aaaa":3,"bbbb":1})");
}

TEST_F(StateFiles, UploadedFlagFollowsTheRowsState) {
  const Hash h1 = hash_of(1), h2 = hash_of(2);
  const VersionVector v1 = {{"aaaa", 1}}, v2 = {{"aaaa", 2}}, v3 = {{"aaaa", 2}, {"bbbb", 1}};
  struct Step {
    const char* what;
    std::function<DbResult<void>(State&)> run;
    bool deleted, uploaded;
  };
  // The steps form one history of a single row, so each expectation depends on the steps above it.
  // A confirmation counts only if both content and vector match the row: after the merge turns
  // {aaaa:1} into {aaaa:2, bbbb:1}, confirming h1 with v1 leaves uploaded false, while h1 with v3
  // sets it. A null hash stands for a deletion and matches only a tombstone.
  const Step steps[] = {
      {"capture", [&](State& s) { return s.put("f", 1, 1, h1, origin(v1)); }, false, false},
      {"confirm with a stale vector", [&](State& s) { return s.mark_uploaded("f", h1, v2); }, false,
       false},
      {"confirm a deletion of a live row",
       [&](State& s) { return s.mark_uploaded("f", std::nullopt, v1); }, false, false},
      {"confirm", [&](State& s) { return s.mark_uploaded("f", h1, v1); }, false, true},
      {"capture same content", [&](State& s) { return s.put("f", 1, 5, h1, origin(v1)); }, false,
       true},
      {"merge an older vector",
       [&](State& s) {
         // This vector equals the row's own, so the merge brings nothing new and the confirmation
         // stands.
         return s.merge_vv("f", {{"aaaa", 1}});
       },
       false, true},
      {"merge a newer vector", [&](State& s) { return s.merge_vv("f", v3); }, false, false},
      {"confirm the pre-merge vector", [&](State& s) { return s.mark_uploaded("f", h1, v1); },
       false, false},
      {"confirm the merged vector", [&](State& s) { return s.mark_uploaded("f", h1, v3); }, false,
       true},
      {"clear", [&](State& s) { return s.clear_uploaded("f"); }, false, false},
      {"receive", [&](State& s) { return s.applied("f", 1, 1, h2, origin(v2)); }, false, true},
      {"capture other content", [&](State& s) { return s.put("f", 1, 1, h1, origin(v2)); }, false,
       false},
      {"confirm the older content", [&](State& s) { return s.mark_uploaded("f", h2, v2); }, false,
       false},
      {"delete",
       [&](State& s) -> DbResult<void> {
         // remove also answers whether it changed a row. The steps return no value, so the answer
         // is checked here and only an error is passed on.
         auto changed = s.remove("f", origin(v3));
         if (!changed) return std::unexpected(changed.error());
         EXPECT_TRUE(*changed);
         return {};
       },
       true, false},
      {"confirm content of a deleted row", [&](State& s) { return s.mark_uploaded("f", h1, v3); },
       true, false},
      {"confirm the deletion", [&](State& s) { return s.mark_uploaded("f", std::nullopt, v3); },
       true, true},
      {"capture same content over the tombstone",
       [&](State& s) { return s.put("f", 1, 1, h1, origin(v3)); }, false, false},
      {"receive a deletion", [&](State& s) { return s.applied_delete("f", origin(v1)); }, true,
       true},
  };
  // The last step's vector v1 is behind the row's v3, yet the deletion takes effect:
  // applied_delete does not compare vectors.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    auto r = step.run(state());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(flags("f"), std::pair(step.deleted, step.uploaded));
  }
}

TEST_F(StateFiles, PathsCompareAsThePlatformDoes) {
  ASSERT_TRUE(state().put("docs/README.md", 1, 1, hash_of(1), origin({})));
  ASSERT_TRUE(state().put("ä.txt", 1, 1, hash_of(1), origin({})));
  // These are two paths even where case is ignored, as the folding does not reach ä and Ä.
  EXPECT_EQ(state().get("Ä.txt").value(), std::nullopt);
  // Looked up before the second put, because where case is ignored that put takes over the row and
  // replaces its stored spelling. Two rows then remain, this one and ä.txt; where case matters
  // there are three.
  auto found = state().stored_path("Docs/Readme.md").value();
  ASSERT_TRUE(state().put("Docs/Readme.md", 2, 2, hash_of(2), origin({})));
  if constexpr (platform::paths_ignore_case) {
    EXPECT_EQ(found, "docs/README.md");
    EXPECT_EQ(state().stored_path("docs/readme.md").value(), "Docs/Readme.md");
    EXPECT_EQ(raw().number("SELECT COUNT(*) FROM files"), 2);
  } else {
    EXPECT_EQ(found, std::nullopt);
    EXPECT_EQ(state().stored_path("docs/README.md").value(), "docs/README.md");
    EXPECT_EQ(raw().number("SELECT COUNT(*) FROM files"), 3);
  }
}

TEST_F(StateFiles, AppliedDeleteKeepsTheStoredFileFields) {
  ASSERT_TRUE(state().put("a", 10, 20, hash_of(3), origin({{"aaaa", 1}})));
  // No git tag is expected although the origin passed in has one: a received deletion stores only
  // its vector, author and time.
  const Origin gone{{{"bbbb", 4}}, "bbbb", 900, std::nullopt};
  ASSERT_TRUE(state().applied_delete("a", origin({{"bbbb", 4}}, "bbbb", 900)));
  EXPECT_EQ(state().get("a").value(), (Record{10, 20, hash_of(3), true, true, gone}));

  // A deletion for an unknown path still leaves a tombstone, with size, time and hash at zero.
  ASSERT_TRUE(state().applied_delete("new", origin({{"bbbb", 5}}, "bbbb", 901)));
  const Origin gone_new{{{"bbbb", 5}}, "bbbb", 901, std::nullopt};
  EXPECT_EQ(state().get("new").value(), (Record{0, 0, Hash{}, true, true, gone_new}));
}

TEST_F(StateFiles, AwaitingCaptureOnlyFillsAMissingRow) {
  ASSERT_TRUE(state().put("live", 1, 2, hash_of(1), origin({{"aaaa", 1}})));
  ASSERT_TRUE(state().applied_delete("tomb", origin({{"aaaa", 1}})));
  auto live = state().get("live").value();
  auto tomb = state().get("tomb").value();
  // Existing rows, live or deleted, must come out unchanged even though the incoming vector is
  // concurrent with theirs.
  for (const char* path : {"live", "tomb", "new"}) {
    ASSERT_TRUE(state().awaiting_capture(path, origin({{"bbbb", 2}}, "bbbb", 7)));
  }
  EXPECT_EQ(state().get("live").value(), live);
  EXPECT_EQ(state().get("tomb").value(), tomb);
  const Origin placeholder{{{"bbbb", 2}}, "bbbb", 7, std::nullopt};
  // The placeholder's modification time is the lowest int64, which sets it apart from the 0 of a
  // tombstone made without a row.
  EXPECT_EQ(state().get("new").value(),
            (Record{0, std::numeric_limits<int64_t>::min(), Hash{}, false, false, placeholder}));
}

TEST_F(StateFiles, RemoveChangesOnlyALiveRow) {
  // A received version starts as uploaded, so the false expected below shows that a removal makes
  // the row pending again.
  ASSERT_TRUE(state().applied("a", 5, 6, hash_of(7), origin({{"aaaa", 1}})));
  EXPECT_TRUE(state().remove("a", origin({{"aaaa", 2}}, "aaaa", 300)).value());
  const Origin gone{{{"aaaa", 2}}, "aaaa", 300, std::nullopt};
  EXPECT_EQ(state().get("a").value(), (Record{5, 6, hash_of(7), true, false, gone}));
  // A second removal reports no change and must not overwrite the first one's origin: the vector
  // stays {aaaa:2}.
  EXPECT_FALSE(state().remove("a", origin({{"aaaa", 3}})).value());
  EXPECT_EQ(state().get("a").value()->origin, gone);
  // Unlike applied_delete, remove creates no tombstone for an unknown path.
  EXPECT_FALSE(state().remove("missing", origin({})).value());
  EXPECT_EQ(state().get("missing").value(), std::nullopt);
}

TEST_F(StateFiles, MergeVvWritesOnlyAChange) {
  ASSERT_TRUE(state().applied("a", 1, 1, hash_of(1), origin({{"aaaa", 3}, {"bbbb", 1}})));
  // Plants a capture time far in the past, so that a rewrite stamping a new one would show.
  raw().exec("UPDATE files SET captured_ms = 5");
  for (const VersionVector& v :
       {VersionVector{{"aaaa", 3}}, VersionVector{{"aaaa", 3}, {"bbbb", 1}}}) {
    ASSERT_TRUE(state().merge_vv("a", v));
  }
  EXPECT_EQ(raw().rows("SELECT vv, uploaded, captured_ms FROM files"),
            (std::vector<std::vector<std::string>>{{R"({"aaaa":3,"bbbb":1})", "1", "5"}}));

  // Merging takes the higher count per device: aaaa stays at max(3, 1) = 3, bbbb is kept and cccc
  // is added. The changed vector is no longer the confirmed one, so uploaded is cleared.
  ASSERT_TRUE(state().merge_vv("a", {{"aaaa", 1}, {"cccc", 2}}));
  auto rec = state().get("a").value();
  EXPECT_EQ(rec->origin.vv, (VersionVector{{"aaaa", 3}, {"bbbb", 1}, {"cccc", 2}}));
  EXPECT_FALSE(rec->uploaded);

  ASSERT_TRUE(state().merge_vv("missing", {{"aaaa", 1}}));
  EXPECT_EQ(state().get("missing").value(), std::nullopt);
}

TEST_F(StateFiles, LiveUnderCoversExactlyTheFolder) {
  // In byte order '!', '-' and '.' come before '/', so a!, a-b and a.txt fall between a and a/x,
  // and ab/c shares the first letter without being inside. A match on the bare prefix would
  // wrongly take them in.
  for (const char* p : {"a", "a/x", "a/x/y", "a/é", "a-b", "a.txt", "a!", "ab/c", "b"}) {
    ASSERT_TRUE(state().put(p, 3, 4, hash_of(1), origin({})));
  }
  ASSERT_TRUE(state().applied_delete("a/gone", origin({})));
  auto keys = [](const std::map<std::string, FileStamp>& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m)
      out.push_back(k);
    return out;
  };
  using Paths = std::vector<std::string>;
  EXPECT_EQ(keys(state().live_under("a").value()), (Paths{"a", "a/x", "a/x/y", "a/é"}));
  EXPECT_EQ(keys(state().live_under("a/x").value()), (Paths{"a/x", "a/x/y"}));
  // The empty name stands for the root. a/é comes last in its folder because its UTF-8 bytes are
  // above ASCII.
  EXPECT_EQ(keys(state().live_under("").value()),
            (Paths{"a", "a!", "a-b", "a.txt", "a/x", "a/x/y", "a/é", "ab/c", "b"}));
  EXPECT_TRUE(state().live_under("c").value().empty());
  EXPECT_EQ(state().live_under("a/x/y").value().at("a/x/y"), (FileStamp{3, 4}));

  // The compact form holds the same rows in the same order, and finds each.
  for (const char* folder : {"", "a", "a/x", "c"}) {
    auto map = state().live_under(folder).value();
    auto rows = state().live_rows_under(folder).value();
    Paths compact;
    for (size_t i = 0; i < rows.size(); ++i) {
      compact.emplace_back(rows.path(i));
      EXPECT_EQ(rows.find(rows.path(i)), i) << folder;
      EXPECT_EQ(rows.stamp(i), (FileStamp{3, 4}));
    }
    EXPECT_EQ(compact, keys(map)) << folder;
    // Neither a tombstone nor a folder name with a trailing slash is found as a row.
    EXPECT_EQ(rows.find("a/gone"), std::nullopt);
    EXPECT_EQ(rows.find("a/"), std::nullopt);
  }
}

TEST_F(StateFiles, ListsAndCounts) {
  EXPECT_EQ(state().totals().value(), (Totals{0, 0}));
  EXPECT_EQ(state().backlog().value(), (Totals{0, 0}));

  ASSERT_TRUE(state().put("new", 10, 1, hash_of(1), origin({})));
  ASSERT_TRUE(state().applied("same", 20, 2, hash_of(1), origin({})));
  ASSERT_TRUE(state().applied("other", 40, 3, hash_of(2), origin({})));
  ASSERT_TRUE(state().put("gone", 80, 4, hash_of(1), origin({})));
  ASSERT_TRUE(state().remove("gone", origin({})));
  ASSERT_TRUE(state().put("a (conflict 2024).txt", 1, 5, hash_of(3), origin({})));
  ASSERT_TRUE(state().applied("b (CONFLICT x)/c.txt", 2, 6, hash_of(3), origin({})));
  ASSERT_TRUE(state().applied("d (conflict 1).txt", 4, 7, hash_of(3), origin({})));
  ASSERT_TRUE(state().remove("d (conflict 1).txt", origin({})));
  ASSERT_TRUE(state().applied("e(conflict 1).txt", 8, 8, hash_of(3), origin({})));

  using Stamped = std::vector<std::pair<std::string, FileStamp>>;
  auto with = state().with_hash(hash_of(1)).value();
  std::sort(with.begin(), with.end(), [](auto& x, auto& y) { return x.first < y.first; });
  // gone has the same hash but is deleted, so it is left out.
  EXPECT_EQ(with, (Stamped{{"new", {10, 1}}, {"same", {20, 2}}}));
  EXPECT_TRUE(state().with_hash(hash_of(9)).value().empty());

  auto pending = state().not_uploaded().value();
  std::sort(pending.begin(), pending.end());
  // Deletions wait for upload too; the bool is the deleted flag. d was confirmed once, but its
  // removal made it pending again.
  EXPECT_EQ(pending, (std::vector<std::pair<std::string, bool>>{{"a (conflict 2024).txt", false},
                                                                {"d (conflict 1).txt", true},
                                                                {"gone", true},
                                                                {"new", false}}));

  auto copies = state().conflict_copies().value();
  std::sort(copies.begin(), copies.end());
  // The space before the bracket is required, which rules out e(conflict 1).txt. Letter case does
  // not matter, a folder's name counts as well, and the deleted d is skipped.
  EXPECT_EQ(copies, (std::vector<std::string>{"a (conflict 2024).txt", "b (CONFLICT x)/c.txt"}));

  // Tombstones add nothing here, so gone (80) and d (4) are missing from the sum of 81. The
  // backlog likewise takes two of the four pending rows, 11 bytes.
  EXPECT_EQ(state().totals().value(), (Totals{6, 10 + 20 + 40 + 1 + 2 + 8}));
  EXPECT_EQ(state().backlog().value(), (Totals{2, 10 + 1}));
}

TEST_F(StateFiles, UnreadableStoredValuesReadAsDefaults) {
  raw().exec(
      "INSERT INTO files (path, size, modified_ns, hash, captured_ms, vv, author, git) VALUES "
      "('short', 1, 1, x'0102', 0, 'not json', 'a', '{\"repo\":1}'),"
      "('long', 1, 1, zeroblob(40), 0, '{\"a\":-1}', 'a', 'nope'),"
      "('dup', 1, 1, zeroblob(32), 0, '{\"a\":1,\"a\":2}', 'a', NULL)");
  // A hash that is too short fills the front, and the remaining bytes are zero.
  Hash padded{};
  padded[0] = 1;
  padded[1] = 2;
  auto shorter = state().get("short").value();
  EXPECT_EQ(shorter->hash, padded);
  EXPECT_TRUE(shorter->origin.vv.empty());
  EXPECT_EQ(shorter->origin.git, std::nullopt);
  auto longer = state().get("long").value();
  EXPECT_EQ(longer->hash, Hash{});
  EXPECT_TRUE(longer->origin.vv.empty());
  EXPECT_EQ(longer->origin.git, std::nullopt);
  // A repeated key voids the whole vector; neither count is taken.
  EXPECT_TRUE(state().get("dup").value()->origin.vv.empty());
}

TEST(StoredForms, VectorsAndTags) {
  EXPECT_EQ(vv_json({}), "{}");
  // The largest uint64 must come out digit for digit, which a detour through a double would not
  // manage.
  EXPECT_EQ(vv_json({{"bb", 2}, {"a", 18446744073709551615ull}}),
            R"({"a":18446744073709551615,"bb":2})");
  EXPECT_EQ(parse_vv(R"( {"bb": 2, "a": 1} )"), (VersionVector{{"a", 1}, {"bb", 2}}));
  // parse_vv reports no error: bad input gives the same empty vector as "{}", so a caller cannot
  // tell them apart.
  for (const char* bad : {"", "[]", "{\"a\":1.5}", "{\"a\":\"1\"}", "{\"a\":1} x"}) {
    EXPECT_TRUE(parse_vv(bad).empty()) << bad;
  }
  EXPECT_EQ(git_json(std::nullopt), std::nullopt);
  // A missing branch is written as null, while the absent last field is left out altogether.
  EXPECT_EQ(git_json(GitTag{"sub", std::nullopt, "abc", std::nullopt}),
            R"({"repo":"sub","branch":null,"head":"abc"})");
}

// The queries that must be answered from a particular index.
TEST_F(StateFiles, QueriesReachTheirIndexes) {
  struct Case {
    std::string_view sql;
    const char* index;
  };
  const Case cases[] = {
      {state_sql::kWithHash, "files_hash"},
      {state_sql::kConflictCopies, "files_conflict_copies"},
      {state_sql::kTotals, "files_live_size"},
      {state_sql::kBacklog, "files_not_uploaded"},
      {state_sql::kInboxForPath, "inbox_path"},
      {state_sql::kPruneReplaced, "versions_replaced"},
  };
  for (const Case& c : cases) {
    // The last column of each plan row is the readable detail, which names the index used. The
    // plan depends on the query text, so an edit to one of these constants can fail here although
    // its results stay right.
    auto plan = raw().rows("EXPLAIN QUERY PLAN " + std::string(c.sql));
    std::string text;
    for (const auto& row : plan)
      text += row.back() + "\n";
    EXPECT_NE(text.find(c.index), std::string::npos) << c.sql << "\n" << text;
  }
}

}  // namespace
}  // namespace fernhold::engine
