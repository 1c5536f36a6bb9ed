#pragma once

// Helpers for tests of the state database: direct access to the file beside
// the State under test (to build old or damaged databases and to look at what
// was stored), and a fixture holding a State on a fresh file.

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/state/db.h"
#include "engine/state/state.h"
#include "testing/temp_dir.h"

namespace fernhold::engine::testing {

class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    auto db = sql::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!db) throw std::runtime_error(db.error().message());
    db_ = std::move(*db);
    db_->busy_timeout(5000);
    // Fixtures need no durability; waiting for the disk only slows tests.
    exec("PRAGMA synchronous = OFF");
  }

  void exec(const std::string& batch) {
    if (auto r = db_->exec(batch); !r) throw std::runtime_error(r.error().message() + ": " + batch);
  }

  // Every row, every column as text; NULL as "NULL".
  std::vector<std::vector<std::string>> rows(const std::string& query) {
    auto st = db_->prepare(query);
    if (!st) throw std::runtime_error(st.error().message() + ": " + query);
    std::vector<std::vector<std::string>> out;
    int columns = -1;
    auto r = st->each([&](const sql::Statement& row) {
      if (columns < 0) columns = row.column_count();
      std::vector<std::string> values;
      for (int c = 0; c < columns; ++c)
        values.push_back(row.is_null(c) ? "NULL" : row.text(c));
      out.push_back(std::move(values));
    });
    if (!r) throw std::runtime_error(r.error().message() + ": " + query);
    return out;
  }

  std::string value(const std::string& query) {
    auto r = rows(query);
    if (r.empty() || r[0].empty()) throw std::runtime_error("no value: " + query);
    return r[0][0];
  }

  int64_t number(const std::string& query) { return std::stoll(value(query)); }

  sql::Connection& connection() { return *db_; }

 private:
  std::unique_ptr<sql::Connection> db_;
};

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = State::open(file_);
    ASSERT_TRUE(opened) << opened.error().message();
    state_.emplace(std::move(*opened));
    raw_.emplace(file_);
  }

  State& state() { return *state_; }
  RawDb& raw() { return *raw_; }

  fernhold::testing::TempDir dir_;
  std::filesystem::path file_ = dir_ / "state.db";
  std::optional<State> state_;
  std::optional<RawDb> raw_;
};

}  // namespace fernhold::engine::testing
