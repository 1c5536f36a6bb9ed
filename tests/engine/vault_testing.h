#pragma once

// Engines linked to a vault in a temporary folder: the vault's calls are
// recorded and can be failed or held, the writer and the maintenance thread
// wait on the test's clock, and other devices write into the same vault.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "engine/engine_testing.h"
#include "store/faulty_backend.h"
#include "store/layout.h"
#include "store/vault_fixture.h"
#include "store/writer.h"
#include "util/blake3.h"

namespace fernhold::engine::testing {

using namespace std::chrono_literals;

inline constexpr std::string_view kHere = "aaaaaaaaaaaaaaaa";
inline constexpr std::string_view kThere = "bbbbbbbbbbbbbbbb";

// Waits until the test's clock has moved on by the asked time, or the stop
// signal, checking every millisecond of real time.
class ClockSleeper final : public util::Sleeper {
 public:
  explicit ClockSleeper(std::shared_ptr<util::ManualClock> clock) : clock_(std::move(clock)) {}
  bool sleep(util::Millis d, util::StopSignal& stop) override {
    const auto until = clock_->steady() + d;
    while (clock_->steady() < until) {
      if (stop.wait_for(1ms)) return true;
    }
    return stop.stopped();
  }

 private:
  std::shared_ptr<util::ManualClock> clock_;
};

// Holds matching calls of a back end until released; the calls made while
// held are counted.
class Gate {
 public:
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu_);
    if (!open_) ++held_;
    cv_.wait(lock, [&] { return open_; });
  }
  size_t held() const {
    std::lock_guard lock(mu_);
    return held_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  size_t held_ = 0;
};

class VaultEngineTest : public EngineTest {
 protected:
  VaultEngineTest() { vault_.rec->clear(); }

  // The vault as this engine's device sees it, its calls going through
  // `faults_` and recorded in `vault_.rec`.
  static store::RepoPtr open_vault(store::testing::TestVault& vault,
                                   std::shared_ptr<store::Backend> inner) {
    return store::Repo::open_with_key(
               std::make_unique<store::testing::RecordingBackend>(std::move(inner), vault.rec),
               store::MasterKey(store::testing::test_key(0x11)))
        .value();
  }

  Config linked(std::string_view device = kHere, std::string_view name = "desk") {
    Config c = config();
    c.upload = Upload{std::string(device), std::string(name), repo_};
    c.sleeper = sleeper_;
    return c;
  }
  // An engine connected to the vault.
  Engine start(Config c) {
    Engine e = open(std::move(c));
    auto r = e.start_remote();
    if (!r) throw std::runtime_error(r.error().to_string());
    return e;
  }
  Engine start() { return start(linked()); }

  // Another computer's engine, connected to the same vault, on a folder and
  // a state database of its own under the test's folder.
  Engine start_other(Activities& activities, std::string_view device = kThere,
                     std::string_view name = "laptop") {
    const std::filesystem::path other_root = other_root_of(device);
    std::filesystem::create_directories(other_root);
    Config c(other_root);
    c.state_path = other_state_of(device);
    c.clock = clock_;
    c.sleeper = sleeper_;
    c.upload = Upload{std::string(device), std::string(name), repo_};
    Engine e = Engine::open(std::move(c), activities.callback()).value();
    auto r = e.start_remote();
    if (!r) throw std::runtime_error(r.error().to_string());
    return e;
  }
  std::filesystem::path other_root_of(std::string_view device) {
    return dir_ / fmt::format("{}-folder", device);
  }
  std::filesystem::path other_state_of(std::string_view device) {
    return dir_ / fmt::format("{}-state", device) / "state.db";
  }

  // Another device records versions of its own in the vault.
  struct Other {
    std::string path;
    std::string content;  // ignored for a deletion
    store::VersionVector vv;
    bool deleted = false;
  };
  std::vector<store::FileVersion> other_writes(const std::vector<Other>& files,
                                               std::vector<store::RepoHead> heads = {},
                                               std::string_view device = kThere) {
    auto quick = std::make_shared<util::RecordingSleeper>();
    store::Writer w = store::Writer::start(repo_, std::string(device), {}, {clock_, quick}).value();
    for (const Other& f : files) {
      if (f.deleted) {
        w.remove(f.path, f.vv, clock_->now_ms());
        continue;
      }
      store::writer::Meta m;
      m.path = f.path;
      m.size = f.content.size();
      m.modified_ns = 1'000'000'000;
      m.hash = util::blake3::hash(util::as_bytes(f.content));
      m.at_ms = clock_->now_ms();
      m.vv = f.vv;
      EXPECT_TRUE(w.add_file(m, store::writer::Content::Buffer{util::as_bytes(f.content)}));
    }
    for (auto& h : heads)
      w.announce(std::move(h));
    EXPECT_TRUE(w.commit());
    std::vector<store::FileVersion> out;
    auto events = w.finish(60s).value();
    for (auto& event : events) {
      if (auto* c = std::get_if<store::writer::Committed>(&event))
        out.insert(out.end(), c->files.begin(), c->files.end());
    }
    return out;
  }

  // Every journal segment of a device in the vault, read past the engine.
  std::vector<store::JournalSegment> journal_of(std::string_view device) {
    return store_only_->changes_after(device, 0).value();
  }

  store::testing::TestVault vault_{"pass", 0x11};
  std::shared_ptr<store::testing::FaultyBackend> faults_ =
      std::make_shared<store::testing::FaultyBackend>(vault_.local);
  store::RepoPtr repo_ = open_vault(vault_, faults_);
  // The same vault without faults or recording, for looking at it.
  store::RepoPtr store_only_ =
      store::Repo::open_with_key(std::make_unique<store::Local>(vault_.dir.path()),
                                 store::MasterKey(store::testing::test_key(0x11)))
          .value();
  std::shared_ptr<ClockSleeper> sleeper_ = std::make_shared<ClockSleeper>(clock_);
};

}  // namespace fernhold::engine::testing
