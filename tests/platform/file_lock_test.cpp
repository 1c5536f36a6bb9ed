/*
 * Takes locks on files in a temporary folder and checks them from the side of a second opener.
 * Acquiring creates the file and its folders, and the lock lasts as long as the returned object. A
 * try gives an empty result when the lock is taken and an error when there can be no lock file,
 * and callers must tell these apart. The holder can also leave a text in the file, which others
 * read without the lock.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "testing/expected.h"
#include "testing/temp_dir.h"

namespace fernhold::platform {
namespace {

using fernhold::testing::TempDir;

// Whether another open of the file could take the lock right now.
bool free_now(const std::filesystem::path& path) {
  // flock belongs to the open file, not to the process, so a second open here conflicts with a
  // lock held by this same test. If the lock is gained, closing fd on return drops it again.
  platform::Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_TRUE(fd);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return true;
  EXPECT_EQ(errno, EWOULDBLOCK);
  return false;
}

TEST(FileLock, HoldsUntilDropped) {
  TempDir dir;
  auto path = dir / "data" / "Fernhold" / "keyring.lock";
  {
    auto lock = FileLock::acquire(path);
    ASSERT_OK(lock);
    EXPECT_FALSE(free_now(path));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_TRUE(free_now(path));
  ASSERT_OK(FileLock::acquire(path));
}

TEST(FileLock, TryingNeverWaits) {
  TempDir dir;
  auto path = dir / "run" / "fernhold.lock";
  auto first = FileLock::try_acquire(path);
  ASSERT_OK(first);
  ASSERT_TRUE(first->has_value());
  // Another open of the file, as a second instance makes, finds it taken.
  auto second = FileLock::try_acquire(path);
  ASSERT_OK(second);
  EXPECT_FALSE(second->has_value());
  first->reset();
  auto third = FileLock::try_acquire(path);
  ASSERT_OK(third);
  EXPECT_TRUE(third->has_value());
}

TEST(FileLock, TheHolderTellsTheOthersThroughTheFile) {
  TempDir dir;
  auto path = dir / "instance.lock";
  // What a holder that crashed left behind is replaced whole.
  {
    auto stale = FileLock::acquire(path);
    ASSERT_OK(stale);
    ASSERT_OK(stale->write("/run/user/1000/a-much-longer-stale-socket-name.sock"));
  }
  auto holder = FileLock::acquire(path);
  ASSERT_OK(holder);
  // This text is shorter than the stale one, so overwriting without cutting the file would leave
  // the old tail behind it.
  ASSERT_OK(holder->write("/tmp/x.sock"));
  auto other = FileLock::try_acquire(path);
  ASSERT_OK(other);
  EXPECT_FALSE(other->has_value());
  EXPECT_EQ(read_regular(path).value_or("?"), "/tmp/x.sock");
}

TEST(FileLock, TryingFailsWhereNoFileCanBe) {
  TempDir dir;
  std::filesystem::create_directories(dir / "taken.lock");
  EXPECT_FALSE(FileLock::try_acquire(dir / "taken.lock"));
}

}  // namespace
}  // namespace fernhold::platform
