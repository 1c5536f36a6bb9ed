/*
 * Checks the SQLite wrapper against a real database file: binding and reading values, error codes,
 * reuse of cached statements, and two connections competing for the write lock. Each test gets a
 * fresh file with the three-row table `t`. query() binds its arguments to ?1, ?2 and so on, step()
 * moves to the next row, and a statement that goes out of scope returns to the connection's cache.
 */
#include "engine/state/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <string>
#include <thread>

#include "testing/temp_dir.h"

namespace fernhold::engine::sql {
namespace {

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened =
        Connection::open((dir_ / "t.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);
    ASSERT_TRUE(
        db_->exec("CREATE TABLE t (n INTEGER, s TEXT, b BLOB); "
                  "INSERT INTO t VALUES (1, 'one', x'01'), (2, 'two', x''), (3, NULL, NULL)"));
  }

  // Declared before `db_`, so the connection is closed before the directory object is destroyed.
  fernhold::testing::TempDir dir_;
  std::unique_ptr<Connection> db_;
};

TEST_F(DbTest, BindsAndReadsEachKind) {
  auto st = db_->query("SELECT ?1, ?2, ?3, ?4, ?5", int64_t{-5}, std::string_view("text"),
                       util::ByteView(), std::optional<std::string>(), true);
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->int64(0), -5);
  EXPECT_EQ(st->text(1), "text");
  EXPECT_FALSE(st->is_null(2));  // an empty blob stays a blob
  EXPECT_TRUE(st->blob(2).empty());
  EXPECT_EQ(st->optional_text(3), std::nullopt);
  EXPECT_EQ(st->int64(4), 1);
}

TEST_F(DbTest, ErrorsCarryCodeAndMessage) {
  auto bad = db_->prepare("SELECT nope FROM t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(sqlite_primary(bad.error()), SQLITE_ERROR);
  EXPECT_EQ(bad.error().message(), "no such column: nope");

  // One argument too many does not fail query() itself; the bind error is kept and comes out of
  // the first step().
  auto range = db_->query("SELECT ?1", 1, 2);
  ASSERT_TRUE(range);
  auto step = range->step();
  ASSERT_FALSE(step);
  EXPECT_EQ(sqlite_code(step.error()), SQLITE_RANGE);
}

TEST_F(DbTest, CachedStatementsAreResetAndMaySeeNestedUse) {
  const std::string sql = "SELECT n FROM t WHERE n >= ?1 ORDER BY n";
  {
    // Bound to 2 and left standing on that row, so a shared statement would show up as a changed
    // bound or position once `inner` has run.
    auto outer = db_->query(sql, 2);
    ASSERT_TRUE(outer);
    ASSERT_TRUE(outer->step().value());
    // The same text while the first is held: a statement of its own.
    auto inner = db_->query(sql, 1);
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->collect([](const Statement& r) { return r.int64(0); }).value(),
              (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(outer->int64(0), 2);
    ASSERT_TRUE(outer->step().value());
    EXPECT_EQ(outer->int64(0), 3);
  }
  // Handed back mid-way: the next user starts from the beginning with
  // nothing bound.
  auto again = db_->cached(sql);
  ASSERT_TRUE(again);
  // An unbound ?1 is NULL and `n >= NULL` is never true, so no rows come back. A leftover 1 or 2
  // would return some.
  EXPECT_TRUE(again->collect([](const Statement& r) { return r.int64(0); }).value().empty());
}

TEST_F(DbTest, EvictionSparesStatementsInUse) {
  auto held = db_->query("SELECT n FROM t ORDER BY n");
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->step().value());
  // The number in the text makes each query a separate cache entry, enough to turn the cache over
  // twice while `held` is between rows.
  for (size_t i = 0; i < 2 * Connection::kCacheCapacity + 8; ++i) {
    auto other = db_->query("SELECT n + " + std::to_string(i) + " FROM t");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->step().value());
  }
  ASSERT_TRUE(held->step().value());
  EXPECT_EQ(held->int64(0), 2);
}

TEST_F(DbTest, AWaitingWriterGetsInBetweenAnotherWritersSlices) {
  using namespace std::chrono_literals;
  // One writer holds the lock in slices of 30 ms with 5 ms between them, as
  // the engine's passes do while many files are due.
  std::atomic<int> slices{0};
  std::atomic<bool> stop{false};
  std::thread slicer([&] {
    auto other = Connection::open((dir_ / "t.db").string(), SQLITE_OPEN_READWRITE).value();
    other->busy_timeout(5000);
    // Up to 200 slices of about 35 ms are some 7 s, longer than the 5 s timeout, so a starved
    // waiter would really fail.
    for (int i = 0; i < 200 && !stop.load(); ++i) {
      ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
      std::this_thread::sleep_for(30ms);
      ASSERT_TRUE(other->exec("COMMIT"));
      ++slices;
      std::this_thread::sleep_for(5ms);
    }
  });
  // Ensures that the other writer is already running before the wait is measured.
  while (slices.load() == 0)
    std::this_thread::sleep_for(1ms);
  db_->busy_timeout(5000);
  const int asked = slices.load();
  auto began = db_->exec("BEGIN IMMEDIATE");
  // Counts the slices that completed while BEGIN IMMEDIATE was blocked; 10 of them are roughly 350
  // ms.
  const int waited = slices.load() - asked;
  // Releases the lock before the join, or the slicer could sit in its own BEGIN until its timeout.
  if (began) (void)db_->exec("COMMIT");
  stop = true;
  slicer.join();
  // Asserted only after the join: a fatal failure returns at once, and leaving with a joinable
  // thread would end the process.
  ASSERT_TRUE(began) << began.error().message();
  EXPECT_LE(waited, 10) << "the waiting writer got in at one of the first gaps";
}

}  // namespace
}  // namespace fernhold::engine::sql
