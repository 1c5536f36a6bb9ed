/*
 * Checks how the login entry of a Linux desktop is worded, placed, written and removed. agent
 * renders the text for an executable's path and agent_file derives the entry's place from the
 * user's environment; both are compared with literal results. set then brings a real file in a
 * temporary folder into line with the wanted state, and the tests take agent's text as the content
 * it must have written.
 */
#include "app/native/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "testing/temp_dir.h"

namespace fernhold::app::autostart::imp {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string, std::less<>>;

TEST(Autostart, EntryQuotesTheExecutableByTheDesktopEntryRules) {
  // In an Exec value a percent sign starts a field code, so a literal one is doubled: 100% becomes
  // 100%%. The quote gets one backslash for the quoted argument, doubled for the string value, so
  // the file holds two before each quote.
  EXPECT_EQ(agent("/home/u/My Apps/R&D 100% \"best\"/bin/fernhold"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Fernhold\n"
            "Exec=\"/home/u/My Apps/R&D 100%% \\\\\"best\\\\\"/bin/fernhold\" --hidden\n"
            "Terminal=false\n");
  // A backslash, a dollar sign and a backtick are escaped inside the quotes,
  // then the backslashes once more for the string value.
  EXPECT_EQ(agent("/a\\b$c`d/bin/fernhold"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Fernhold\n"
            "Exec=\"/a\\\\\\\\b\\\\$c\\\\`d/bin/fernhold\" --hidden\n"
            "Terminal=false\n");
}

TEST(Autostart, EntryLiesInTheUsersAutostartFolder) {
  EXPECT_EQ(agent_file(platform::FakeUserEnv(Vars{{"XDG_CONFIG_HOME", "/x/conf"}})),
            fs::path("/x/conf/autostart/app.fernhold.desktop.desktop"));
  // Without XDG_CONFIG_HOME the folder is .config under HOME; with neither there is no place at
  // all.
  EXPECT_EQ(agent_file(platform::FakeUserEnv(Vars{{"HOME", "/home/ana"}})),
            fs::path("/home/ana/.config/autostart/app.fernhold.desktop.desktop"));
  EXPECT_EQ(agent_file(platform::FakeUserEnv()), std::nullopt);
}

class AutostartTest : public ::testing::Test {
 protected:
  // Declared first because exe_ and file_ are built from it, and members are initialised in
  // declaration order.
  fernhold::testing::TempDir dir_;
  fs::path exe_ = dir_ / "apps" / "Fernhold" / "bin" / "fernhold";
  fs::path file_ = dir_ / "config" / "autostart" / "app.fernhold.desktop.desktop";
};

TEST_F(AutostartTest, OnTwiceWritesOnce) {
  ASSERT_TRUE(set(true, exe_, file_));
  EXPECT_EQ(fernhold::testing::read_file(file_), agent(exe_));
  // Mark the file: an unneeded write would replace it.
  const auto marked = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(file_, marked);
  struct stat before {};
  ASSERT_EQ(::stat(file_.c_str(), &before), 0);

  ASSERT_TRUE(set(true, exe_, file_));
  struct stat after {};
  ASSERT_EQ(::stat(file_.c_str(), &after), 0);
  // Replacing the file by a rename would change the inode and writing in place would change the
  // time, so the two checks together catch either kind of write.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(fs::last_write_time(file_), marked);
}

TEST_F(AutostartTest, AnEntryForAnotherPathIsRewritten) {
  fernhold::testing::write_file(file_, agent("/old/place/bin/fernhold"));
  ASSERT_TRUE(set(true, exe_, file_));
  EXPECT_EQ(fernhold::testing::read_file(file_), agent(exe_));
  // Only the entry is in its folder: no temporary file is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator()),
            1);
}

TEST_F(AutostartTest, OffRemovesTheEntryAndSucceedsWithoutOne) {
  ASSERT_TRUE(set(true, exe_, file_));
  ASSERT_TRUE(set(false, exe_, file_));
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_TRUE(set(false, exe_, file_));
}

TEST_F(AutostartTest, WithoutAnInstallOrAPlaceNothingIsTouched) {
  // Foreign text, so that either a rewrite or a removal would show below.
  fernhold::testing::write_file(file_, "someone else's");
  EXPECT_TRUE(set(false, std::nullopt, file_));
  EXPECT_TRUE(set(true, std::nullopt, file_));
  EXPECT_EQ(fernhold::testing::read_file(file_), "someone else's");
  EXPECT_TRUE(set(true, exe_, std::nullopt));
}

TEST_F(AutostartTest, FailuresCarryTheirContext) {
  // A file where the autostart folder should be.
  fernhold::testing::write_file(dir_ / "config" / "autostart", "");
  auto on = set(true, exe_, file_);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().code(), std::errc::not_a_directory);

  fs::remove(dir_ / "config" / "autostart");
  fs::create_directories(file_);  // a folder in the entry's place
  // The folder must not be empty: a plain remove would delete an empty one, and the removal
  // further down has to fail.
  fs::create_directories(file_ / "inside");
  on = set(true, exe_, file_);
  ASSERT_FALSE(on);
  EXPECT_TRUE(on.error().to_string().starts_with("couldn't set Fernhold to start at login (" +
                                                 file_.string() + "): "))
      << on.error().to_string();
  EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator()),
            1);
  auto off = set(false, exe_, file_);
  ASSERT_FALSE(off);
  EXPECT_TRUE(off.error().to_string().starts_with("couldn't stop Fernhold starting at login: "))
      << off.error().to_string();
}

}  // namespace
}  // namespace fernhold::app::autostart::imp
