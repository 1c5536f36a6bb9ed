/*
 * Checks that make_private_dir leaves a folder with mode 0700 and refuses paths it must not take
 * over. Each test builds real folders in a temporary directory, calls the function and reads back
 * the mode or the error text.
 */
#include "platform/private_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace fernhold::platform {
namespace {

namespace fs = std::filesystem;

fs::perms perms_of(const fs::path& p) {
  // The mask keeps the nine rwx bits and drops set-id and sticky bits, so a result can be compared
  // with owner_all alone. fs::status follows links.
  return fs::status(p).permissions() & fs::perms::all;
}

TEST(PrivateDir, CreatesEveryLevelForTheUserAlone) {
  testing::TempDir dir;
  const fs::path target = dir / "cache" / "Fernhold" / "update";
  ASSERT_TRUE(make_private_dir(target));
  EXPECT_EQ(perms_of(target), fs::perms::owner_all);
  EXPECT_EQ(perms_of(dir / "cache" / "Fernhold"), fs::perms::owner_all);
  // Again: nothing changes.
  EXPECT_TRUE(make_private_dir(target));
}

TEST(PrivateDir, NarrowsAnOpenFolderAndRefusesALink) {
  testing::TempDir dir;
  fs::create_directories(dir / "open");
  fs::permissions(dir / "open", fs::perms::all);
  ASSERT_TRUE(make_private_dir(dir / "open"));
  EXPECT_EQ(perms_of(dir / "open"), fs::perms::owner_all);

  // The link leads to a folder that has just been accepted, so the refusal can only come from the
  // link itself.
  fs::create_directory_symlink(dir / "open", dir / "link");
  auto r = make_private_dir(dir / "link");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), (dir / "link").string() + " isn't a folder");
}

TEST(PrivateDir, RefusesAFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  testing::TempDir dir;
  fs::create_directories(dir / "theirs");
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
  auto r = make_private_dir(dir / "theirs");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), (dir / "theirs").string() + " belongs to another user");
}

}  // namespace
}  // namespace fernhold::platform
