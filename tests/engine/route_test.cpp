/*
 * Checks which paths an engine hands to its settler, from single change reports and from scans
 * compared with the rows in its database. A test lays out files under a temporary root, stores
 * rows for some of them, feeds a report or a scan straight into the engine and reads the settler
 * back. The helpers share one engine and a clock that the tests move by hand. Reading the settler
 * takes the paths out of it, so a second look shows what was added since the first.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <set>

#include "engine/engine.h"
#include "engine/engine_testing.h"
#include "engine/paths.h"
#include "platform/files.h"
#include "store/vault_fixture.h"
#include "store/writer.h"

namespace fernhold::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EngineTest;

class Route : public EngineTest {
 protected:
  // Opens the engine on first use, so a test can put one of its own into engine_ beforehand and
  // the helpers then work on that one.
  Engine& engine() {
    if (!engine_) engine_.emplace(open());
    return *engine_;
  }
  // Records the file as it is on disk now.
  void record(const std::string& rel) {
    // Goes through the engine's own classifier, so recording an excluded file fails the test. A
    // failed ASSERT leaves this helper, not the calling test.
    auto cls = engine().classifier.classify(root_ / rel);
    ASSERT_TRUE(cls);
    auto* f = std::get_if<devfilter::Class::File>(&cls->value);
    ASSERT_TRUE(f) << rel;
    // The row holds exactly the size and nanosecond time that in_sync compares, at version
    // {"local": 1} and not yet confirmed as uploaded.
    ASSERT_TRUE(engine().state.put(rel, f->size, to_ns(f->mtime.sec, f->mtime.nsec), Hash{},
                                   Origin{{{"local", 1}}, "local", 1, std::nullopt}));
  }
  void write_recorded(const std::string& rel, std::string_view content = "x") {
    write(rel, content);
    record(rel);
  }
  // Moves a file's modification time, keeping its content.
  void touch(const std::string& rel, int64_t sec) {
    // Sets access and modification time alike. The tests pass 1'000'000, a moment in January 1970,
    // so the result cannot equal the time of a file just written.
    struct timeval times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimes((root_ / rel).c_str(), times), 0);
  }
  // What the settler holds: the paths due once everything settled, sorted.
  std::vector<std::string> pending() {
    std::vector<std::string> out;
    // Polls as if an hour had passed but leaves the clock alone, so later steps of a test still
    // run at the same instant.
    for (const Due& d : engine().settler.poll(engine().now() + 1h, 100000).due)
      out.push_back(d.path);
    return out;
  }
  // The paths due now, without waiting for anything to settle.
  std::vector<std::string> due_now() {
    std::vector<std::string> out;
    for (const Due& d : engine().settler.poll(engine().now(), 100000).due)
      out.push_back(d.path);
    return out;
  }
  // Gives the expected roots the set type of the engine's own fields, transparent comparator
  // included; a plain std::set<std::string> would not compare with them.
  std::set<std::string, std::less<>> roots(std::initializer_list<std::string> r) { return r; }
  void route(Change c) { engine().on_change(std::move(c)); }

  std::optional<Engine> engine_;
};

// One file per outcome: a row that matches, a row with another time, a row whose file is gone, and
// a file without a row.
TEST_F(Route, AScanHandsOverWhatDiffersFromTheDatabase) {
  write_recorded("same.txt");
  write_recorded("dir/touched.txt");
  write_recorded("gone.txt");
  fs::remove(root_ / "gone.txt");
  touch("dir/touched.txt", 1'000'000);
  write("dir/new.txt", "n");

  // With false as the second argument the differences are due at once; with true they have to
  // settle first, like changes the watcher reported.
  engine().scan(root_, false);
  // Found paths are due at once.
  EXPECT_EQ(due_now(), (std::vector<std::string>{"dir/new.txt", "dir/touched.txt", "gone.txt"}));
  // The two threes count different things: found are same, touched and new; to check are touched,
  // new and gone. The duration is zero because the clock stands still during the scan.
  EXPECT_EQ(activities_.take(),
            std::vector<std::string>{"scanned [(root)] 3 files, 3 to check, 0.0ns"});
}

TEST_F(Route, TheFirstScanHandsOverEveryFileFound) {
  write("a.txt", "a");
  write("src/b.c", "b");
  write("src/.gitignore", "*.o\n");
  write("src/b.o", "ignored");
  // src/.gitignore keeps b.o out but is itself a file to sync, so three of the four files are
  // handed over.
  engine().scan(root_, false);
  Poll p = engine().settler.poll(engine().now(), 100);
  ASSERT_EQ(p.due.size(), 3u);
  EXPECT_EQ(p.due[0].path, "a.txt");
  EXPECT_EQ(p.due[1].path, "src/.gitignore");
  EXPECT_EQ(p.due[2].path, "src/b.c");
  // Found paths carry no instant of a watched change: capture makes them
  // wait for no new-file period.
  EXPECT_FALSE(p.due[0].seen);
}

TEST_F(Route, ARescanHandsOverWatchedChangesThatSettle) {
  write_recorded("sub/a.txt");
  write("sub/b.txt", "b");
  engine().scan(root_ / "sub", true);
  EXPECT_TRUE(due_now().empty());
  Poll p = engine().settler.poll(engine().now() + 2s, 100);
  ASSERT_EQ(p.due.size(), 1u);
  EXPECT_EQ(p.due[0].path, "sub/b.txt");
  // No project root is known here, so the first folder of the path serves as the project.
  EXPECT_EQ(p.due[0].project, "sub");
  EXPECT_EQ(p.due[0].seen, engine().now());
  EXPECT_EQ(activities_.take(),
            std::vector<std::string>{"scanned [sub] 2 files, 1 to check, 0.0ns"});
}

TEST_F(Route, AScanOfSomethingElseThanAnIncludedDirectoryDoesNothing) {
  write("file.txt", "x");
  write(".gitignore", "build/\n");
  write("build/out.txt", "o");
  // In turn: a file, an excluded directory, a path that does not exist and one outside the synced
  // folder. None of them may even produce a "scanned" report.
  for (const fs::path& p : {root_ / "file.txt", root_ / "build", root_ / "missing", dir_ / "x"})
    engine().scan(p, false);
  EXPECT_TRUE(activities_.take().empty());
  EXPECT_EQ(engine().settler.pending_count(), 0u);
}

TEST_F(Route, AScanRebuildsTheProjectRootsOfItsSubtree) {
  fs::create_directories(root_ / ".git");
  fs::create_directories(root_ / "proj/.git");
  fs::create_directories(root_ / "lib/vendor/.git");
  engine().scan(root_, false);
  EXPECT_EQ(engine().project_roots, roots({"", "lib/vendor", "proj"}));

  fs::remove_all(root_ / "proj/.git");
  // A new classifier starts without answers cached while proj/.git still existed.
  engine().classifier = devfilter::Classifier(root_);
  engine().scan(root_ / "proj", true);
  // Scanning proj replaces the roots at or below proj and no others, so the folder's own root ""
  // and lib/vendor stay.
  EXPECT_EQ(engine().project_roots, roots({"", "lib/vendor"}));
}

TEST_F(Route, RescansSkipDirectoriesInsideOneScannedInTheSamePass) {
  for (const char* d : {"a/b", "c", "ab"})
    fs::create_directories(root_ / d);
  // "a/b" lies inside "a" and is covered by its scan. "ab" merely begins with the same letter and
  // must still be scanned, so the test for "inside" has to respect the path separator.
  engine().rescans = {root_ / "a", root_ / "a/b", root_ / "c", root_ / "ab"};
  engine().run_rescans();
  EXPECT_TRUE(engine().rescans.empty());
  EXPECT_EQ(activities_.take(), (std::vector<std::string>{
                                    "scanned [a] 0 files, 0 to check, 0.0ns",
                                    "scanned [ab] 0 files, 0 to check, 0.0ns",
                                    "scanned [c] 0 files, 0 to check, 0.0ns",
                                }));
}

TEST_F(Route, ProjectOf) {
  struct Case {
    std::set<std::string, std::less<>> roots;
    std::string path;
    std::string project;
  };
  // The deepest root above the path wins: "a/b/c.txt" belongs to "a/b", while "a/bc/d.txt" falls
  // back to "a". Where no root contains the path, its first folder is the project, and a top-level
  // file gets "". A root "" contains everything, which is why "lib/z.c" gives "" with it and "lib"
  // without.
  const std::vector<Case> cases = {
      {{"", "lib/vendor"}, "lib/vendor/x/y.c", "lib/vendor"},
      {{"", "lib/vendor"}, "lib/z.c", ""},
      {{"", "lib/vendor"}, "top.txt", ""},
      {{"", "lib/vendor"}, "lib/vendor", ""},  // a root is not its own project
      {{}, "lib/z.c", "lib"},
      {{}, "lib/deep/z.c", "lib"},
      {{}, "top.txt", ""},
      {{"a", "a/b"}, "a/b/c.txt", "a/b"},
      {{"a", "a/b"}, "a/bc/d.txt", "a"},
      {{"a"}, "b/c.txt", "b"},
  };
  for (const auto& c : cases) {
    engine().project_roots = c.roots;
    EXPECT_EQ(engine().project_of(c.path), c.project) << c.path;
  }
}

TEST_F(Route, FilesAreRoutedByWhatTheyAreNowNotByTheirEvent) {
  write_recorded("same.txt");
  write_recorded("old.txt");
  touch("old.txt", 1'000'000);
  write("new.txt", "n");
  for (auto kind : {Change::Kind::Appeared, Change::Kind::Modified, Change::Kind::Gone}) {
    // The file is still there and matches its row, so even a report that it is gone adds nothing.
    route({kind, root_ / "same.txt"});
    route({kind, root_ / "old.txt"});
    route({kind, root_ / "new.txt"});
  }
  // Outside the folder: ignored.
  route(Change::modified(dir_ / "elsewhere.txt"));
  // Each of the two was reported three times but is held once.
  EXPECT_EQ(pending(), (std::vector<std::string>{"new.txt", "old.txt"}));
}

TEST_F(Route, AFileAsTheApplyStepWroteItIsNotRoutedAgain) {
  write("old.txt", "abc");
  write("edited.txt", "abc");
  write("fresh.txt", "abc");
  auto remember = [&](const std::string& rel) {
    auto st = platform::status(root_ / rel).value();
    engine().remember_written(rel, st.size, st.modified.ns());
  };
  remember("old.txt");
  remember("edited.txt");
  clock_->advance(3s);
  remember("fresh.txt");
  clock_->advance(3s);
  remember("fresh.txt");
  // Edited since: same size, another time.
  touch("edited.txt", 1'000'000);
  // "old.txt" was written two turns ago and is forgotten: its stored row,
  // which differs, decides.
  ASSERT_TRUE(engine().state.put("old.txt", 3, 0, Hash{},
                                 Origin{{{"local", 1}}, "local", 1, std::nullopt}));
  for (const char* rel : {"old.txt", "edited.txt", "fresh.txt"})
    route(Change::modified(root_ / rel));
  // fresh.txt has no row, so by the database alone it would be due; the remembered size and time
  // are what keep it out.
  EXPECT_EQ(pending(), (std::vector<std::string>{"edited.txt", "old.txt"}));
}

TEST_F(Route, AFileChangedSinceTheApplyStepWroteItIsRoutedAlsoOncePutBackAsItWas) {
  write_recorded("restored.txt", "abc");
  write_recorded("quiet.txt", "abc");
  for (const char* rel : {"restored.txt", "quiet.txt"}) {
    auto st = platform::status(root_ / rel).value();
    engine().remember_written(rel, st.size, st.modified.ns());
  }
  // Deleted here, and put back from the trash with its size and time once
  // the deletion was captured.
  fs::rename(root_ / "restored.txt", dir_ / "restored.txt");
  // Finding the file absent also ends the memory of what was written there, which the second half
  // of the test relies on.
  route(Change::gone(root_ / "restored.txt"));
  EXPECT_EQ(pending(), std::vector<std::string>{"restored.txt"});
  engine().forget("restored.txt");
  // A rename keeps size and modification time, so the file returns exactly as it was remembered.
  // If that memory still counted, the return would go unnoticed.
  fs::rename(dir_ / "restored.txt", root_ / "restored.txt");
  route(Change::appeared(root_ / "restored.txt"));
  // As written, but an hour ago in a folder that received nothing since:
  // its stored row, which differs, decides.
  clock_->advance(1h);
  engine().forget("quiet.txt");
  route(Change::modified(root_ / "quiet.txt"));
  EXPECT_EQ(pending(), (std::vector<std::string>{"quiet.txt", "restored.txt"}));
}

TEST_F(Route, AFileSavedWhileABurstOfChangesIsTakenIsLookedAtAgain) {
  auto [sender, changes] = util::channel<Change>();
  bool saved = false;
  // The twentieth file of the burst makes its project hot: the user saves
  // F then, and its report joins the burst.
  auto opened = Engine::open(config(), [&](const Activity& a) {
    // Runs inside the engine while it is still taking the burst, so the new report lands in the
    // channel being drained. The flag keeps the save to a single time.
    if (a.log_entry().kind != "hot" || saved) return;
    saved = true;
    write("F.txt", "saved while the burst was taken");
    sender.send(Change::modified(root_ / "F.txt"));
  });
  ASSERT_TRUE(opened);
  // Has to come before the first call of engine(), which would otherwise open another engine that
  // does not report to this callback.
  engine_.emplace(std::move(*opened));
  write_recorded("F.txt", "old");
  // F's first report finds it as recorded.
  sender.send(Change::modified(root_ / "F.txt"));
  for (int i = 0; i < 20; ++i) {
    const std::string rel = fmt::format("build/{:02}.o", i);
    write(rel, "o");
    sender.send(Change::appeared(root_ / rel));
  }
  // take_burst gets the first change and draws further ones from the channel itself; the loop
  // picks up whatever a burst left behind.
  while (auto next = changes.try_receive())
    take_burst(engine(), std::move(*next), changes);
  ASSERT_TRUE(saved);
  const std::vector<std::string> due = pending();
  // Twenty object files and F.txt. F's first report found it in sync, and that answer must not
  // stand for the second report in the same burst. The new text is longer than "old", so the size
  // alone shows the edit.
  EXPECT_EQ(due.size(), 21u);
  EXPECT_EQ(due.front(), "F.txt");
}

TEST_F(Route, FilesDifferingOnlyInCaseAreTwoFiles) {
  write_recorded("include/xt_DSCP.h", "upper");
  write_recorded("include/xt_dscp.h", "lower");
  // Needs a file system that tells case apart. Both files are five bytes long, so a mix-up of
  // their rows could show only through the modification times.
  route(Change::modified(root_ / "include/xt_dscp.h"));
  route(Change::appeared(root_ / "include/xt_DSCP.h"));
  EXPECT_TRUE(pending().empty());
  touch("include/xt_DSCP.h", 1'000'000);
  route(Change::modified(root_ / "include/xt_DSCP.h"));
  route(Change::modified(root_ / "include/xt_dscp.h"));
  EXPECT_EQ(pending(), std::vector<std::string>{"include/xt_DSCP.h"});
}

TEST_F(Route, DirectoriesThatAppearAreRescannedAndThoseThatGoHandOverTheirFiles) {
  write_recorded("d/one.txt");
  write_recorded("d/sub/two.txt");
  write_recorded("other.txt");
  fs::create_directories(root_ / "fresh");
  route(Change::appeared(root_ / "fresh"));
  route(Change::modified(root_ / "d"));  // a directory's own change says nothing
  EXPECT_EQ(engine().rescans, (std::set<fs::path>{root_ / "fresh"}));

  fs::remove_all(root_ / "d");
  // The directory can no longer be listed, so the stored rows below "d/" tell which files went
  // with it; other.txt is not among them.
  route(Change::gone(root_ / "d"));
  EXPECT_EQ(pending(), (std::vector<std::string>{"d/one.txt", "d/sub/two.txt"}));
}

TEST_F(Route, RuleFilesQueueTheirDirectory) {
  write_recorded("src/keep.txt");
  write_recorded("src/drop.log");
  write("src/.fernholdignore", "*.log\n");
  route(Change::appeared(root_ / "src/.fernholdignore"));
  EXPECT_EQ(engine().rescans, (std::set<fs::path>{root_ / "src"}));
  // The rule file itself is routed like any other file.
  EXPECT_EQ(pending(), std::vector<std::string>{"src/.fernholdignore"});

  // The rescan no longer meets the excluded file: it is handed over as
  // vanished.
  engine().run_rescans();
  // The rule file appears again because the look before took it out and the rescan finds it still
  // without a row.
  EXPECT_EQ(pending(), (std::vector<std::string>{"src/.fernholdignore", "src/drop.log"}));
}

TEST_F(Route, AnEntryExcludedInItsOwnRightHandsOverWhatWasStoredThere) {
  write_recorded("node/a.js");
  write_recorded("node/cache/b.bin");
  write(".fernholdignore", "node/cache/\n");
  // The rule was written without being reported, so the filter that classified the node files
  // before is replaced by hand.
  engine().classifier = devfilter::Classifier(root_);
  route(Change::modified(root_ / "node/cache"));
  EXPECT_EQ(pending(), std::vector<std::string>{"node/cache/b.bin"});
  // Inside the excluded directory nothing is ours.
  route(Change::modified(root_ / "node/cache/b.bin"));
  // The row of b.bin is still stored, yet a report from inside the excluded directory does not
  // hand it over a second time.
  EXPECT_TRUE(pending().empty());
}

TEST_F(Route, GitEntriesKeepTheProjectRootsAndMarkTouchedRepositories) {
  fs::create_directories(root_ / "proj/.git");
  route(Change::appeared(root_ / "proj/.git"));
  EXPECT_EQ(engine().project_roots, roots({"proj"}));
  EXPECT_TRUE(engine().rescans.contains(root_ / "proj"));

  // A change inside a known root's git database marks it, and nothing else.
  write("proj/.git/HEAD", "ref: refs/heads/main\n");
  write("other/.git/HEAD", "ref: refs/heads/main\n");
  engine().rescans.clear();
  route(Change::modified(root_ / "proj/.git/HEAD"));
  // "other" has a git database on disk, but its appearance was never reported or scanned, so it is
  // no known root and is not marked.
  route(Change::modified(root_ / "other/.git/HEAD"));
  EXPECT_EQ(engine().git_touched, roots({"proj"}));
  EXPECT_TRUE(pending().empty());

  // The folder root's own repository.
  fs::create_directories(root_ / ".git");
  route(Change::appeared(root_ / ".git"));
  write(".git/index", "i");
  route(Change::modified(root_ / ".git/index"));
  // "" stands for the synced folder itself; the earlier mark on "proj" remains.
  EXPECT_EQ(engine().git_touched, roots({"", "proj"}));

  fs::remove_all(root_ / "proj/.git");
  route(Change::gone(root_ / "proj/.git"));
  EXPECT_EQ(engine().project_roots, roots({""}));
}

TEST_F(Route, ARescanChangeStartsAFreshFilterAndQueuesTheRoot) {
  write("x/a.txt", "a");
  (void)engine().classifier.classify(root_ / "x/a.txt");
  // Makes sure there is something to drop, as the zero below would also hold for a filter that was
  // never used.
  ASSERT_GT(engine().classifier.cached(), 0u);
  route(Change::rescan());
  EXPECT_EQ(engine().classifier.cached(), 0u);
  EXPECT_EQ(engine().rescans, std::set<fs::path>{root_});
  engine().run_rescans();
  // Its differences are watched changes: they settle first.
  EXPECT_TRUE(due_now().empty());
  EXPECT_EQ(pending(), std::vector<std::string>{"x/a.txt"});
}

TEST_F(Route, ChangesCountTowardsHotProjectsAndWakePollingAfterIdleness) {
  engine().last_poll = engine().now();
  clock_->advance(119s);
  engine().changed("a", engine().now());
  EXPECT_TRUE(engine().last_poll);
  // Idleness counts from the last change, so this is 120 seconds, not 239. That is the point from
  // which polls slow down from 10 to 30 seconds; clearing last_poll makes the next pass poll at
  // once.
  clock_->advance(120s);
  engine().changed("b", engine().now());
  EXPECT_FALSE(engine().last_poll);
  EXPECT_EQ(engine().last_activity, engine().now());

  // Twenty changes at one instant make the project hot, and it is reported once. The changes to
  // "a" and "b" belong to another project.
  for (int i = 0; i < 20; ++i)
    engine().changed(fmt::format("web/{}", i), engine().now());
  EXPECT_EQ(activities_.take(),
            std::vector<std::string>{"hot [web] holding its files until it is quiet"});
}

TEST_F(Route, InSync) {
  write_recorded("a.txt", "abc");
  auto cls = engine().classifier.classify(root_ / "a.txt").value();
  auto f = std::get<devfilter::Class::File>(cls.value);
  const int64_t ns = to_ns(f.mtime.sec, f.mtime.nsec);
  EXPECT_TRUE(engine().in_sync("a.txt", 3, ns));
  EXPECT_FALSE(engine().in_sync("a.txt", 4, ns));
  EXPECT_FALSE(engine().in_sync("a.txt", 3, ns + 1));
  EXPECT_FALSE(engine().in_sync("b.txt", 3, ns));
  ASSERT_TRUE(engine().state.remove("a.txt", Origin{{{"local", 2}}, "local", 2, std::nullopt}));
  // A removed path matches nothing, not even a size and time of zero.
  EXPECT_FALSE(engine().in_sync("a.txt", 0, 0));

  // With a vault, a row not confirmed uploaded counts only while the writer
  // holds exactly its version.
  write_recorded("b.txt", "abc");
  store::testing::TestVault vault;
  // Until here the engine had no writer, and a matching row was enough.
  engine().writer.emplace(store::Writer::start(vault.repo, "0123456789abcdef").value());
  auto g = std::get<devfilter::Class::File>(engine().classifier.classify(root_ / "b.txt")->value);
  const int64_t b_ns = to_ns(g.mtime.sec, g.mtime.nsec);
  EXPECT_FALSE(engine().in_sync("b.txt", 3, b_ns));
  // The row is at version 1, so a writer busy with version 2 says nothing about it.
  engine().in_flight["b.txt"] = {{"local", 2}};
  EXPECT_FALSE(engine().in_sync("b.txt", 3, b_ns));
  engine().in_flight["b.txt"] = {{"local", 1}};
  EXPECT_TRUE(engine().in_sync("b.txt", 3, b_ns));
  engine().in_flight.clear();
  // Names the hash and version that record() stored. Once confirmed, the row counts again with
  // nothing in flight.
  ASSERT_TRUE(engine().state.mark_uploaded("b.txt", Hash{}, {{"local", 1}}));
  EXPECT_TRUE(engine().in_sync("b.txt", 3, b_ns));
}

TEST_F(Route, UnwatchedDirectoriesAreReportedOnceAndRescannedEveryHalfMinute) {
  fs::create_directories(root_ / "big/deep");
  auto w = watch_.starter()(root_, util::Sender<Change>());
  ASSERT_TRUE(w);
  engine().pass(**w);
  EXPECT_TRUE(activities_.matching("error").empty());

  watch_.set_unwatched({root_ / "big/deep"});
  engine().pass(**w);
  auto errors = activities_.matching("error [big/deep] the system's limit");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("fs.inotify.max_user_watches"), std::string::npos);
  EXPECT_NE(errors[0].find("sudo sysctl"), std::string::npos);

  // Clears the reports so far, so the checks below cover just the thirty passes that follow.
  activities_.take();
  for (int i = 0; i < 29; ++i) {
    clock_->advance(1s);
    engine().pass(**w);
  }
  EXPECT_TRUE(activities_.matching("scanned").empty());
  clock_->advance(1s);
  engine().pass(**w);
  EXPECT_EQ(activities_.matching("scanned"),
            std::vector<std::string>{"scanned [big/deep] 0 files, 0 to check, 0.0ns"});
  // The directory stayed unwatched through all thirty passes, and the error was not repeated.
  EXPECT_TRUE(activities_.matching("error").empty());
}

}  // namespace
}  // namespace fernhold::engine
