// Applying other devices' versions to the folder: writes, deletions, local
// copies, merges, conflict copies, holds, and the edits made here that a
// received version must never overwrite.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/vault_testing.h"
#include "engine/writeout.h"
#include "testing/temp_dir.h"
#include "util/blake3.h"
#include "util/hex.h"

namespace fernhold::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using store::testing::Match;
using testing::kHere;
using testing::kThere;

VersionVector vv(std::initializer_list<std::pair<std::string_view, uint64_t>> counts) {
  VersionVector out;
  for (auto [device, n] : counts)
    out.emplace(std::string(device), n);
  return out;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Apply : public testing::VaultEngineTest {
 protected:
  Apply() { EXPECT_TRUE(repo_->register_device(kThere, "laptop")); }

  // The engine takes in what the other device recorded and applies it.
  void receive(Engine& e) {
    e.poll_now();
    e.apply_inbox();
  }

  // A file here recorded as captured with the given vector and time.
  void record_local(Engine& e, const std::string& rel, std::string_view content,
                    const VersionVector& v, int64_t at_ms = 1000) {
    write(rel, content);
    struct stat st;
    ASSERT_EQ(::stat((root_ / rel).c_str(), &st), 0);
    Origin o{v, std::string(kHere), at_ms, std::nullopt};
    ASSERT_TRUE(e.state.put(rel, st.st_size,
                            int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                            util::blake3::hash(util::as_bytes(content)), o));
  }

  // A version queued as if polled, for cases that never read content.
  void queue(const FileVersion& v) { ASSERT_TRUE(State::open(state_path_)->inbox_add(kThere, v)); }
  FileVersion deletion(const std::string& path, VersionVector v) {
    FileVersion f;
    f.path = path;
    f.deleted = true;
    f.vv = std::move(v);
    f.author = std::string(kThere);
    f.at_ms = clock_->now_ms();
    return f;
  }

  int64_t inbox_count() { return raw().number("SELECT COUNT(*) FROM inbox"); }
  std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& entry : fs::directory_iterator(dir))
      if (entry.path().filename().string().starts_with(".~fh-"))
        out.push_back(entry.path().filename().string());
    return out;
  }
};

