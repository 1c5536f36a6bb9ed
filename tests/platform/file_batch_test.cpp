/*
 * Takes a FileBatch through its cycle on real folders: add written temporaries until it is full,
 * flush, publish by index under a final name, clear. A failed flush lets nothing be published, and
 * the names that publishing creates wait for the following flush, so their folders stay held until
 * then. The tests check which files result, what failures leave behind, and the limits on
 * descriptors and bytes. The fixture opens its folders under one temporary root, and the suite at
 * the end repeats the tests for both file systems and both kinds of temporaries.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/beneath.h"
#include "testing/temp_dir.h"

namespace fernhold::platform {
namespace {

namespace fs = std::filesystem;
using fernhold::testing::entries_below;
using fernhold::testing::pseudo_random;
using fernhold::testing::read_file;
using fernhold::testing::TempDir;

// Descriptors the process holds now.
size_t open_descriptors() {
  // The iterator's own descriptor is counted as well. That happens in both of two compared calls,
  // so their difference is exact.
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

TempFile written(const Folder& f, std::string_view text) {
  TempFile t = f.temp().value();
  EXPECT_TRUE(t.write_all(util::as_bytes(text)));
  return t;
}

// Each case on a disk file system (where one syncfs flushes a batch) and in
// memory (where each file is flushed on its own), with both kinds of
// temporaries.
struct BatchCase {
  bool memory;
  Temporaries temporaries;
};

class FileBatch_ : public ::testing::TestWithParam<BatchCase> {
 protected:
  FileBatch_()
      : root_(GetParam().memory ? fernhold::testing::memory_temp_parent()
                                : fs::temp_directory_path()) {}
  // With an empty path this opens the root itself. The folder is created first, as the batch tests
  // name folders that do not exist yet.
  Folder open(const std::string& rel = "") {
    fs::create_directories(root_ / rel);
    return Folder::open(root_ / rel, false, GetParam().temporaries).value();
  }
  TempDir root_;
};

TEST_P(FileBatch_, PublishesEveryFileOrReportsTheOneThatFailed) {
  fs::create_directories(root_ / "b/taken");
  fs::create_directories(root_ / "a");
  fernhold::testing::write_file(root_ / "a/old", "old");
  std::vector<Folder> folders;
  for (const char* rel : {"a", "b", ""})
    folders.push_back(open(rel));

  FileBatch batch;
  struct Want {
    std::string path, text;
    Replace how;
  };
  const std::vector<Want> wants = {
      {"a/one", pseudo_random(70'000, 1), Replace::No},   {"a/old", "replaced", Replace::Yes},
      {"b/taken", "a folder has the name", Replace::Yes}, {"b/two", "", Replace::No},
      {"three", pseudo_random(5, 3), Replace::No},
  };
  for (const Want& w : wants) {
    const fs::path p(w.path);
    // The index follows the order in which the folders were opened above: a/one goes to 0, b/two
    // to 1, and three, which has no parent path, to 2.
    const Folder& f = folders[p.has_parent_path() ? (w.path[0] == 'a' ? 0 : 1) : 2];
    ASSERT_TRUE(batch.add(written(f, w.text)));
  }
  ASSERT_EQ(batch.size(), wants.size());
  ASSERT_TRUE(batch.flush());
  for (size_t i = 0; i < wants.size(); ++i) {
    auto published = batch.publish(i, fs::path(wants[i].path).filename().string(), wants[i].how);
    if (wants[i].path == "b/taken") {
      EXPECT_FALSE(published) << "a folder is never replaced";
      continue;
    }
    ASSERT_TRUE(published) << wants[i].path << ": " << published.error().to_string();
    EXPECT_TRUE(*published);
    EXPECT_EQ(read_file(root_ / wants[i].path), wants[i].text) << wants[i].path;
  }
  // Index 0 was published in the loop, so even a name that is still free is refused.
  EXPECT_FALSE(batch.publish(0, "again", Replace::No)) << "each file is published once";
  batch.clear();
  // The names are flushed by the next flush, with no file in the batch.
  EXPECT_TRUE(batch.flush());
  EXPECT_EQ(entries_below(root_.path()),
            (std::vector<std::string>{"a", "a/old", "a/one", "b", "b/taken", "b/two", "three"}));
}

TEST_P(FileBatch_, AFailedFlushPublishesNothing) {
  Folder f = open();
  FileBatch batch;
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) {
    TempFile t = written(f, "file " + std::to_string(i));
    // The number is noted before the file moves into the batch. The descriptor stays open under
    // that number, which the dup2 below relies on to reach a file the batch now owns.
    fds.push_back(t.fd().get());
    ASSERT_TRUE(batch.add(std::move(t)));
  }
  // The kernel refuses to flush the middle one: a pipe now has its
  // descriptor.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_GE(::dup2(pipe_fds[0], fds[1]), 0);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);

  EXPECT_FALSE(batch.flush());
  // The first and last files still had good descriptors, yet they are refused too: the flush
  // counts for the batch as a whole.
  for (size_t i = 0; i < 3; ++i)
    EXPECT_FALSE(batch.publish(i, "name " + std::to_string(i), Replace::No)) << i;
  batch.clear();
  EXPECT_TRUE(entries_below(root_.path()).empty());

  // Cleared, the batch works again.
  ASSERT_TRUE(batch.add(written(f, "after")));
  batch.start_flush();
  ASSERT_TRUE(batch.flush());
  EXPECT_TRUE(batch.publish(0, "after", Replace::No).value());
  EXPECT_EQ(read_file(root_ / "after"), "after");
}

TEST_P(FileBatch_, NeverHoldsMoreDescriptorsThanItsCap) {
  constexpr size_t kFiles = 4;
  std::vector<Folder> folders;
  for (int i = 0; i < 6; ++i)
    folders.push_back(open("d" + std::to_string(i)));
  FileBatch batch(BatchLimits{.files = kFiles});
  const size_t before = open_descriptors();
  size_t most = 0, published = 0;
  // Rounds of filling, flushing and publishing, each file in a folder of its
  // own, so that folders with entries still to flush pile up too.
  for (int round = 0, n = 0; round < 4; ++round) {
    size_t added = 0;
    // The batch can be full before anything is added in a round, because folders with unflushed
    // names still take up descriptors. Such a round only flushes, which lets them go and makes
    // room for the next.
    while (!batch.full()) {
      ASSERT_TRUE(batch.add(written(folders[n % folders.size()], std::to_string(n))));
      ++n;
      ++added;
      most = std::max(most, open_descriptors() - before);
    }
    EXPECT_FALSE(batch.add(written(folders[0], "one too many")));
    if (added == 0) {
      // Full of folders whose entries wait for a flush.
      ASSERT_TRUE(batch.flush());
      continue;
    }
    ASSERT_TRUE(batch.flush());
    for (size_t i = 0; i < added; ++i) {
      // n already counts this round's files, so this recovers the number a file was written with:
      // with n = 4 and added = 4, index 0 gives 0 and index 3 gives 3.
      const int k = n - static_cast<int>(added) + static_cast<int>(i);
      EXPECT_TRUE(batch.publish(i, "f" + std::to_string(k), Replace::No).value());
      ++published;
      most = std::max(most, open_descriptors() - before);
    }
    batch.clear();
  }
  // A file can cost two descriptors, its own and its folder's, so a cap of 4 files allows 8. The
  // lower bound on published files shows that rounds spent only on flushing do not stall the work.
  EXPECT_LE(most, 2 * kFiles);
  EXPECT_GE(published, 2 * kFiles);
  ASSERT_TRUE(batch.flush());
  // The batch is still alive here, but after the last flush it has no reason to hold a folder
  // open.
  EXPECT_EQ(open_descriptors(), before);
}

TEST_P(FileBatch_, TakesAtMostAQuarterOfTheProcessDescriptors) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
  // without privileges.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  size_t files = 0;
  {
    Folder f = open();
    FileBatch batch;  // 256 files unless the process allows fewer
    // The bound of 100 ends the loop if the batch ignores the lowered limit, and the count below
    // then fails.
    while (!batch.full() && files < 100) {
      ASSERT_TRUE(batch.add(written(f, "x")));
      ++files;
    }
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  // A quarter of 256 is 64 descriptors, and at two for a file that makes 32 files.
  EXPECT_EQ(files, 256u / 4 / 2);
}

TEST_P(FileBatch_, IsFullAtItsBytes) {
  Folder f = open();
  FileBatch batch(BatchLimits{.bytes = 10'000});
  ASSERT_TRUE(batch.add(written(f, pseudo_random(6'000))));
  EXPECT_FALSE(batch.full());
  // The first 6,000 bytes are below the limit of 10,000, so a second file is accepted although it
  // brings the total to 12,000. The limit decides when the batch is full, not how large the last
  // file may be.
  ASSERT_TRUE(batch.add(written(f, pseudo_random(6'000))));
  EXPECT_TRUE(batch.full());
  // Unpublished files leave nothing behind.
  batch.clear();
  EXPECT_TRUE(entries_below(root_.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(All, FileBatch_,
                         ::testing::Values(BatchCase{false, Temporaries::UnnamedWhereSupported},
                                           BatchCase{false, Temporaries::Named},
                                           BatchCase{true, Temporaries::UnnamedWhereSupported},
                                           BatchCase{true, Temporaries::Named}),
                         [](const auto& test) {
                           // Gives names such as DiskNamed or MemoryUnnamed. They must differ
                           // between the four cases and hold only letters, digits or underscores.
                           return std::string(test.param.memory ? "Memory" : "Disk") +
                                  (test.param.temporaries == Temporaries::Named ? "Named"
                                                                                : "Unnamed");
                         });

}  // namespace
}  // namespace fernhold::platform
