/*
 * Moves real files, folders and links to the trash and back, and checks both halves of each
 * trashed item: the entry under "files" and its ".trashinfo" record under "info". The fixture
 * points HOME and XDG_DATA_HOME into a temporary directory, so the user's own trash isn't used for
 * items on that disk. The last test needs a second file system, where the trash sits at the top of
 * the mount.
 */
#include "platform/trash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "testing/expected.h"
#include "testing/temp_dir.h"

namespace fernhold::platform {
namespace {
namespace fs = std::filesystem;
using fernhold::testing::read_file;
using fernhold::testing::TempDir;
using fernhold::testing::write_file;

// Two paths are on one file system when their st_dev values are equal, which decides between the
// home trash and one at the top of a mount.
dev_t device_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_dev;
}

class TrashTest : public ::testing::Test {
 protected:
  // Must stay declared before env_ and trash_, because members are initialised in this order and
  // both are built from it.
  TempDir dir_;
  FakeUserEnv env_{
      {{"HOME", (dir_ / "home").string()}, {"XDG_DATA_HOME", (dir_ / "data").string()}}};
  fs::path trash_ = dir_ / "data" / "Trash";
};

TEST_F(TrashTest, AFileOnTheHomeDiskGoesToTheHomeTrashWithItsRecord) {
  const fs::path item = dir_ / "code" / "notes (old) 100%.txt";
  write_file(item, "old notes");
  auto trashed = move_to_trash(item, env_);
  ASSERT_OK(trashed);
  EXPECT_EQ(trashed->file, trash_ / "files" / "notes (old) 100%.txt");
  EXPECT_EQ(trashed->info, trash_ / "info" / "notes (old) 100%.txt.trashinfo");
  EXPECT_FALSE(fs::exists(item));
  EXPECT_EQ(read_file(trashed->file), "old notes");
  const std::string record = read_file(trashed->info);
  // The path in the record is percent-encoded: a space becomes %20 and "%" becomes %25, while
  // slashes and parentheses stay. The name under "files" is left as it is.
  const std::string head = "[Trash Info]\nPath=" + (dir_ / "code").string() +
                           "/notes%20(old)%20100%25.txt\nDeletionDate=";
  // Checked before substr below, which relies on the record being at least as long as the head.
  ASSERT_TRUE(record.starts_with(head)) << record;
  EXPECT_TRUE(std::regex_match(record.substr(head.size()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\n)")))
      << record;
  struct stat st {};
  ASSERT_EQ(::stat(trash_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TrashTest, ItemsOfOneNameGetNamesOfTheirOwnAndComeBackWhereTheyWere) {
  const fs::path item = dir_ / "code" / "a.txt";
  write_file(item, "first");
  auto first = move_to_trash(item, env_);
  ASSERT_OK(first);
  write_file(item, "second");
  // A leftover item without its record is never replaced either.
  write_file(trash_ / "files" / "a.txt.2", "leftover");
  // "a.txt" is held by the first item and "a.txt.2" by the leftover, so the next free name is
  // "a.txt.3".
  auto second = move_to_trash(item, env_);
  ASSERT_OK(second);
  EXPECT_EQ(second->file, trash_ / "files" / "a.txt.3");
  EXPECT_EQ(read_file(trash_ / "files" / "a.txt.2"), "leftover");
  // The number 2 was passed over, and no record may remain for it, or it would claim the leftover
  // as a trashed item.
  EXPECT_FALSE(fs::exists(trash_ / "info" / "a.txt.2.trashinfo"));

  // Putting one back never replaces what is there now.
  write_file(item, "newest");
  auto back = restore_from_trash(*first, item);
  ASSERT_FALSE(back);
  // The refusal must leave the trashed item in place too, since the same restore succeeds once the
  // path is free.
  EXPECT_EQ(back.error().code(), std::errc::file_exists);
  EXPECT_EQ(read_file(item), "newest");
  fs::remove(item);
  ASSERT_OK(restore_from_trash(*first, item));
  EXPECT_EQ(read_file(item), "first");
  // Restoring removes the record of that item alone; the second one still has its own.
  EXPECT_FALSE(fs::exists(first->info));
  EXPECT_TRUE(fs::exists(second->info));
}

TEST_F(TrashTest, FoldersAndLinksMoveWhole) {
  write_file(dir_ / "code" / "build" / "out.o", "o");
  // The folder is moved first, so the link dangles by the time it is trashed. Code that followed
  // the link would find nothing to move.
  fs::create_symlink(dir_ / "code" / "build", dir_ / "code" / "link");
  auto folder = move_to_trash(dir_ / "code" / "build", env_);
  ASSERT_OK(folder);
  EXPECT_EQ(read_file(folder->file / "out.o"), "o");
  auto link = move_to_trash(dir_ / "code" / "link", env_);
  ASSERT_OK(link);
  EXPECT_TRUE(fs::is_symlink(link->file));
  // symlink_status looks at the link itself; a plain exists would report false for a dangling link
  // even if it were still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "code" / "link")));
}

TEST_F(TrashTest, AMissingItemOrARelativePathMovesNothing) {
  auto missing = move_to_trash(dir_ / "code" / "none", env_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_FALSE(move_to_trash("code/a.txt", env_));
  // The record folder isn't created either, so a failed move leaves no trace there.
  EXPECT_FALSE(fs::exists(trash_ / "info")) << "nothing was recorded";
}

TEST_F(TrashTest, AFileOnAnotherDiskGoesToTheTrashAtTheTopOfItsMount) {
  const fs::path shm = fernhold::testing::memory_temp_parent();
  // A rename can't cross file systems, so this case means something only when the two devices
  // differ.
  if (device_of(shm) == device_of(dir_.path())) GTEST_SKIP() << "no second disk to try";
  TempDir other(shm);
  const fs::path item = other / "report.txt";
  write_file(item, "r");
  auto trashed = move_to_trash(item, env_);
  ASSERT_OK(trashed);
  // The top of a memory disk's mount is where it is mounted.
  const fs::path top = shm;
  // The user id in the name gives each user a separate trash on a shared mount.
  const fs::path own = top / (".Trash-" + std::to_string(::geteuid()));
  EXPECT_EQ(trashed->file.parent_path(), own / "files");
  EXPECT_EQ(read_file(trashed->file), "r");
  // The record names the item relative to the top of its mount.
  EXPECT_TRUE(
      read_file(trashed->info).contains("Path=" + item.lexically_relative(top).string() + "\n"));
  EXPECT_FALSE(fs::exists(trash_));
  ASSERT_OK(restore_from_trash(*trashed, item));
  EXPECT_EQ(read_file(item), "r");
}

}  // namespace
}  // namespace fernhold::platform
