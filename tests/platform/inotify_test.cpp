#include "platform/inotify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>

#include "platform/fake_watch.h"
#include "testing/temp_dir.h"

namespace fernhold::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = Change::Kind;

// Longest wait for an event that should come; never waited out when the
// watcher works.
constexpr auto kPatience = 20s;

class Inotify : public ::testing::Test {
 protected:
  Inotify() { fs::create_directories(root_); }

  void start(InotifyOptions options = {}) {
    auto [tx, rx] = util::channel<Change>();
    rx_.emplace(std::move(rx));
    auto w = InotifyWatcher::start(root_, std::move(tx), options);
    ASSERT_TRUE(w) << w.error().to_string();
    watcher_ = std::move(*w);
  }

  // Receives until `done` holds for what came so far; false when it does not
  // within the patience.
  bool until(const std::function<bool(const std::vector<Change>&)>& done) {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (!done(seen_)) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      auto c = rx_->receive_for(50ms);
      if (c) {
        seen_.push_back(std::move(*c));
      } else if (c.error() == util::Empty::closed) {
        closed_ = true;
        return done(seen_);
      }
    }
    return true;
  }
  bool saw(Kind kind, const fs::path& p) {
    return until([&](const auto& s) { return std::ranges::count(s, Change{kind, p}) > 0; });
  }
  // Whether `a` came and later `b`, with nothing between them.
  bool saw_pair(const Change& a, const Change& b) {
    return until([&](const std::vector<Change>& s) {
      for (size_t i = 0; i + 1 < s.size(); ++i)
        if (s[i] == a && s[i + 1] == b) return true;
      return false;
    });
  }
  // Drains what has come and waits for `marker` to appear: everything before
  // it is what the actions before the marker caused.
  std::vector<Change> through_marker(const std::string& marker) {
    seen_.clear();
    fernhold::testing::write_file(root_ / marker, "");
    EXPECT_TRUE(saw(Kind::Appeared, root_ / marker));
    auto at = std::ranges::find(seen_, Change::appeared(root_ / marker));
    return std::vector<Change>(seen_.begin(), at);
  }

  fernhold::testing::TempDir dir_;
  fs::path root_ = dir_ / "folder";
  std::optional<ChangeReceiver> rx_;
  std::unique_ptr<InotifyWatcher> watcher_;
  std::vector<Change> seen_;
  bool closed_ = false;
};

TEST_F(Inotify, CreateModifyRenameDelete) {
  fs::create_directories(root_ / "sub");
  start();
  EXPECT_EQ(watcher_->watch_count(), 2u);

  fernhold::testing::write_file(root_ / "sub/a.txt", "one");
  EXPECT_TRUE(saw(Kind::Appeared, root_ / "sub/a.txt"));
  {
    std::ofstream out(root_ / "sub/a.txt", std::ios::app);
    out << "two";
  }
  EXPECT_TRUE(saw(Kind::Modified, root_ / "sub/a.txt"));
  fs::rename(root_ / "sub/a.txt", root_ / "b.txt");
  EXPECT_TRUE(saw_pair(Change::gone(root_ / "sub/a.txt"), Change::appeared(root_ / "b.txt")));
  fs::remove(root_ / "b.txt");
  EXPECT_TRUE(saw(Kind::Gone, root_ / "b.txt"));
  fs::permissions(root_ / "sub", fs::perms::owner_all | fs::perms::group_read);
  EXPECT_TRUE(saw(Kind::Modified, root_ / "sub"));
}

