#pragma once

// A fixture for tests of the engine: a synced folder and a state database in
// a temporary folder, a clock that moves only when told, a watcher the test
// drives, and the activities the engine reported.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/state/testing.h"
#include "platform/fake_watch.h"
#include "testing/temp_dir.h"
#include "util/clock.h"

namespace fernhold::engine::testing {

// Waits, checking every few milliseconds, until `done` holds or a minute has
// passed; whether it held.
template <class F>
bool eventually(F done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Activities as "kind [path] detail", collected from any thread.
class Activities {
 public:
  OnActivity callback() {
    return [this](const Activity& a) {
      LogEntry e = a.log_entry();
      std::lock_guard lock(mu_);
      seen_.push_back(fmt::format("{} [{}] {}", e.kind, e.path, e.detail));
    };
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }
  // Those whose text begins with `prefix`.
  std::vector<std::string> matching(std::string_view prefix) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& s : seen_)
      if (s.starts_with(prefix)) out.push_back(s);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() { std::filesystem::create_directories(root_); }

  Config config() {
    Config c(root_);
    c.state_path = state_path_;
    c.clock = clock_;
    c.watch = watch_.starter();
    return c;
  }
  Engine open(Config c) {
    auto e = Engine::open(std::move(c), activities_.callback());
    if (!e) throw std::runtime_error(e.error().to_string());
    return std::move(*e);
  }
  Engine open() { return open(config()); }

  // A second connection to the state database, for looking at what the
  // engine wrote.
  RawDb& raw() {
    if (!raw_) raw_.emplace(state_path_);
    return *raw_;
  }
  std::string status(const std::string& key) {
    auto rows = raw().rows("SELECT value FROM status WHERE key = '" + key + "'");
    return rows.empty() ? "(none)" : rows[0][0];
  }

  void write(const std::string& rel, std::string_view content) {
    fernhold::testing::write_file(root_ / rel, content);
  }

  fernhold::testing::TempDir dir_;
  std::filesystem::path root_ = dir_ / "folder";
  std::filesystem::path state_path_ = dir_ / "state" / "state.db";
  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>();
  platform::FakeWatch watch_;
  Activities activities_;
  std::optional<RawDb> raw_;
};

}  // namespace fernhold::engine::testing
