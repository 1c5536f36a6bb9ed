#pragma once

// Three real clones for tests of following: a bare remote, this computer's
// work tree at "proj" inside a synced folder, and the other computer's clone.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/git/follow.h"
#include "engine/git/testing.h"
#include "engine/state/state.h"
#include "testing/temp_dir.h"
#include "util/clock.h"

namespace fernhold::engine::testing {

inline constexpr std::string_view kOtherDevice = "d2d2d2d2d2d2d2d2";

class ClonesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sh_git(tmp_.path(), "init -q --bare -b main remote.git");
    std::filesystem::create_directories(other_);
    sh_git(other_, "init -q -b main");
    sh_git(other_, "remote add origin ../remote.git");
    write("a.txt", "a\n");
    write("b.txt", "b\n");
    write("c.txt", "c\n");
    base_ = other_commit("base");
    std::filesystem::create_directories(root_);
    sh_git(root_, "clone -q ../remote.git proj");
    auto opened = State::open(tmp_ / "state.db");
    ASSERT_TRUE(opened) << opened.error().message();
    state_.emplace(std::move(*opened));
  }

  // Writes a file of the other computer's clone.
  void write(const std::string& rel, const std::string& content) {
    fernhold::testing::write_file(other_ / rel, content);
  }
  // Commits everything in the other clone; pushes unless told not to.
  std::string other_commit(const std::string& message, bool push = true) {
    std::string id = commit_all(other_, message);
    if (push) sh_git(other_, "push -q origin main");
    return id;
  }
  std::string here(const std::string& args) { return sh_git(work_, args); }

  // Records a carried file of this work tree as the engine does once it has
  // written or captured it.
  void record(const std::string& rel) {
    struct stat st;
    ASSERT_EQ(::stat((work_ / rel).c_str(), &st), 0) << rel;
    int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    ASSERT_TRUE(state_->applied("proj/" + rel, st.st_size, ns, Hash{}, Origin{}));
  }
  // Brings a carried file to the other computer's content and records it.
  void apply(const std::string& rel) {
    fernhold::testing::write_file(work_ / rel, fernhold::testing::read_file(other_ / rel));
    record(rel);
  }

  fernhold::testing::TempDir tmp_;
  std::filesystem::path other_ = tmp_ / "other";
  std::filesystem::path root_ = tmp_ / "folder";
  std::filesystem::path work_ = root_ / "proj";
  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>();
  std::optional<State> state_;
  std::string base_;
};

}  // namespace fernhold::engine::testing
