#pragma once

// A made-up user whose folders' state databases lie in a temporary folder,
// a manual clock, and a way to fill a folder's database as its engine and
// maintenance thread would have.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app/native/status.h"
#include "engine/state/state.h"
#include "engine/state/testing.h"
#include "platform/user_env.h"
#include "testing/temp_dir.h"
#include "util/clock.h"

namespace fernhold::app::testing {

inline constexpr int64_t kNow = 1'700'000'000'000;

struct StatusUser {
  fernhold::testing::TempDir dir{fernhold::testing::memory_temp_parent()};
  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>(kNow);
  std::shared_ptr<const platform::FakeUserEnv> env =
      std::make_shared<platform::FakeUserEnv>(std::map<std::string, std::string, std::less<>>{
          {"HOME", (dir / "home").string()}, {"XDG_DATA_HOME", (dir / "data").string()}});
  status::Host host{clock, env};

  std::filesystem::path db_of(const std::filesystem::path& folder) const {
    return host.state_path(folder);
  }

  // The folder's database, created when missing.
  engine::State open(const std::filesystem::path& folder) const {
    auto state = engine::State::open(db_of(folder));
    if (!state) throw std::runtime_error(state.error().message());
    return std::move(*state);
  }

  void set_status(const std::filesystem::path& folder,
                  const std::map<std::string, std::string>& values) const {
    engine::State state = open(folder);
    for (const auto& [key, value] : values) {
      EXPECT_TRUE(state.set_status(key, value));
    }
  }

  // An activity-log row at a chosen time.
  void log_at(const std::filesystem::path& folder, int64_t at_ms, const std::string& kind,
              const std::string& path, const std::string& detail) const {
    (void)open(folder);
    engine::testing::RawDb raw(db_of(folder));
    auto st = raw.connection().query(
        "INSERT INTO log (at_ms, kind, path, detail) VALUES (?1, ?2, ?3, ?4)", at_ms, kind, path,
        detail);
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->run());
  }
};

}  // namespace fernhold::app::testing
