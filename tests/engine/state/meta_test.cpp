/*
 * Checks the parts of State outside the file rows and the inbox: meta and status values, the
 * activity log, the gc_seen table, begin/commit brackets, forgetting a vault and opening an
 * existing database. Several tests open a second connection to the same file, because an
 * uncommitted change or a write lock left behind shows only from there. set_gc_seen runs its own
 * transaction and so has to be called outside a bracket.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "engine/state/state.h"
#include "engine/state/testing.h"
#include "store/error.h"
#include "testing/temp_dir.h"

namespace fernhold::engine {
namespace {

using testing::RawDb;

class StateMeta : public testing::StateTest {
 protected:
  // Another connection must be able to take the write lock at once.
  void expect_others_can_write() {
    // The second State is closed on return, so the probe leaves no connection behind. It does
    // leave a meta row named probe.
    auto other = State::open(file_);
    ASSERT_TRUE(other);
    auto r = other->set_meta("probe", "1");
    EXPECT_TRUE(r) << r.error().message();
  }
};

TEST_F(StateMeta, MetaKeys) {
  EXPECT_EQ(state_->meta("repo_id").value(), std::nullopt);
  ASSERT_TRUE(state_->set_meta("repo_id", "one"));
  ASSERT_TRUE(state_->set_meta("repo_id", "two"));
  EXPECT_EQ(state_->meta("repo_id").value(), "two");
  ASSERT_TRUE(state_->delete_meta("repo_id"));
  EXPECT_EQ(state_->meta("repo_id").value(), std::nullopt);
  // Deleting a key that was never set counts as success.
  EXPECT_TRUE(state_->delete_meta("never_set"));
}

TEST_F(StateMeta, StatusIsTheWholeTable) {
  EXPECT_TRUE(state_->status().value().empty());
  ASSERT_TRUE(state_->set_status("pending", "3"));
  ASSERT_TRUE(state_->set_status("inbox", "0"));
  ASSERT_TRUE(state_->set_status("pending", "4"));
  const std::map<std::string, std::string> expected = {{"inbox", "0"}, {"pending", "4"}};
  EXPECT_EQ(state_->status().value(), expected);
}

TEST_F(StateMeta, LogTrimsEveryHundredthRow) {
  struct Check {
    int calls;
    int64_t rows, first, last;
  };
  // Trimming runs on each hundredth row and keeps the newest 2000, so the log can grow to 2099
  // rows in between. Call 2100 removes ids 1 to 100, call 2199 removes nothing, and call 2200
  // removes 101 to 200.
  const Check checks[] = {
      {99, 99, 1, 99},         {2099, 2099, 1, 2099},   {2100, 2000, 101, 2100},
      {2199, 2099, 101, 2199}, {2200, 2000, 201, 2200},
  };
  RawDb& raw = this->raw();
  // Counts across the checks, so each one only adds the calls still needed to reach its total.
  int calls = 0;
  // One transaction per check spares a commit for each of some two thousand rows. The begin at the
  // end of the loop body pairs with the commit after the loop.
  ASSERT_TRUE(state_->begin());
  for (const Check& c : checks) {
    SCOPED_TRACE(c.calls);
    for (; calls < c.calls; ++calls) {
      ASSERT_TRUE(state_->log("uploaded", std::to_string(calls + 1), ""));
    }
    ASSERT_TRUE(state_->commit());
    EXPECT_EQ(raw.number("SELECT COUNT(*) FROM log"), c.rows);
    EXPECT_EQ(raw.number("SELECT MIN(id) FROM log"), c.first);
    EXPECT_EQ(raw.number("SELECT MAX(id) FROM log"), c.last);
    ASSERT_TRUE(state_->begin());
  }
  ASSERT_TRUE(state_->commit());
}

TEST_F(StateMeta, RecentIsNewestFirst) {
  const int64_t before = store::now_ms();
  // The three entries can share a millisecond, so the order expected below must follow insertion
  // and not the time alone.
  for (const char* p : {"a", "b", "c"})
    ASSERT_TRUE(state_->log("conflict", p, "detail"));
  auto lines = state_->recent(5).value();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].path, "c");
  EXPECT_EQ(lines[2].path, "a");
  EXPECT_EQ(lines[0].kind, "conflict");
  EXPECT_EQ(lines[0].detail, "detail");
  EXPECT_GE(lines[0].at_ms, before);
  EXPECT_LE(lines[0].at_ms, store::now_ms());
  EXPECT_EQ(state_->recent(2).value().size(), 2u);
  EXPECT_TRUE(state_->recent(0).value().empty());
}

TEST_F(StateMeta, GcSeenReplacesTheTable) {
  const std::map<std::string, int64_t> first = {{"p1", 10}, {"p2", 20}};
  ASSERT_TRUE(state_->set_gc_seen(first));
  EXPECT_EQ(state_->gc_seen().value(), first);
  const std::map<std::string, int64_t> second = {{"p2", 20}, {"p3", 30}};
  ASSERT_TRUE(state_->set_gc_seen(second));
  EXPECT_EQ(state_->gc_seen().value(), second);
  ASSERT_TRUE(state_->set_gc_seen({}));
  EXPECT_TRUE(state_->gc_seen().value().empty());
}

// A failure at either stage, after the transaction began, keeps the old rows
// and leaves no transaction and no write lock behind.
TEST_F(StateMeta, GcSeenFailureKeepsRowsAndReleasesTheLock) {
  const std::map<std::string, int64_t> kept = {{"p1", 10}};
  // The first trigger fires after the old rows are deleted and "a" is inserted, the second at the
  // first deletion. Together they cover a failure at both ends of the replacement.
  const char* triggers[] = {
      "CREATE TRIGGER refuse BEFORE INSERT ON gc_seen WHEN NEW.pack = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END",
      "CREATE TRIGGER refuse BEFORE DELETE ON gc_seen BEGIN SELECT RAISE(ABORT, 'refused'); END",
  };
  for (const char* trigger : triggers) {
    SCOPED_TRACE(trigger);
    RawDb& raw = this->raw();
    // Both triggers have the same name, so the earlier one must go first. The kept rows are also
    // written before the new trigger exists, as the one on deletion would refuse that write too.
    raw.exec("DROP TRIGGER IF EXISTS refuse");
    ASSERT_TRUE(state_->set_gc_seen(kept));
    raw.exec(trigger);

    auto r = state_->set_gc_seen({{"a", 1}, {"bad", 2}, {"c", 3}});
    ASSERT_FALSE(r);
    // RAISE(ABORT) gives an extended constraint code, so the comparison uses the primary one.
    EXPECT_EQ(sqlite_primary(r.error()), SQLITE_CONSTRAINT);
    EXPECT_EQ(r.error().message(), "refused");
    EXPECT_EQ(state_->gc_seen().value(), kept);
    expect_others_can_write();
    // No transaction is left open on this connection either.
    EXPECT_TRUE(state_->begin());
    EXPECT_TRUE(state_->commit());
  }
}

TEST_F(StateMeta, GcSeenInsideABracketFailsAndLeavesTheBracketToItsOwner) {
  ASSERT_TRUE(state_->begin());
  ASSERT_TRUE(state_->set_meta("k", "v"));
  // The call fails because SQLite cannot start a transaction inside another. It must not roll back
  // on that path, or the value of k set above would be lost with the bracket.
  EXPECT_FALSE(state_->set_gc_seen({{"p", 1}}));
  ASSERT_TRUE(state_->commit());
  EXPECT_EQ(state_->meta("k").value(), "v");
  EXPECT_TRUE(state_->gc_seen().value().empty());
}

TEST_F(StateMeta, BracketIsOneTransaction) {
  auto other = State::open(file_);
  ASSERT_TRUE(other);
  ASSERT_TRUE(state_->begin());
  ASSERT_TRUE(state_->set_meta("a", "1"));
  ASSERT_TRUE(state_->set_status("b", "2"));
  // Until the commit the other connection reads the old state, where the key does not exist.
  EXPECT_EQ(other->meta("a").value(), std::nullopt);
  ASSERT_TRUE(state_->commit());
  EXPECT_EQ(other->meta("a").value(), "1");
  EXPECT_EQ(other->status().value().at("b"), "2");
  // A commit without a transaction fails and holds nothing.
  EXPECT_FALSE(state_->commit());
  expect_others_can_write();
}

TEST_F(StateMeta, ForgetVaultEmptiesOnlyTheVaultTables) {
  RawDb& raw = this->raw();
  // Each table gets exactly one row, here or through State below, so the counts after forget_vault
  // must be 0 for the emptied tables and 1 for the kept ones.
  raw.exec(
      "INSERT INTO files (path, size, modified_ns, hash, captured_ms) VALUES "
      "('a', 1, 1, zeroblob(32), 1);"
      "INSERT INTO inbox (device, path, version) VALUES ('d', 'a', '{}');"
      "INSERT INTO cursors VALUES ('journal', 'd', 3);"
      "INSERT INTO gc_seen VALUES ('p', 1);"
      "INSERT INTO versions VALUES ('a', '{}', '', x'', 0, 0, 0, 'd', 0, NULL, NULL, NULL);"
      "INSERT INTO repos_here VALUES ('', NULL, 'abc');"
      "INSERT INTO repos_there VALUES ('d', '', NULL, 'abc', 1);");
  ASSERT_TRUE(state_->set_meta("repo_id", "x"));
  ASSERT_TRUE(state_->set_status("root", "/r"));
  ASSERT_TRUE(state_->log("k", "p", "d"));
  ASSERT_TRUE(state_->forget_vault());
  for (const char* table : {"files", "inbox", "cursors", "gc_seen"}) {
    EXPECT_EQ(raw.number(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  for (const char* table : {"versions", "meta", "status", "log", "repos_here", "repos_there"}) {
    EXPECT_EQ(raw.number(std::string("SELECT COUNT(*) FROM ") + table), 1) << table;
  }
}

TEST(StateOpenExisting, NeverCreatesAFileOrItsFolder) {
  fernhold::testing::TempDir dir;
  const std::filesystem::path file = dir / "never" / "ran" / "state.db";
  auto missing = State::open_existing(file);
  ASSERT_FALSE(missing);
  EXPECT_EQ(sqlite_primary(missing.error()), SQLITE_CANTOPEN);
  // Checks the upper folder, since creating parent folders alone would already be a trace.
  EXPECT_FALSE(std::filesystem::exists(dir / "never"));

  {
    // open does create the missing folders and the file. The block closes this State before the
    // file is opened again.
    auto made = State::open(file);
    ASSERT_TRUE(made);
    ASSERT_TRUE(made->set_status("pending", "2"));
  }
  auto existing = State::open_existing(file);
  ASSERT_TRUE(existing) << existing.error().message();
  EXPECT_EQ(existing->status().value().at("pending"), "2");

  // A folder in the database's place does not open.
  EXPECT_FALSE(State::open_existing(dir / "never"));
}

}  // namespace
}  // namespace fernhold::engine