// A writer killed on a file system without unnamed temporaries leaves its
// named temporary; the next run's scan removes it, whether or not anything
// is written into that folder again. A live writer's (locked) temporary
// and a user's file that only looks alike stay.
TEST_F(Apply, TheScanRemovesTheTemporariesAKilledWriterLeft) {
  fs::create_directories(root_ / "d" / "e");
  const std::vector<std::string> left = {"d/.~fh-0123456789ab.tmp", "d/e/.~fh-ba9876543210.tmp",
                                         ".~fh-00000000000f.tmp"};
  for (const std::string& rel : left)
    std::ofstream(root_ / rel) << "half a download";
  std::ofstream(root_ / "d" / ".~fh-mine.tmp") << "the user's";
  const fs::path live = root_ / "d" / ".~fh-aaaaaaaaaaaa.tmp";
  std::ofstream(live) << "under way";
  platform::Fd writing(::open(live.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(writing);
  ASSERT_EQ(::flock(writing.get(), LOCK_EX), 0);

  Engine e = open();
  e.scan(root_, false);
  EXPECT_TRUE(leftovers(root_).empty());
  EXPECT_TRUE(leftovers(root_ / "d" / "e").empty());
  auto stayed = leftovers(root_ / "d");
  std::ranges::sort(stayed);
  EXPECT_EQ(stayed, (std::vector<std::string>{".~fh-aaaaaaaaaaaa.tmp", ".~fh-mine.tmp"}));
}

TEST_F(Apply, WritesANewFileRecordsItAndReportsIt) {
  Engine e = start();
  other_writes({{"src/a.txt", "alpha", vv({{kThere, 1}})}, {"empty", "", vv({{kThere, 2}})}});
  activities_.take();
  receive(e);
  EXPECT_EQ(read(root_ / "src/a.txt"), "alpha");
  EXPECT_TRUE(fs::exists(root_ / "empty"));
  EXPECT_EQ(fs::file_size(root_ / "empty"), 0u);
  // The version's time is kept.
  EXPECT_EQ(fs::last_write_time(root_ / "src/a.txt").time_since_epoch(),
            fs::last_write_time(root_ / "empty").time_since_epoch());
  auto row = e.state.get("src/a.txt").value();
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->uploaded);
  EXPECT_EQ(row->origin.vv, vv({{kThere, 1}}));
  EXPECT_EQ(row->size, 5u);
  EXPECT_EQ(
      activities_.matching("applied"),
      (std::vector<std::string>{"applied [empty] from laptop", "applied [src/a.txt] from laptop"}));
  EXPECT_EQ(inbox_count(), 0);
  EXPECT_EQ(e.inbox_due, std::nullopt);
  EXPECT_TRUE(leftovers(root_ / "src").empty());
}

TEST_F(Apply, AnEqualOrOlderVersionGoesWithoutATrace) {
  Engine e = start();
  record_local(e, "a.txt", "mine", vv({{kThere, 5}}));
  other_writes({{"a.txt", "old", vv({{kThere, 4}})}});
  activities_.take();
  receive(e);
  EXPECT_EQ(read(root_ / "a.txt"), "mine");
  EXPECT_EQ(inbox_count(), 0);
  EXPECT_TRUE(activities_.matching("applied").empty());
  EXPECT_TRUE(activities_.matching("deferred").empty());
}

TEST_F(Apply, ContentFoundHereIsCopiedWithoutReadingTheVault) {
  Engine e = start();
  record_local(e, "orig.bin", "same content", vv({{kHere, 1}}));
  other_writes({{"copy.bin", "same content", vv({{kThere, 1}})}});
  e.poll_now();
  faults_->fail(Match{"get", "*", 1, 0});
  faults_->fail(Match{"get_range", "*", 1, 0});
  e.apply_inbox();
  EXPECT_EQ(read(root_ / "copy.bin"), "same content");
  EXPECT_EQ(inbox_count(), 0);
  EXPECT_TRUE(activities_.matching("error").empty());
}

TEST_F(Apply, AnEditedLocalSourceIsPassedOverForTheVault) {
  Engine e = start();
  record_local(e, "orig.bin", "same content", vv({{kHere, 1}}));
  write("orig.bin", "edited since, longer");
  other_writes({{"copy.bin", "same content", vv({{kThere, 1}})}});
  e.poll_now();
  faults_->fail(Match{"get", "*", 1, 0});
  faults_->fail(Match{"get_range", "*", 1, 0});
  e.apply_inbox();
  // Only the vault has it, and the vault fails: retried later.
  EXPECT_FALSE(fs::exists(root_ / "copy.bin"));
  EXPECT_EQ(activities_.matching("error [copy.bin]").size(), 1u);
  EXPECT_EQ(raw().number("SELECT attempts FROM inbox"), 1);
  faults_->clear();
  clock_->advance(1s);
  e.apply_inbox();
  EXPECT_EQ(read(root_ / "copy.bin"), "same content");
  EXPECT_TRUE(leftovers(root_).empty());
}

TEST_F(Apply, AnEditSavedWhileTheVersionWasWrittenIsKept) {
  Engine e = start();
  other_writes({{"a.txt", "v1", vv({{kThere, 1}})}});
  receive(e);
  other_writes({{"a.txt", "version two", vv({{kThere, 2}})}});
  e.before_publish = [&](std::string_view path) {
    if (path == "a.txt") write("a.txt", "my edit, saved meanwhile");
  };
  activities_.take();
  receive(e);
  EXPECT_EQ(read(root_ / "a.txt"), "my edit, saved meanwhile");
  EXPECT_EQ(activities_.take(), (std::vector<std::string>{
                                    "received [] 1 changes from laptop",
                                    "deferred [a.txt] the file is changing",
                                }));
  EXPECT_TRUE(leftovers(root_).empty());
  EXPECT_EQ(raw().number("SELECT attempts FROM inbox"), 1);
  EXPECT_EQ(raw().number("SELECT not_before_ms FROM inbox"), clock_->now_ms() + 1000);
}

TEST_F(Apply, AFileThatAppearsWhileTheVersionIsWrittenIsKept) {
  Engine e = start();
  other_writes({{"new.txt", "theirs", vv({{kThere, 1}})}});
  e.before_publish = [&](std::string_view) { write("new.txt", "made here meanwhile"); };
  receive(e);
  EXPECT_EQ(read(root_ / "new.txt"), "made here meanwhile");
  EXPECT_EQ(activities_.matching("deferred").size(), 1u);
  EXPECT_TRUE(leftovers(root_).empty());
  EXPECT_FALSE(e.state.get("new.txt").value());
}

TEST_F(Apply, AFailedFlushPublishesNothingAndTheRowsRetry) {
  Engine e = start();
  record_local(e, "old.txt", "old", vv({{kThere, 1}}));
  other_writes({{"a.txt", "alpha", vv({{kThere, 2}})},
                {"sub/b.txt", "beta", vv({{kThere, 3}})},
                {"old.txt", "new", vv({{kThere, 4}})}});
  // The disk refuses to flush one of the files: a pipe now has its
  // descriptor.
  e.before_staging = [&](std::string_view path, const platform::Fd& file) {
    if (path != "sub/b.txt") return;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ASSERT_GE(::dup2(pipe_fds[0], file.get()), 0);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
  };
  activities_.take();
  receive(e);

  EXPECT_FALSE(fs::exists(root_ / "a.txt"));
  EXPECT_FALSE(fs::exists(root_ / "sub/b.txt"));
  EXPECT_EQ(read(root_ / "old.txt"), "old");
  EXPECT_TRUE(leftovers(root_).empty());
  EXPECT_TRUE(leftovers(root_ / "sub").empty());
  EXPECT_FALSE(e.state.get("a.txt").value());
  EXPECT_EQ(e.state.get("old.txt").value()->origin.vv, vv({{kThere, 1}}));
  EXPECT_TRUE(activities_.matching("applied").empty());
  EXPECT_EQ(activities_.matching("error").size(), 3u);
  EXPECT_EQ(raw().number("SELECT COUNT(*) FROM inbox WHERE attempts = 1"), 3);

  // Tried again, all three arrive.
  e.before_staging = nullptr;
  clock_->advance(1s);
  e.apply_inbox();
  EXPECT_EQ(read(root_ / "a.txt"), "alpha");
  EXPECT_EQ(read(root_ / "sub/b.txt"), "beta");
  EXPECT_EQ(read(root_ / "old.txt"), "new");
  EXPECT_EQ(inbox_count(), 0);
}

TEST_F(Apply, AnUncapturedEditHereSyncsFirst) {
  Engine e = start();
  other_writes({{"a.txt", "v1", vv({{kThere, 1}})}});
  receive(e);
  write("a.txt", "edited here, not captured");
  other_writes({{"a.txt", "v2", vv({{kThere, 2}})}});
  receive(e);
  EXPECT_EQ(read(root_ / "a.txt"), "edited here, not captured");
  EXPECT_EQ(raw().rows("SELECT held, not_before_ms - " + std::to_string(clock_->now_ms()) +
                       " FROM inbox"),
            (std::vector<std::vector<std::string>>{{"an edit made here syncs first", "5000"}}));
}

// A version written here whose record was lost (the application was killed
// after the file took its name and before its row was written) is still an
// older version of the file: a newer version replaces it, a deletion
// removes it. A file whose content is an older version but that was
// touched since (another time) is an edit made here, and goes first.
struct LostRecord {
  const char* what;
  bool older_record;  // else no record at all
  bool touched;
  bool deletion;
};

class LostRecords : public Apply, public ::testing::WithParamInterface<LostRecord> {};

TEST_P(LostRecords, AnOlderVersionWrittenHereIsNoEditMadeHere) {
  const LostRecord& c = GetParam();
  SCOPED_TRACE(c.what);
  Engine e = start();
  other_writes({{"a.txt", "one", vv({{kThere, 1}})}});
  receive(e);
  other_writes({{"a.txt", "second", vv({{kThere, 2}})}});
  receive(e);
  ASSERT_EQ(read(root_ / "a.txt"), "second");
  if (c.older_record) {
    ASSERT_TRUE(e.state.applied("a.txt", 3, 1'000'000'000, util::blake3::hash(util::as_bytes("one")),
                                Origin{vv({{kThere, 1}}), std::string(kThere), 0, std::nullopt}));
  } else {
    raw().exec("DELETE FROM files WHERE path = 'a.txt'");
  }
  if (c.touched) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {7, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "a.txt").c_str(), times, 0), 0);
  }
  activities_.take();
  other_writes({{"a.txt", c.deletion ? "" : "third version", vv({{kThere, 3}}), c.deletion}});
  receive(e);

  const bool replaced = !c.touched;
  if (c.deletion) {
    EXPECT_EQ(fs::exists(root_ / "a.txt"), !replaced);
  } else {
    EXPECT_EQ(read(root_ / "a.txt"), replaced ? "third version" : "second");
  }
  EXPECT_TRUE(activities_.matching("conflict").empty());
  if (replaced) {
    EXPECT_EQ(inbox_count(), 0);
    auto row = e.state.get("a.txt").value();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->deleted, c.deletion);
    EXPECT_EQ(row->origin.vv, vv({{kThere, 3}}));
    EXPECT_EQ(e.settler.pending_count(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LostRecords,
    ::testing::Values(LostRecord{"no record, newer", false, false, false},
                      LostRecord{"no record, deleted", false, false, true},
                      LostRecord{"older record, newer", true, false, false},
                      LostRecord{"older record, deleted", true, false, true},
                      LostRecord{"touched, no record, newer", false, true, false},
                      LostRecord{"touched, no record, deleted", false, true, true},
                      LostRecord{"touched, older record, newer", true, true, false},
                      LostRecord{"touched, older record, deleted", true, true, true}));

TEST_F(Apply, DeletionsRemoveTheFileAndFoldersLeftEmpty) {
  Engine e = start();
  other_writes({{"a/b/c.txt", "x", vv({{kThere, 1}})}, {"keep.txt", "k", vv({{kThere, 2}})}});
  receive(e);
  ASSERT_TRUE(fs::exists(root_ / "a/b/c.txt"));
  activities_.take();
  other_writes({{"a/b/c.txt", "", vv({{kThere, 3}}), true}});
  receive(e);
  EXPECT_FALSE(fs::exists(root_ / "a"));
  EXPECT_TRUE(fs::exists(root_));
  EXPECT_EQ(activities_.matching("applied"),
            (std::vector<std::string>{"applied [a/b/c.txt] deleted on laptop"}));
  EXPECT_TRUE(e.state.get("a/b/c.txt").value()->deleted);
}

TEST_F(Apply, ADeletionNeverRemovesAnEditMadeHere) {
  Engine e = start();
  // Captured here concurrently with the deletion.
  record_local(e, "edited.txt", "mine", vv({{kThere, 1}, {kHere, 1}}));
  // Changed here and not captured yet.
  record_local(e, "uncaptured.txt", "old", vv({{kThere, 1}}));
  write("uncaptured.txt", "new, not captured");
  // Never recorded here.
  write("unknown.txt", "made here");
  queue(deletion("edited.txt", vv({{kThere, 2}})));
  queue(deletion("uncaptured.txt", vv({{kThere, 2}})));
  queue(deletion("unknown.txt", vv({{kThere, 2}})));
  e.apply_inbox();
  EXPECT_EQ(read(root_ / "edited.txt"), "mine");
  EXPECT_EQ(read(root_ / "uncaptured.txt"), "new, not captured");
  EXPECT_EQ(read(root_ / "unknown.txt"), "made here");
  EXPECT_EQ(inbox_count(), 0);
  auto edited = e.state.get("edited.txt").value();
  EXPECT_EQ(edited->origin.vv, vv({{kThere, 2}, {kHere, 1}}));
  EXPECT_FALSE(edited->uploaded);
  EXPECT_FALSE(e.state.get("unknown.txt").value()->uploaded);
  EXPECT_TRUE(activities_.matching("applied").empty());
}

TEST_F(Apply, ADeletionOfOneSpellingLeavesAnotherAlone) {
  Engine e = start();
  record_local(e, "A.txt", "upper", vv({{kHere, 1}}));
  queue(deletion("a.txt", vv({{kThere, 1}})));
  e.apply_inbox();
  EXPECT_EQ(read(root_ / "A.txt"), "upper");
  EXPECT_FALSE(e.state.get("A.txt").value()->deleted);
}

TEST_F(Apply, NonOverlappingConcurrentEditsMerge) {
  Engine e = start();
  other_writes({{"m.txt", "1\n2\n3\n4\n5\n", vv({{kThere, 1}})}});
  receive(e);
  record_local(e, "m.txt", "one\n2\n3\n4\n5\n", vv({{kThere, 1}, {kHere, 1}}));
  other_writes({{"m.txt", "1\n2\n3\n4\nfive\n", vv({{kThere, 2}})}});
  activities_.take();
  receive(e);
  EXPECT_EQ(read(root_ / "m.txt"), "one\n2\n3\n4\nfive\n");
  EXPECT_EQ(activities_.matching("merged"),
            (std::vector<std::string>{"merged [m.txt] with laptop's edit"}));
  auto row = e.state.get("m.txt").value();
  EXPECT_EQ(row->origin.vv, vv({{kThere, 2}, {kHere, 1}}));
  // The merge is captured and uploaded as an edit made here.
  EXPECT_EQ(e.settler.pending_count(), 1u);
  EXPECT_EQ(inbox_count(), 0);
}

// Concurrent edits that are not merged leave both versions; the later one
// keeps the name.
struct Unmerged {
  const char* what;
  std::string base, ours, theirs;
  bool with_base = true;
  // Each "@" in the three contents stands for this many bytes of 'x': the
  // cases are made before every test of the binary starts, in every process.
  size_t filler = 0;

  std::string content(const std::string& s) const {
    std::string out;
    for (char ch : s) {
      if (ch == '@') {
        out.append(filler, 'x');
      } else {
        out.push_back(ch);
      }
    }
    return out;
  }
};

class ConflictCopies : public Apply, public ::testing::WithParamInterface<Unmerged> {};

TEST_P(ConflictCopies, KeepBothVersions) {
  const Unmerged& c = GetParam();
  const std::string ours = c.content(c.ours);
  const std::string theirs = c.content(c.theirs);
  Engine e = start();
  if (c.with_base) {
    other_writes({{"src/m.txt", c.content(c.base), vv({{kThere, 1}})}});
    receive(e);
  }
  const int64_t ours_at = clock_->now_ms() - 60'000;
  record_local(e, "src/m.txt", ours, c.with_base ? vv({{kThere, 1}, {kHere, 1}}) : vv({{kHere, 1}}),
               ours_at);
  other_writes({{"src/m.txt", theirs, vv({{kThere, 2}})}});
  activities_.take();
  receive(e);
  const std::string copy = fmt::format("src/m (conflict desk {}).txt", sync::utc_stamp(ours_at));
  EXPECT_EQ(read(root_ / "src/m.txt"), theirs) << c.what;
  EXPECT_EQ(read(root_ / copy), ours) << c.what;
  EXPECT_EQ(activities_.matching("conflict"),
            (std::vector<std::string>{
                fmt::format("conflict [src/m.txt] other version kept as {}", copy)}));
  EXPECT_TRUE(e.own_copies.contains(copy));
  EXPECT_EQ(inbox_count(), 0);
}

std::string with_nul() {
  std::string s = "1\n2\n3\n4\n5\n";
  s[1] = '\0';
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConflictCopies,
    ::testing::Values(Unmerged{"overlapping", "1\n2\n3\n", "1\nours\n3\n", "1\ntheirs\n3\n"},
                      Unmerged{"binary", with_nul(), "one" + with_nul(), with_nul() + "six\n"},
                      Unmerged{"large", "@", "a\n@", "@\nb", true, 4 * 1024 * 1024},
                      Unmerged{"no common base", "", "1\n2\nours\n", "theirs\n1\n2\n", false}));

TEST_F(Apply, AnEarlierIncomingVersionBecomesTheCopy) {
  Engine e = start();
  other_writes({{"m.txt", "1\n2\n3\n", vv({{kThere, 1}})}});
  receive(e);
  const int64_t ours_at = clock_->now_ms() + 60'000;
  record_local(e, "m.txt", "1\nours\n3\n", vv({{kThere, 1}, {kHere, 1}}), ours_at);
  other_writes({{"m.txt", "1\ntheirs\n3\n", vv({{kThere, 2}})}});
  activities_.take();
  receive(e);
  const std::string copy =
      fmt::format("m (conflict laptop {}).txt", sync::utc_stamp(clock_->now_ms()));
  EXPECT_EQ(read(root_ / "m.txt"), "1\nours\n3\n");
  EXPECT_EQ(read(root_ / copy), "1\ntheirs\n3\n");
  EXPECT_EQ(e.state.get("m.txt").value()->origin.vv, vv({{kThere, 2}, {kHere, 1}}));
  EXPECT_EQ(activities_.matching("conflict").size(), 1u);
}

// Two devices that each resolved the same concurrent edits in their own way
// hold one vector with two contents; without this they would stay apart.
TEST_F(Apply, OneVectorWithTwoContentsIsDecidedAsConcurrentVersions) {
  Engine e = start();
  const VersionVector both = vv({{kThere, 2}, {kHere, 1}});
  record_local(e, "m.txt", "ours\n", both);
  record_local(e, "same.txt", "same\n", both);
  ASSERT_TRUE(e.state.applied_delete("gone.txt", Origin{both, std::string(kHere), 1000, {}}));
  other_writes({{"m.txt", "theirs\n", both},
                {"same.txt", "same\n", both},
                {"gone.txt", "kept there\n", both}});
  activities_.take();
  receive(e);
  EXPECT_EQ(inbox_count(), 0);
  // One keeps the name, the other is the conflict copy.
  std::multiset<std::string> contents;
  for (auto& entry : fs::directory_iterator(root_)) {
    const std::string name = entry.path().filename().string();
    if (name == "m.txt" || name.starts_with("m (conflict ")) contents.insert(read(entry.path()));
  }
  EXPECT_EQ(contents, (std::multiset<std::string>{"ours\n", "theirs\n"}));
  EXPECT_EQ(activities_.matching("conflict").size(), 1u);
  // The same content under the same vector is the same version.
  EXPECT_EQ(read(root_ / "same.txt"), "same\n");
  // A deletion and a live version under one vector: the live one stays.
  EXPECT_EQ(read(root_ / "gone.txt"), "kept there\n");
  const std::vector<std::string> applied = activities_.matching("applied");
  EXPECT_EQ(std::ranges::count(applied, "applied [gone.txt] from laptop"), 1);
  EXPECT_EQ(std::ranges::count(applied, "applied [same.txt] from laptop"), 0);
}

// Under one vector the contents decide which keeps the name, not the times
// or authors, which devices may hold differently for the same content: two
// devices holding the pair the other way round end with the same file.
TEST_F(Apply, UnderOneVectorTheLargerHashKeepsTheName) {
  Engine e = start();
  const VersionVector both = vv({{kThere, 2}, {kHere, 1}});
  std::string low = "x\n", high = "y\n";
  if (util::blake3::hash(util::as_bytes(low)) > util::blake3::hash(util::as_bytes(high))) {
    std::swap(low, high);
  }
  struct Case {
    std::string path, ours, theirs;
    int64_t ours_at;
  };
  const int64_t now = clock_->now_ms();
  const std::vector<Case> cases = {{"a.txt", low, high, now - 60'000},
                                   {"b.txt", low, high, now + 60'000},
                                   {"c.txt", high, low, now - 60'000},
                                   {"d.txt", high, low, now + 60'000}};
  std::vector<Other> theirs;
  for (const Case& c : cases) {
    record_local(e, c.path, c.ours, both, c.ours_at);
    theirs.push_back({c.path, c.theirs, both});
  }
  other_writes(theirs);
  receive(e);
  EXPECT_EQ(inbox_count(), 0);
  for (const Case& c : cases) {
    EXPECT_EQ(read(root_ / c.path), high) << c.path;
    std::vector<std::string> copies;
    const std::string stem = c.path.substr(0, 1) + " (conflict ";
    for (auto& entry : fs::directory_iterator(root_))
      if (entry.path().filename().string().starts_with(stem)) copies.push_back(read(entry.path()));
    EXPECT_EQ(copies, std::vector<std::string>{low}) << c.path;
  }
}

// A conflict copy never replaces a file. When another file has the copy's
// name, the copy takes the first numbered name that is free; a name that
// holds the copy's content already keeps it. Either way the row is settled:
// waiting for the name to come free would keep it in the inbox for ever.
struct TakenCopyName {
  const char* what;
  bool ours_keeps_the_name;
  // What lies at the copy's name and at its name numbered 2 beforehand.
  std::optional<std::string> at_name, at_2;
  // Where the copy's content ends up: 1 is the copy's own name.
  unsigned copy_at;
};

class TakenCopyNames : public Apply, public ::testing::WithParamInterface<TakenCopyName> {};

TEST_P(TakenCopyNames, TheCopyIsNumberedOrFoundAndTheRowSettles) {
  const TakenCopyName& c = GetParam();
  Engine e = start();
  other_writes({{"m.txt", "1\n2\n3\n", vv({{kThere, 1}})}});
  receive(e);
  const int64_t ours_at = clock_->now_ms() + (c.ours_keeps_the_name ? 60'000 : -60'000);
  record_local(e, "m.txt", "1\nours\n3\n", vv({{kThere, 1}, {kHere, 1}}), ours_at);
  const std::string copy =
      c.ours_keeps_the_name
          ? fmt::format("m (conflict laptop {}).txt", sync::utc_stamp(clock_->now_ms()))
          : fmt::format("m (conflict desk {}).txt", sync::utc_stamp(ours_at));
  const std::string copy_2 = sync::numbered_name(copy, 2);
  if (c.at_name) write(copy, *c.at_name);
  if (c.at_2) write(copy_2, *c.at_2);
  other_writes({{"m.txt", "1\ntheirs\n3\n", vv({{kThere, 2}})}});
  activities_.take();
  receive(e);

  const std::string kept = c.ours_keeps_the_name ? "1\nours\n3\n" : "1\ntheirs\n3\n";
  const std::string copied = c.ours_keeps_the_name ? "1\ntheirs\n3\n" : "1\nours\n3\n";
  const std::string at = c.copy_at == 1 ? copy : sync::numbered_name(copy, c.copy_at);
  EXPECT_EQ(read(root_ / "m.txt"), kept) << c.what;
  EXPECT_EQ(read(root_ / at), copied) << c.what;
  // What was there before stays as it was.
  if (c.at_name) {
    EXPECT_EQ(read(root_ / copy), *c.at_name) << c.what;
  }
  if (c.at_2) {
    EXPECT_EQ(read(root_ / copy_2), *c.at_2) << c.what;
  }
  EXPECT_EQ(
      activities_.matching("conflict"),
      (std::vector<std::string>{fmt::format("conflict [m.txt] other version kept as {}", at)}))
      << c.what;
  EXPECT_EQ(inbox_count(), 0) << c.what;
  EXPECT_EQ(e.state.get("m.txt").value()->origin.vv, vv({{kThere, 2}, {kHere, 1}})) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TakenCopyNames,
    ::testing::Values(
        TakenCopyName{"their copy, name taken", true, "someone else's file", std::nullopt, 2},
        TakenCopyName{"their copy, name and 2 taken", true, "someone else's", "and another", 3},
        TakenCopyName{"their copy already there", true, "1\ntheirs\n3\n", std::nullopt, 1},
        TakenCopyName{"their copy already at 2", true, "someone else's", "1\ntheirs\n3\n", 2},
        TakenCopyName{"our copy, name taken", false, "someone else's file", std::nullopt, 2},
        TakenCopyName{"our copy already there", false, "1\nours\n3\n", std::nullopt, 1}));

TEST_F(Apply, AFolderWithTheNameWins) {
  Engine e = start();
  fs::create_directories(root_ / "d.txt");
  other_writes({{"d.txt", "file", vv({{kThere, 1}})}});
  receive(e);
  EXPECT_TRUE(fs::is_directory(root_ / "d.txt"));
  EXPECT_EQ(activities_.matching("skipped"),
            (std::vector<std::string>{"skipped [d.txt] a folder has that name on this device"}));
  EXPECT_EQ(inbox_count(), 0);
}

TEST_F(Apply, UnsafePathsAndLinksAreNeverWritten) {
  fernhold::testing::TempDir outside;
  Engine e = start();
  fs::create_symlink(outside.path(), root_ / "link");
  for (const char* path : {"/abs.txt", "../up.txt", "a/../../up.txt", "./dot.txt", "link/x.txt"}) {
    FileVersion v = deletion(path, vv({{kThere, 1}}));
    v.deleted = false;
    v.hash = util::to_hex(util::blake3::hash(util::ByteView{}));
    queue(v);
  }
  e.apply_inbox();
  EXPECT_TRUE(fs::is_empty(outside.path()));
  auto skipped = activities_.matching("skipped");
  ASSERT_EQ(skipped.size(), 5u);
  EXPECT_EQ(skipped[0], "skipped [/abs.txt] not a safe path");
  EXPECT_EQ(skipped[3], "skipped [./dot.txt] not a safe path");
  // A link is never classified as a folder that syncs.
  EXPECT_EQ(skipped[4], "skipped [link/x.txt] excluded by the rules on this device");
  EXPECT_EQ(inbox_count(), 0);
}

TEST_F(Apply, NothingIsWrittenThroughALink) {
  fernhold::testing::TempDir outside;
  Engine e = start();
  fs::create_symlink(outside.path(), root_ / "link");
  other_writes({{"link/x.txt", "x", vv({{kThere, 1}})}});
  e.poll_now();
  auto rows = e.state.inbox_ready(clock_->now_ms(), 10).value();
  ASSERT_EQ(rows.size(), 1u);
  // Past the rules, as when the link appears after they were asked.
  store::Fetcher fetcher(*e.vault, e.chunk_map,
                         rows[0].version.chunks.empty() ? std::span<const FileVersion>{}
                                                        : std::span(&rows[0].version, 1));
  Writeout out(platform::Folder::open(root_, false).value(), fetcher, e.swept);
  activities_.take();
  EXPECT_EQ(e.apply_newer(rows[0].version, std::nullopt, store::vv::Order::ahead, out), done());
  EXPECT_EQ(activities_.take(),
            (std::vector<std::string>{
                "skipped [link/x.txt] link is a symbolic link, and links are not followed"}));
  EXPECT_FALSE(e.put_content(rows[0].version, "link/y.txt", {}, out));
  EXPECT_FALSE(e.write_copy(rows[0].version, "link/z.txt", out));
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(Apply, LiveVersionsGoBeforeDeletions) {
  Engine e = start();
  record_local(e, "gone.txt", "x", vv({{kThere, 1}}));
  queue(deletion("gone.txt", vv({{kThere, 2}})));
  other_writes({{"new.txt", "n", vv({{kThere, 3}})}});
  activities_.take();
  receive(e);
  EXPECT_EQ(activities_.matching("applied"),
            (std::vector<std::string>{"applied [new.txt] from laptop",
                                      "applied [gone.txt] deleted on laptop"}));
}

TEST_F(Apply, ABacklogIsWorkedThroughOverSeveralPasses) {
  Engine e = start();
  {
    State s = State::open(state_path_).value();
    ASSERT_TRUE(s.begin());
    for (int i = 0; i < 5000; ++i)
      ASSERT_TRUE(s.inbox_add(kThere, deletion(fmt::format("f{}", i), vv({{kThere, 1}}))));
    ASSERT_TRUE(s.commit());
  }
  e.inbox_due = 0;
  const int64_t first = raw().number("SELECT MIN(id) FROM inbox");
  e.apply_inbox();
  EXPECT_EQ(inbox_count(), 904);
  EXPECT_EQ(raw().number("SELECT MIN(id) FROM inbox"), first + 4096);
  EXPECT_EQ(e.inbox_len, 904u);
  EXPECT_EQ(e.inbox_due, 0);
  e.apply_inbox();
  EXPECT_EQ(inbox_count(), 0);
  EXPECT_EQ(e.inbox_due, std::nullopt);
}

// A batch takes its names while the pass decides the next rows; a row for
// a path still on its way waits for it and meets the file recorded.
TEST_F(Apply, ARowForAPathBeingPublishedSeesItRecorded) {
  Engine e = start();
  const size_t more_than_a_batch = Writeout::kBatch.files + 100;
  std::vector<Other> files = {{"x.txt", "one\n", vv({{kThere, 1}})}};
  for (size_t i = 0; i < more_than_a_batch; ++i)
    files.push_back({fmt::format("d/f{:05}", i), fmt::format("{}\n", i), vv({{kThere, 2 + i}})});
  // Concurrent with the first: both are queued, in the vault's order.
  files.push_back({"x.txt", "two\n", vv({{"cccccccccccccccc", 1}})});
  other_writes(files);
  activities_.take();
  receive(e);
  EXPECT_EQ(inbox_count(), 0);
  EXPECT_EQ(activities_.matching("deferred"), std::vector<std::string>{});
  EXPECT_EQ(read(root_ / "d/f01099"), "1099\n");
  // The second met the first in place: one of them is the conflict copy.
  EXPECT_EQ(activities_.matching("conflict").size(), 1u);
  size_t copies = 0;
  for (auto& entry : fs::directory_iterator(root_))
    copies += entry.path().filename().string().starts_with("x (conflict ");
  EXPECT_EQ(copies, 1u);
}

// Contents come from the vault on several threads at once; a version whose
// pack cannot be read waits for its retry while the rest of its batch lands.
TEST_F(Apply, AVersionThatCannotBeFetchedRetriesWhileTheRestOfItsBatchLands) {
  Engine e = start();
  std::vector<Other> files;
  for (int i = 0; i < 24; ++i)
    files.push_back({fmt::format("d{}/f{}.txt", i % 3, i), fmt::format("content {}", i),
                     vv({{kThere, static_cast<uint64_t>(i + 1)}})});
  other_writes(files);
  e.poll_now();
  // The first read of the pack fails; whoever reads it next gets it.
  faults_->fail(Match{"get", "*", 1, 1});
  activities_.take();
  e.apply_inbox();

  EXPECT_EQ(activities_.matching("error").size(), 1u);
  ASSERT_EQ(inbox_count(), 1);
  const std::string waiting = raw().value("SELECT path FROM inbox");
  EXPECT_EQ(raw().number("SELECT attempts FROM inbox"), 1);
  for (const Other& f : files) {
    if (f.path == waiting) {
      EXPECT_FALSE(fs::exists(root_ / f.path));
      EXPECT_FALSE(e.state.get(f.path).value());
    } else {
      EXPECT_EQ(read(root_ / f.path), f.content) << f.path;
    }
  }
  for (int d = 0; d < 3; ++d)
    EXPECT_TRUE(leftovers(root_ / fmt::format("d{}", d)).empty());

  clock_->advance(1s);
  e.apply_inbox();
  EXPECT_EQ(inbox_count(), 0);
  for (const Other& f : files)
    EXPECT_EQ(read(root_ / f.path), f.content) << f.path;
}

// A pass holds its transaction through a wait for the vault for half a
// second at most: another connection to the state database (the
// maintenance thread, a command) writes meanwhile instead of waiting out
// its busy timeout.
TEST_F(Apply, OthersWriteTheStateDatabaseWhileContentsAreFetched) {
  Engine e = start();
  other_writes({{"a.txt", "from the laptop", vv({{kThere, 1}})}});
  e.poll_now();
  // The content is read whole or in part, by a fetch thread.
  std::optional<std::string> other_wrote;
  auto write_elsewhere = [&](const store::testing::Call&) {
    auto other = State::open(state_path_);
    if (!other) {
      other_wrote = other.error().message();
      return;
    }
    auto r = other->set_cursor("test", "elsewhere", 7);
    other_wrote = r ? "written" : r.error().message();
  };
  faults_->before(Match{"get", "*", 1, 1}, write_elsewhere);
  faults_->before(Match{"get_range", "*", 1, 1}, write_elsewhere);
  e.apply_inbox();

  EXPECT_EQ(other_wrote, "written");
  EXPECT_EQ(read(root_ / "a.txt"), "from the laptop");
  EXPECT_EQ(inbox_count(), 0);
  EXPECT_EQ(e.state.cursor("test", "elsewhere").value(), 7);
}

// A file copied from here that fills a batch on its own goes into the next
// batch: the contents still being fetched keep their room in this one.
TEST_F(Apply, ALargeLocalCopyLeavesRoomForTheFetchesUnderWay) {
  Engine e = start();
  const std::string big(Writeout::kBatch.bytes, 'b');
  record_local(e, "big.bin", big, vv({{kHere, 1}}));
  const auto stored = other_writes({{"note.txt", "a note", vv({{kThere, 1}})},
                                    {"later.txt", "after the note", vv({{kThere, 2}})}});
  e.poll_now();
  // Given later.txt's chunks, the copy comes after both downloads in the
  // pass; its content is copied from big.bin and never read from the vault.
  FileVersion copy = stored.at(1);
  copy.path = "big-copy.bin";
  copy.size = big.size();
  copy.hash = util::to_hex(util::blake3::hash(util::as_bytes(big)));
  copy.vv = vv({{kThere, 3}});
  queue(copy);
  activities_.take();
  e.apply_inbox();

  EXPECT_TRUE(activities_.matching("error").empty());
  EXPECT_EQ(inbox_count(), 0);
  EXPECT_EQ(read(root_ / "note.txt"), "a note");
  EXPECT_EQ(read(root_ / "later.txt"), "after the note");
  // The copy's content was checked against its hash as it was written.
  EXPECT_EQ(fs::file_size(root_ / "big-copy.bin"), big.size());
  EXPECT_TRUE(e.state.get("big-copy.bin").value());
}

// Whether a device's journal in the vault holds a version of the path.
bool stored(const std::vector<store::JournalSegment>& journal, std::string_view path) {
  for (const auto& segment : journal)
    for (const FileVersion& f : segment.files)
      if (f.path == path) return true;
  return false;
}

// A received version may rely on a chunk that only an index segment the
// engine has not read yet names. Here that is the engine's own latest pack,
// stored before its writer said so, met again through another computer that
// shares the content: it is looked up, never reported as damage.
TEST_F(Apply, AChunkInAnIndexNotYetReadIsFoundThere) {
  Engine a = start();
  testing::Activities activities_b;
  Engine b = start_other(activities_b);
  const fs::path root_b = other_root_of(kThere);

  // B stores a file, and its copy changes before it is captured again: only
  // the vault has that content now.
  fernhold::testing::write_file(root_b / "f.txt", "shared content");
  b.scan(root_b, false);
  b.capture_due();
  ASSERT_TRUE(b.writer->commit());
  ASSERT_TRUE(testing::eventually([&] { return stored(journal_of(kThere), "f.txt"); }));
  fernhold::testing::write_file(root_b / "f.txt", "changed since, longer");

  // A receives it and stores a copy under another name; the copy's chunk
  // stays in B's pack, which no index segment of A names.
  receive(a);
  ASSERT_EQ(read(root_ / "f.txt"), "shared content");
  write("g.txt", "shared content");
  a.scan(root_, false);
  a.capture_due();
  ASSERT_TRUE(a.writer->commit());
  ASSERT_TRUE(testing::eventually([&] { return stored(journal_of(kHere), "g.txt"); }));

  b.poll_now();
  b.apply_inbox();
  EXPECT_EQ(read(root_b / "g.txt"), "shared content");
  EXPECT_EQ(activities_b.matching("error"), std::vector<std::string>{});
  b.finish_uploads();
}

// While the vault's index cannot be read, such a version waits without a
// word of damage, and is written once the index can be read.
TEST_F(Apply, AChunkNotIndexedWaitsWhileTheIndexCannotBeRead) {
  Engine e = start();
  ASSERT_TRUE(repo_->register_device("cccccccccccccccc", "tablet"));
  // The content lies in a third device's pack; the other device's version
  // only refers to it, as a writer that already knows the chunk does.
  other_writes({{"first.txt", "shared content", vv({{"cccccccccccccccc", 1}})}}, {},
               "cccccccccccccccc");
  const ChunkId chunk = journal_of("cccccccccccccccc")[0].files[0].chunks[0];
  {
    auto quick = std::make_shared<util::RecordingSleeper>();
    store::Writer w =
        store::Writer::start(repo_, std::string(kThere), {chunk}, {clock_, quick}).value();
    store::writer::Meta m;
    m.path = "second.txt";
    m.size = 14;
    m.modified_ns = 1'000'000'000;
    m.hash = util::blake3::hash(util::as_bytes(std::string_view("shared content")));
    m.at_ms = clock_->now_ms();
    m.vv = vv({{kThere, 1}});
    ASSERT_TRUE(w.add_file(
        m, store::writer::Content::Buffer{util::as_bytes(std::string_view("shared content"))}));
    ASSERT_TRUE(w.commit());
    ASSERT_TRUE(w.finish(60s));
  }
  // The poll takes the other device's journal, then fails before the third
  // device's; so does every read of the index for a while.
  faults_->fail(Match{"list_after", "journal/cccccccccccccccc/*", 1, 0});
  faults_->fail(Match{"list_after", "index/cccccccccccccccc/*", 1, 0});
  e.poll_now();
  activities_.take();
  e.apply_inbox();
  EXPECT_FALSE(fs::exists(root_ / "second.txt"));
  EXPECT_EQ(activities_.matching("deferred"),
            std::vector<std::string>{"deferred [second.txt] its content isn't indexed yet"});
  for (const std::string& a : activities_.matching("error"))
    EXPECT_EQ(a.find("damaged"), std::string::npos) << a;

  faults_->clear();
  clock_->advance(1s);
  activities_.take();
  e.apply_inbox();
  EXPECT_EQ(read(root_ / "second.txt"), "shared content");
  EXPECT_EQ(activities_.matching("error"), std::vector<std::string>{});
}

TEST_F(Apply, RetriesBackOffToAMinute) {
  Engine e = start();
  other_writes({{"a.txt", "alpha", vv({{kThere, 1}})}});
  e.poll_now();
  faults_->fail(Match{"get", "*", 1, 0});
  faults_->fail(Match{"get_range", "*", 1, 0});
  std::vector<int64_t> waits;
  for (int i = 0; i < 8; ++i) {
    e.apply_inbox();
    const int64_t due = raw().number("SELECT not_before_ms FROM inbox");
    waits.push_back(due - clock_->now_ms());
    clock_->set(due);
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}));
}

class GitHolds : public Apply {
 protected:
  void git(const std::string& args) {
    ASSERT_EQ(std::system(fmt::format("cd '{}' && git -c user.name=t -c user.email=t@t {} "
                                      ">/dev/null 2>&1",
                                      (root_ / "proj").string(), args)
                              .c_str()),
              0)
        << args;
  }
  void SetUp() override {
    fs::create_directories(root_ / "proj");
    git("init -q -b main");
    write("proj/README", "r");
    git("add README");
    git("commit -q -m one");
  }
  FileVersion tagged(std::optional<std::string> branch) {
    FileVersion v = deletion("proj/x.txt", vv({{kThere, 1}}));
    v.git =
        GitTag{"proj", std::move(branch), "1111111111111111111111111111111111111111", std::nullopt};
    return v;
  }
};

TEST_F(GitHolds, AnotherBranchHoldsTheVersionReportedOnce) {
  Engine e = start();
  e.project_roots.insert("proj");
  queue(tagged("feature"));
  for (int i = 0; i < 3; ++i) {
    e.inbox_due = 0;
    e.apply_inbox();
    EXPECT_EQ(raw().number("SELECT not_before_ms FROM inbox") - clock_->now_ms(), 60'000);
    clock_->advance(60s);
  }
  EXPECT_EQ(activities_.matching("held"),
            (std::vector<std::string>{"held [proj] main is checked out here, feature on laptop"}));
  EXPECT_EQ(raw().rows("SELECT held FROM inbox")[0][0],
            "main is checked out here, feature on laptop");

  // Once the branches agree, the version is applied.
  git("checkout -q -b feature");
  e.inbox_due = 0;
  e.apply_inbox();
  EXPECT_EQ(inbox_count(), 0);
}

TEST_F(GitHolds, BusyGitWaitsThreeSeconds) {
  Engine e = start();
  e.project_roots.insert("proj");
  write("proj/.git/MERGE_HEAD", "x");
  queue(tagged("main"));
  e.apply_inbox();
  EXPECT_EQ(raw().number("SELECT not_before_ms FROM inbox") - clock_->now_ms(), 3000);
  EXPECT_EQ(activities_.matching("held"),
            (std::vector<std::string>{"held [proj] a merge is in progress"}));
  // Without a branch on either side only the heads are compared.
  fs::remove(root_ / "proj/.git/MERGE_HEAD");
  git("checkout -q --detach");
  clock_->advance(3s);
  e.apply_inbox();
  auto held = activities_.matching("held");
  ASSERT_EQ(held.size(), 2u);
  EXPECT_TRUE(held[1].starts_with("held [proj] a detached HEAD (")) << held[1];
  EXPECT_TRUE(held[1].ends_with(") is checked out here, main on laptop")) << held[1];
  EXPECT_EQ(held[1].size(), std::string("held [proj] a detached HEAD (0123456789) is checked out "
                                        "here, main on laptop")
                                .size());
}

}  // namespace
}  // namespace fernhold::engine
