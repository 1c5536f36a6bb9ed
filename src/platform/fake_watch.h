#pragma once

// A watcher for tests of its users: it reports only what the test tells it
// to. The test keeps the FakeWatch; the starter it hands out makes watchers
// that share its state.

#include <sys/stat.h>

#include <cerrno>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/watch.h"

namespace fernhold::platform {

class FakeWatch {
 public:
  // Starting fails as a real watcher does for a root that is no directory,
  // and with `fail_with` when set.
  StartWatch starter() {
    return [state = state_](const std::filesystem::path& root,
                            ChangeSender sender) -> util::Result<std::unique_ptr<Watcher>> {
      std::lock_guard lock(state->mu);
      if (state->fail_with) return util::fail(*state->fail_with);
      struct stat st;
      if (::stat(root.c_str(), &st) != 0) return util::fail(util::Error::from_errno(errno));
      if (!S_ISDIR(st.st_mode)) return util::fail(util::Error::from_errno(ENOTDIR));
      state->sender = std::move(sender);
      state->root = root;
      ++state->starts;
      state->running = true;
      return std::unique_ptr<Watcher>(new Running(state));
    };
  }

  // Reports a change as the running watcher would; false when none runs or
  // its sender is gone.
  bool send(Change change) {
    std::lock_guard lock(state_->mu);
    return state_->sender && state_->sender->send(std::move(change));
  }
  // The watcher ends as when its folder went away: the channel closes.
  void close() {
    std::lock_guard lock(state_->mu);
    state_->sender.reset();
  }
  void set_unwatched(std::vector<std::filesystem::path> dirs) {
    std::lock_guard lock(state_->mu);
    state_->unwatched = std::move(dirs);
  }
  void fail_with(util::Error e) {
    std::lock_guard lock(state_->mu);
    state_->fail_with = std::move(e);
  }

  int starts() const {
    std::lock_guard lock(state_->mu);
    return state_->starts;
  }
  bool running() const {
    std::lock_guard lock(state_->mu);
    return state_->running;
  }
  std::filesystem::path root() const {
    std::lock_guard lock(state_->mu);
    return state_->root;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::optional<ChangeSender> sender;
    std::filesystem::path root;
    std::vector<std::filesystem::path> unwatched;
    std::optional<util::Error> fail_with;
    int starts = 0;
    bool running = false;
  };

  class Running final : public Watcher {
   public:
    explicit Running(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~Running() override {
      std::lock_guard lock(state_->mu);
      state_->sender.reset();
      state_->running = false;
    }
    std::vector<std::filesystem::path> unwatched() const override {
      std::lock_guard lock(state_->mu);
      return state_->unwatched;
    }

   private:
    std::shared_ptr<State> state_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace fernhold::platform
