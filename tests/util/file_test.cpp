/*
 * Checks the reading of regular files and the replacement of a file's content, on real entries in
 * a temporary folder. Reads are tried on a file, a link, a pipe, a folder and a missing name;
 * replacements are judged by content, mode and the number of entries left behind.
 */
#include "util/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace fernhold::util {
namespace {

namespace fs = std::filesystem;
using fernhold::testing::TempDir;
using fernhold::testing::write_file;

TEST(ReadRegular, ReadsFilesAndRefusesEverythingElse) {
  TempDir tmp;
  write_file(tmp / "f", "hello world");
  fs::create_symlink("f", tmp / "link");
  ASSERT_EQ(mkfifo((tmp / "pipe").c_str(), 0600), 0);  // nobody writes: a blocking open would hang

  EXPECT_EQ(read_regular(tmp / "f").value(), "hello world");
  // A file longer than the limit is cut to it and is not an error.
  EXPECT_EQ(read_regular(tmp / "f", {.limit = 5}).value(), "hello");
  EXPECT_EQ(read_regular(tmp / "link").value(), "hello world");
  // Only the last step is a link here, and with following switched off the read fails as ELOOP
  // instead of reaching `f`.
  EXPECT_EQ(read_regular(tmp / "link", {.follow_links = false}).error(),
            std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(read_regular(tmp / "pipe").error(), std::errc::invalid_argument);
  EXPECT_EQ(read_regular(tmp.path()).error(), std::errc::invalid_argument);
  EXPECT_EQ(read_regular(tmp / "missing").error(), std::errc::no_such_file_or_directory);
}

TEST(ReplaceFile, ReplacesInOneStepAndLeavesNoTemporary) {
  TempDir tmp;
  const fs::path target = tmp / "entry";
  write_file(target, "old text that is longer");
  ASSERT_TRUE(replace_file(target, "new", 0600));
  EXPECT_EQ(fernhold::testing::read_file(target), "new");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // One entry means that only the target is left, with no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);

  // A folder in the target's place: the temporary file is removed again.
  fs::create_directories(tmp / "dir" / "inside");
  EXPECT_FALSE(replace_file(tmp / "dir", "x"));
  // The two entries are the untouched `entry` and `dir`.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace fernhold::util
