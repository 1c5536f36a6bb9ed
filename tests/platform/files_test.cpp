/*
 * Checks that read_regular returns the content of regular files and gives an error for a folder, a
 * pipe or a missing name.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace fernhold::platform {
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
  // A longer file is cut at the limit, not refused: 5 bytes of "hello world" are "hello".
  EXPECT_EQ(read_regular(tmp / "f", {.limit = 5}).value(), "hello");
  EXPECT_EQ(read_regular(tmp / "link").value(), "hello world");
  // The link's target is readable, so the error comes from the link alone.
  EXPECT_EQ(read_regular(tmp / "link", {.links = Links::no_follow}).error().code(),
            std::errc::too_many_symbolic_link_levels);
  // The error must come back at once, without waiting for a writer.
  EXPECT_EQ(read_regular(tmp / "pipe").error().code(), std::errc::invalid_argument);
  EXPECT_EQ(read_regular(tmp.path()).error().code(), std::errc::invalid_argument);
  EXPECT_EQ(read_regular(tmp / "missing").error().code(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace fernhold::platform
