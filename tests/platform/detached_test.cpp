/*
 * Starts real programs detached and checks what became of them. A shell writes its session and
 * parent to a file in a temporary folder, and the test polls for that file and compares both
 * numbers with its own. Programs that cannot be started must come back as an error to the caller.
 */
#include "platform/detached.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "testing/temp_dir.h"

namespace fernhold::platform {
namespace {

namespace fs = std::filesystem;

TEST(Detached, RunsTheProgramInASessionOfItsOwn) {
  testing::TempDir dir;
  const fs::path out = dir / "out";
  // The program reports its session and its parent: not ours.
  ASSERT_TRUE(start_detached({"/bin/sh", "-c",
                              "echo \"$(cut -d' ' -f6 /proc/$$/stat) $PPID\" > \"$1.tmp\"; "
                              "mv \"$1.tmp\" \"$1\"",
                              "probe", out.string()}));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The shell renames the finished text into place, so once the name exists the file is whole. The
  // deadline ends the wait if the program never gets that far.
  while (!fs::exists(out) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(out));
  std::string text = testing::read_file(out);
  int sid = 0, parent = 0;
  ASSERT_EQ(std::sscanf(text.c_str(), "%d %d", &sid, &parent), 2) << text;
  EXPECT_NE(sid, static_cast<int>(::getsid(0)));
  EXPECT_NE(parent, static_cast<int>(::getpid()));
}

TEST(Detached, FailsWhenTheProgramCannotStart) {
  auto missing = start_detached({"/nonexistent/program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(start_detached({"sh", "-c", "true"}));
  EXPECT_FALSE(start_detached({}));
}

}  // namespace
}  // namespace fernhold::platform
