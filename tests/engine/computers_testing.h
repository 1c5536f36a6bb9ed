#pragma once

// Computers syncing one folder each through a shared vault, for tests that
// drive their engines pass by pass: each computer has a folder, a state
// database, a real watcher and an engine started as its runner starts it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "platform/inotify.h"
#include "store/vault_fixture.h"
#include "testing/temp_dir.h"

namespace fernhold::engine::testing {

// Relative path -> content of every file under a folder.
inline std::map<std::string, std::string> files_of(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory()) continue;
    out[fs::relative(it->path(), root).generic_string()] =
        it->is_regular_file() ? fernhold::testing::read_file(it->path()) : "(not a file)";
  }
  return out;
}

// Whether the engine has nothing left to do: nothing pending, queued,
// received or unconfirmed.
inline bool engine_quiet(Engine& e) {
  StatusValues s = e.status_values();
  if (s.pending != "0" || s.upload_queue != "0" || s.inbox != "0") return false;
  if (!e.in_flight.empty()) return false;
  auto waiting = e.state.not_uploaded();
  return waiting && waiting->empty();
}

// Writes a file with the next modification time of its own (`mtime_ns`
// moves on): the changes come faster than the file system's clock.
inline void write_stamped(const std::filesystem::path& file, const std::string& content,
                          int64_t& mtime_ns) {
  fernhold::testing::write_file(file, content);
  ++mtime_ns;
  struct timespec times[2] = {{0, UTIME_OMIT},
                              {mtime_ns / 1'000'000'000, mtime_ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

struct Computer {
  std::string device;
  std::filesystem::path root;
  std::filesystem::path state_path;
  std::optional<Engine> engine;
  std::unique_ptr<platform::Watcher> watcher;
  std::optional<util::Receiver<Change>> changes;

  // Computer i under `dir`: its device id is sixteen times the letter
  // a + i, its folder "folder{i}" (made here), its state database under
  // "state{i}".
  void place(const std::filesystem::path& dir, int i) {
    device = std::string(16, static_cast<char>('a' + i));
    root = dir / fmt::format("folder{}", i);
    state_path = dir / fmt::format("state{}", i) / "state.db";
    std::filesystem::create_directories(root);
  }
};

// Opens the computer's engine on the vault behind `backend` and starts it as
// its runner does: its watcher, the vault, a look over the folder, the
// versions received and the rows not yet uploaded. The failed step's error.
inline std::optional<std::string> start_engine(Computer& c,
                                               std::shared_ptr<util::ManualClock> clock,
                                               std::shared_ptr<util::Sleeper> sleeper,
                                               std::unique_ptr<store::Backend> backend,
                                               OnActivity on_activity) {
  auto repo = store::Repo::open_with_key(std::move(backend),
                                         store::MasterKey(store::testing::test_key(0x11)));
  if (!repo) return repo.error().to_string();
  Config config(c.root);
  config.state_path = c.state_path;
  config.clock = std::move(clock);
  config.sleeper = std::move(sleeper);
  config.upload = Upload{c.device, fmt::format("computer {}", c.device[0] - 'a'), *repo};
  auto opened = Engine::open(std::move(config), std::move(on_activity));
  if (!opened) return opened.error().to_string();
  c.engine.emplace(std::move(*opened));
  auto [sender, receiver] = util::channel<Change>();
  auto watcher = platform::start_watching(c.root, std::move(sender));
  std::optional<std::string> failed;
  if (!watcher) {
    failed = watcher.error().to_string();
  } else {
    c.watcher = std::move(*watcher);
    c.changes.emplace(std::move(receiver));
    if (auto remote = c.engine->start_remote(); !remote) failed = remote.error().to_string();
  }
  if (failed) {
    c.watcher.reset();
    c.engine.reset();
    return failed;
  }
  c.engine->scan(c.root, false);
  c.engine->apply_inbox();
  c.engine->resend_unuploaded();
  return std::nullopt;
}

// One pass of the computer's engine, as its run loop makes it.
inline void run_pass(Computer& c) {
  while (auto change = c.changes->try_receive())
    c.engine->on_change(std::move(*change));
  c.engine->pass(*c.watcher);
}

}  // namespace fernhold::engine::testing