TEST_F(Inotify, AnUnnamedFileIsReportedOnlyOnceItHasAName) {
  start();
  {
    Fd tmp(::open(root_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
    if (!tmp) GTEST_SKIP() << "no unnamed files on this file system";
    ASSERT_EQ(::write(tmp.get(), "abc", 3), 3);
    ASSERT_EQ(::futimens(tmp.get(), nullptr), 0);
    ASSERT_EQ(::linkat(tmp.get(), "", AT_FDCWD, (root_ / "a.txt").c_str(), AT_EMPTY_PATH), 0)
        << std::strerror(errno);
  }
  // A file of ours may have the form of the kernel's name for one.
  fernhold::testing::write_file(root_ / "#42", "one");
  {
    std::ofstream out(root_ / "#42", std::ios::app);
    out << "two";
  }
  const std::vector<Change> seen = through_marker("marker");
  EXPECT_GT(std::ranges::count(seen, Change::appeared(root_ / "a.txt")), 0);
  EXPECT_GT(std::ranges::count(seen, Change::modified(root_ / "#42")), 0);
  for (const Change& c : seen) {
    const std::string name = c.path.filename().string();
    EXPECT_TRUE(name == "a.txt" || name == "#42") << c.path;
  }
}

TEST_F(Inotify, ACaseOnlyRenameIsGoneThenAppeared) {
  fernhold::testing::write_file(root_ / "A.txt", "x");
  start();
  fs::rename(root_ / "A.txt", root_ / "a.txt");
  EXPECT_TRUE(saw_pair(Change::gone(root_ / "A.txt"), Change::appeared(root_ / "a.txt")));
}

TEST_F(Inotify, ADirectoryMovedInIsWatchedBeforeItAppears) {
  start();
  fernhold::testing::write_file(dir_ / "outside/one.txt", "1");
  fernhold::testing::write_file(dir_ / "outside/deep/two.txt", "2");
  fs::rename(dir_ / "outside", root_ / "moved");
  EXPECT_TRUE(saw(Kind::Appeared, root_ / "moved"));
  // Its files were there before: nothing is said of them.
  EXPECT_EQ(std::ranges::count_if(seen_, [](const Change& c) { return c.kind == Kind::Appeared; }),
            1);
  EXPECT_EQ(watcher_->watch_count(), 3u);
  // What is made inside afterwards is seen.
  fernhold::testing::write_file(root_ / "moved/deep/three.txt", "3");
  EXPECT_TRUE(saw(Kind::Appeared, root_ / "moved/deep/three.txt"));

  // Moved out again, its watches go, and changes there are not reported.
  fs::rename(root_ / "moved", dir_ / "away");
  EXPECT_TRUE(saw(Kind::Gone, root_ / "moved"));
  fernhold::testing::write_file(dir_ / "away/deep/four.txt", "4");
  auto before = through_marker("marker");
  EXPECT_TRUE(before.empty()) << before.size();
  EXPECT_EQ(watcher_->watch_count(), 1u);
}

TEST_F(Inotify, ADirectoryMovedInsideTheTreeReportsUnderItsNewPath) {
  fs::create_directories(root_ / "a/b");
  start();
  fs::rename(root_ / "a", root_ / "z");
  EXPECT_TRUE(saw_pair(Change::gone(root_ / "a"), Change::appeared(root_ / "z")));
  fernhold::testing::write_file(root_ / "z/b/new.txt", "n");
  EXPECT_TRUE(saw(Kind::Appeared, root_ / "z/b/new.txt"));
  EXPECT_EQ(watcher_->watch_count(), 3u);
}

TEST_F(Inotify, ANewDirectoryIsWatchedAtOnce) {
  start();
  fs::create_directories(root_ / "n1/n2/n3");
  fernhold::testing::write_file(root_ / "n1/n2/n3/f.txt", "x");
  EXPECT_TRUE(saw(Kind::Appeared, root_ / "n1"));
  // Whichever came first, the watch of n1 or the directories inside it,
  // every level ends up watched. The deeper levels may be watched after n1
  // was reported, and a file made in a directory before its watch is left
  // to the receiver's look at it, so the file waits for all four.
  EXPECT_TRUE(until([&](const auto&) { return watcher_->watch_count() == 4u; }));
  fernhold::testing::write_file(root_ / "n1/n2/n3/g.txt", "y");
  EXPECT_TRUE(saw(Kind::Appeared, root_ / "n1/n2/n3/g.txt"));
  EXPECT_EQ(watcher_->watch_count(), 4u);
}

TEST_F(Inotify, ReadingAndOpeningSayNothing) {
  fernhold::testing::write_file(root_ / "r.txt", "content");
  start();
  EXPECT_EQ(fernhold::testing::read_file(root_ / "r.txt"), "content");
  { std::ifstream in(root_ / "r.txt"); }
  (void)fs::directory_iterator(root_);
  EXPECT_TRUE(through_marker("marker").empty());
}

TEST_F(Inotify, RemovingTheFolderClosesTheChannel) {
  fernhold::testing::write_file(root_ / "x/y.txt", "1");
  start();
  fs::remove_all(root_);
  EXPECT_TRUE(until([&](const auto&) { return closed_; }));
  EXPECT_TRUE(closed_);
}

TEST_F(Inotify, MovingTheFolderAwayClosesTheChannel) {
  start();
  fs::rename(root_, dir_ / "elsewhere");
  EXPECT_TRUE(until([&](const auto&) { return closed_; }));
}

TEST_F(Inotify, ChangesAreSpelledUnderTheFolderAsGiven) {
  fs::create_directories(root_ / "sub");
  fs::create_directory_symlink(root_, dir_ / "link");
  root_ = dir_ / "link";
  start();
  fernhold::testing::write_file(dir_ / "folder/sub/a.txt", "x");
  EXPECT_TRUE(saw(Kind::Appeared, dir_ / "link/sub/a.txt"));
}

TEST_F(Inotify, DirectoriesBeyondTheLimitAreListedAsUnwatched) {
  for (const char* d : {"a/a1", "b/b1", "c"})
    fs::create_directories(root_ / d);
  start(InotifyOptions{3});
  EXPECT_EQ(watcher_->watch_count(), 3u);
  auto gaps = watcher_->unwatched();
  EXPECT_EQ(gaps.size(), 2u);  // the root and two more are watched; the rest is not entered
  for (const auto& g : gaps)
    EXPECT_TRUE(fs::is_directory(g)) << g;
  // A directory made later that gets no watch joins them, and is still
  // reported.
  fs::create_directories(root_ / "d");
  EXPECT_TRUE(saw(Kind::Appeared, root_ / "d"));
  EXPECT_EQ(watcher_->unwatched().size(), 3u);
}

TEST_F(Inotify, ADirectoryWithoutAWatchIsListedUnderItsNewPathOnceMoved) {
  fs::create_directories(root_ / "a/deep");
  start(InotifyOptions{2});
  ASSERT_EQ(watcher_->unwatched(), std::vector<fs::path>{root_ / "a/deep"});
  fs::rename(root_ / "a", root_ / "z");
  EXPECT_TRUE(saw_pair(Change::gone(root_ / "a"), Change::appeared(root_ / "z")));
  EXPECT_TRUE(std::ranges::count(watcher_->unwatched(), root_ / "z/deep") == 1);
  EXPECT_EQ(watcher_->watch_count(), 2u);
}

TEST_F(Inotify, AFolderThatGetsNoWatchFailsToStart) {
  auto [tx, rx] = util::channel<Change>();
  auto w = InotifyWatcher::start(root_, std::move(tx), InotifyOptions{0});
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().to_string().find("fs.inotify.max_user_watches"), std::string::npos)
      << w.error().to_string();
  // The channel's sender went with the failed start.
  EXPECT_EQ(rx.receive_for(0ms), std::unexpected(util::Empty::closed));
}

// What every watcher does, the Linux one and the one tests drive.
class WatcherConformance : public ::testing::TestWithParam<std::string> {
 protected:
  StartWatch starter() {
    if (GetParam() == "fake") return fake_.starter();
    return start_watching;
  }
  FakeWatch fake_;
  fernhold::testing::TempDir dir_;
};

TEST_P(WatcherConformance, StartsOnlyOnADirectory) {
  fernhold::testing::write_file(dir_ / "file", "x");
  for (const fs::path& p : {dir_ / "file", dir_ / "missing"}) {
    auto [tx, rx] = util::channel<Change>();
    EXPECT_FALSE(starter()(p, std::move(tx))) << p;
  }
}

TEST_P(WatcherConformance, DestroyingTheWatcherClosesTheChannel) {
  auto [tx, rx] = util::channel<Change>();
  auto w = starter()(dir_.path(), std::move(tx));
  ASSERT_TRUE(w);
  EXPECT_EQ(rx.receive_for(0ms), std::unexpected(util::Empty::timed_out));
  EXPECT_TRUE((*w)->unwatched().empty());
  w->reset();
  EXPECT_EQ(rx.receive_for(kPatience), std::unexpected(util::Empty::closed));
}

INSTANTIATE_TEST_SUITE_P(Each, WatcherConformance, ::testing::Values("inotify", "fake"));

}  // namespace
}  // namespace fernhold::platform
