// Two computers whose users change their folders while the engines sync:
// a folder moved out of the synced folder as a received file is written
// into it. Each ends with both folders equal and nothing either made lost.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/computers_testing.h"
#include "engine/engine.h"
#include "engine/vault_testing.h"
#include "store/catalog.h"

namespace fernhold::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Computer;
using testing::files_of;

// Every engine runs one pass per tick, and the clock moves on by a tick.
constexpr auto kRaceTick = 5s;
// Folders count as settled once they stayed the same, with both engines
// quiet, for longer than the slowest poll and settler back-off together...
constexpr int kRaceStableTicks = 30;
// ...which they must reach within an hour.
constexpr int kRaceMaxTicks = 720;

class Races : public ::testing::Test {
 protected:
  Races() {
    for (int i = 0; i < 2; ++i) {
      Computer& c = computers_[i];
      c.place(dir_.path(), i);
      auto failed = testing::start_engine(
          c, clock_, sleeper_, vault_.backend(), [this, i](const Activity& a) {
            LogEntry e = a.log_entry();
            log_.push_back(fmt::format("{} {} [{}] {}", i, e.kind, e.path, e.detail));
          });
      if (failed) throw std::runtime_error(*failed);
    }
  }

  ~Races() override {
    for (Computer& c : computers_) {
      c.engine->finish_uploads();
      c.watcher.reset();
      c.engine.reset();
    }
  }

  void TearDown() override {
    if (!HasFailure()) return;
    for (const std::string& line : log_)
      std::fprintf(stderr, "  %s\n", line.c_str());
  }

  Computer& a() { return computers_[0]; }
  Computer& b() { return computers_[1]; }

  void write(Computer& c, const std::string& rel, const std::string& content) {
    testing::write_stamped(c.root / rel, content, mtime_ns_);
  }

  // Runs both engines until they settled; whether they did.
  bool settle() {
    int stable = 0;
    std::map<std::string, std::string> last;
    for (int t = 0; t < kRaceMaxTicks && stable < kRaceStableTicks; ++t) {
      for (Computer& c : computers_)
        testing::run_pass(c);
      clock_->advance(kRaceTick);
      auto now = files_of(a().root);
      const bool same = now == files_of(b().root) && now == last;
      const bool quiet = testing::engine_quiet(*a().engine) && testing::engine_quiet(*b().engine);
      stable = same && quiet ? stable + 1 : 0;
      last = std::move(now);
    }
    return stable >= kRaceStableTicks;
  }

  // What the vault would restore for each path.
  std::map<std::string, store::FileVersion> current_in_vault() {
    auto catalog = vault_.repo->catalog();
    EXPECT_TRUE(catalog) << catalog.error().to_string();
    std::map<std::string, store::FileVersion> out;
    if (!catalog) return out;
    for (const auto& [path, version] : catalog->current())
      out.emplace(std::string(path), *version);
    return out;
  }

  fernhold::testing::TempDir dir_{fernhold::testing::memory_temp_parent()};
  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>();
  std::shared_ptr<testing::ClockSleeper> sleeper_ = std::make_shared<testing::ClockSleeper>(clock_);
  store::testing::TestVault vault_{"pass", 0x11, fernhold::testing::memory_temp_parent()};
  std::array<Computer, 2> computers_;
  int64_t mtime_ns_ = 1'700'000'000'000'000'000;
  std::vector<std::string> log_;
};

// A folder received on the second computer is moved out of its synced
// folder by the user just as the file in it is written: the file is not
// taken as applied there, so the second computer never sends its deletion;
// it writes the file again in its synced folder.
TEST_F(Races, FolderMovedAwayAsAFileArrivesKeepsTheFile) {
  const fs::path away = dir_ / "away";
  bool moved = false;
  b().engine->before_publish = [&](std::string_view path) {
    if (moved || path != "d/f.txt") return;
    moved = true;
    fs::rename(b().root / "d", away);
  };
  write(a(), "d/f.txt", "made on a\n");
  ASSERT_TRUE(settle());
  ASSERT_TRUE(moved);

  EXPECT_EQ(files_of(a().root)["d/f.txt"], "made on a\n");
  EXPECT_EQ(files_of(b().root)["d/f.txt"], "made on a\n");
  EXPECT_TRUE(current_in_vault().contains("d/f.txt"));
}

}  // namespace
}  // namespace fernhold::engine
