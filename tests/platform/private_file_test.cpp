/*
 * Tests that a private file has mode 0600 and appears under its name only as a whole. Most cases
 * go through write_private_file, while the crash case stops after stage_private_file to look at
 * the temporary file before any rename. Files and modes are read back from a real temporary
 * directory.
 */
#include "platform/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/expected.h"
#include "testing/temp_dir.h"

namespace fernhold::platform {
namespace {

using fernhold::testing::read_file;
using fernhold::testing::TempDir;
using fernhold::testing::write_file;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Keeps set-id and sticky bits beside the rwx bits, so a stray special bit fails the comparison
  // with 0600 too.
  return st.st_mode & 07777;
}

// Sets the umask for one test and puts the old one back.
class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  // Runs also when an ASSERT returns early, so a changed umask doesn't leak into later tests.
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(PrivateFile, IsOwnerOnlyWhateverTheUmask) {
  TempDir dir;
  // A umask can only take bits away: 0277 would turn a requested 0600 into 0400. Rounds after the
  // first replace the file of the round before.
  for (mode_t mask : {0000, 0022, 0077, 0277}) {
    Umask m(mask);
    auto path = dir / "secrets.bin";
    ASSERT_OK(write_private_file(path, util::as_bytes("sealed")));
    EXPECT_EQ(mode_of(path), 0600u) << std::oct << mask;
    EXPECT_EQ(read_file(path), "sealed");
  }
}

TEST(PrivateFile, ReplacesAFileOfAnyMode) {
  TempDir dir;
  auto path = dir / "key.txt";
  // Longer than "new", so writing over it without truncation would leave a visible tail.
  write_file(path, "an older and longer content");
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  ASSERT_OK(write_private_file(path, util::as_bytes("new")));
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(PrivateFile, ACrashBeforeTheRenameLeavesTheOldFile) {
  TempDir dir;
  auto path = dir / "secrets.bin";
  write_file(path, "old");
  auto staged = stage_private_file(path, util::as_bytes("new content"));
  ASSERT_OK(staged);
  // What a crash at this point leaves: the old file whole, and a private
  // temporary sibling with the new content.
  EXPECT_EQ(read_file(path), "old");
  // A sibling is in the same directory, which keeps the rename within one file system.
  EXPECT_EQ(staged->temp_path().parent_path(), dir.path());
  EXPECT_EQ(read_file(staged->temp_path()), "new content");
  EXPECT_EQ(mode_of(staged->temp_path()), 0600u);

  // Copied first, because the next line moves the staged file away and destroys it, which must
  // delete the temporary file.
  auto temp = staged->temp_path();
  { auto dropped = std::move(*staged); }
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_EQ(read_file(path), "old");
}

TEST(PrivateFile, AFailedWriteNamesTheError) {
  TempDir dir;
  // A plain file used as a parent folder gives ENOTDIR, which is error 20 on Linux.
  write_file(dir / "file", "");
  auto r = write_private_file(dir / "file" / "x", util::as_bytes("y"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace fernhold::platform
