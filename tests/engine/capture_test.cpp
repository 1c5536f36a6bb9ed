/*
 * Drives the engine's capture pass over real files under a test root, with a clock that moves only
 * when a test advances it. A typical test writes files, queues their paths through found(),
 * watched() or a scan, runs pass(), and then checks the activity reports, the recorded rows, the
 * read counts and the writer's queue. Reads go through the fixture, which can replace the answer
 * for a path, count it or run a hook first. Tests that need uploads connect a vault, and some hold
 * its storage writes at a gate to see what a pass does while the writer is busy.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "engine/engine.h"
#include "engine/engine_testing.h"
#include "engine/git/testing.h"
#include "engine/paths.h"
#include "store/faulty_backend.h"
#include "store/vault_fixture.h"
#include "store/writer.h"
#include "util/blake3.h"

namespace fernhold::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EngineTest;
using testing::eventually;

// Serves as the writer's device, the engine's author and the vector key in queue_job(). Without a
// vault, versions are counted under "local" instead, as the last test shows.
constexpr std::string_view kDevice = "0123456789abcdef";

using ReadResult = util::Result<gentle::Outcome>;

// Holds every storage write of a vault until released.
class Gate {
 public:
  // Opens the gate so that no wait is left pending when the object goes away.
  ~Gate() { release(); }
  void wait() {
    // Counted before blocking, so a test can see that a write has arrived while it is still being
    // held.
    ++entered_;
    std::unique_lock lock(mu_);
    // Nothing sets the flag back to false, so after the first release every later wait returns at
    // once.
    cv_.wait(lock, [&] { return open_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Atomic, so a test can poll it without taking the mutex that the waiting thread uses.
  int entered() const { return entered_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::atomic<int> entered_{0};
};

class Capture : public EngineTest {
 protected:
  // Builds the engine on first use, so files and directories can be put in place before it opens.
  // The reader it installs captures the fixture, which must therefore outlive the engine.
  Engine& engine() {
    if (!engine_) {
      Config c = config();
      c.read_file = [this](const fs::path& p, gentle::Sink& sink) { return read(p, sink); };
      engine_.emplace(open(std::move(c)));
    }
    return *engine_;
  }

  // The reader every capture goes through: a chosen answer for a path, or
  // the careful reader.
  ReadResult read(const fs::path& p, gentle::Sink& sink) {
    const std::string rel = rel_of(root_, p);
    // Counted ahead of the hook and the chosen answer, so a read that is made to fail still
    // counts. Keys are paths relative to the root, the same spelling tests use for answers_.
    ++reads_[rel];
    // Runs before the answer is looked up; tests use it to spend clock time per read or to signal
    // that a capture has begun.
    if (on_read_) on_read_(rel);
    if (auto it = answers_.find(rel); it != answers_.end()) return it->second;
    return gentle::read(p, sink);
  }

  // Connects the engine to a vault with a writer of its own.
  void with_vault(store::RepoPtr repo = nullptr) {
    // A null repo means the fixture's ordinary, ungated vault.
    if (!repo) repo = vault_.repo;
    engine().writer.emplace(store::Writer::start(repo, std::string(kDevice)).value());
    engine().author = kDevice;
  }
  // A vault whose storage writes wait at `gate_`.
  store::RepoPtr gated_vault() {
    // The faulty layer sits between the recording backend and the vault's local storage, so a put
    // blocks before it reaches that storage. The callback uses gate_ on the writer's thread, so
    // the gate has to live until the writer has stopped.
    auto faults = std::make_shared<store::testing::FaultyBackend>(vault_.local);
    faults->before({.op = "put", .times = 0},
                   [this](const store::testing::Call&) { gate_.wait(); });
    return store::Repo::open_with_key(
               std::make_unique<store::testing::RecordingBackend>(faults, vault_.rec),
               store::MasterKey(store::testing::test_key(0x11)))
        .value();
  }
  // Queues a job of one small file in the writer.
  void queue_job(const std::string& name) {
    // Content and hash both come from the name, so jobs with different names hold different
    // content.
    store::writer::Meta meta{name, 1,
                             1,    util::blake3::hash(util::as_bytes(std::string_view(name))),
                             1,    {{std::string(kDevice), 1}},
                             {}};
    ASSERT_TRUE(engine().writer->add_file(
        meta, store::writer::Content::Buffer{util::as_bytes(std::string_view(name))}));
    // Committing after a single file makes each call one job, which is what lets tests fill the
    // queue by counting calls.
    ASSERT_TRUE(engine().writer->commit());
  }

  // A path found by looking (due at once, no new-file wait), or reported by
  // the watcher now.
  void found(const std::string& rel) {
    engine().settler.found(rel, engine().project_of(rel), engine().now());
  }
  void watched(const std::string& rel) { engine().changed(rel, engine().now()); }
  void pass() { engine().capture_due(); }
  void advance(util::Millis d) { clock_->advance(d); }
  // The activities of kinds other than "scanned", as "kind [path] detail".
  std::vector<std::string> reported() {
    // Taking the activities also empties the list, so each call returns only what happened since
    // the last one. Tests call it and discard the result to drop the reports of their setup.
    // Reports within a pass are expected in path order, not in the order the paths were queued.
    std::vector<std::string> out;
    for (auto& a : activities_.take())
      if (!a.starts_with("scanned ")) out.push_back(std::move(a));
    return out;
  }
  // Empty when the path was never recorded; a deleted file still has a row, with its deleted flag
  // set.
  std::optional<Record> row(const std::string& rel) { return engine().state.get(rel).value(); }
  // Reads engine_ directly and does not build it, so engine() must have been called earlier in the
  // test.
  size_t pending() const { return engine_->settler.pending_count(); }
  void touch(const std::string& rel, int64_t sec) {
    // Whole seconds only, for both access and modification time. A row's modified_ns is then the
    // seconds times 1,000,000,000.
    struct timeval times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimes((root_ / rel).c_str(), times), 0);
  }

  // The writer's thread must be let through before the writer stops.
  void TearDown() override {
    // Stopping the engine first would wait on a writer thread that is itself held at the gate.
    // Resetting the engine here, rather than leaving it to the destructor, also ends it before the
    // maps and the hook its reader uses, since those are declared after it and so destroyed
    // earlier.
    gate_.release();
    engine_.reset();
  }

  store::testing::TestVault vault_;
  Gate gate_;
  std::optional<Engine> engine_;
  std::map<std::string, ReadResult> answers_;
  std::map<std::string, int> reads_;
  std::function<void(const std::string&)> on_read_;
};

// The minute runs from the first sighting of a new file, so a file that keeps changing is still
// captured on time.
TEST_F(Capture, AWatchedNewFileWaitsAMinuteButFoundFilesAndOwnCopiesDoNot) {
  write("watched.txt", "w");
  write("found.txt", "ff");
  write("a (conflict 2024-01-01 120000Z).txt", "ccc");
  const Instant first = engine().now();
  watched("watched.txt");
  found("found.txt");
  // Marks the conflict copy as one the engine made itself, which spares it the new-file wait. The
  // mark is used up by the capture, as the empty set below shows.
  engine().own_copies.insert("a (conflict 2024-01-01 120000Z).txt");
  watched("a (conflict 2024-01-01 120000Z).txt");

  advance(2s);
  pass();
  EXPECT_EQ(reported(), (std::vector<std::string>{
                            "captured [a (conflict 2024-01-01 120000Z).txt] 3 bytes",
                            "captured [found.txt] 2 bytes",
                        }));
  EXPECT_TRUE(engine().own_copies.empty());
  EXPECT_EQ(engine().settler.next_wakeup(), first + 60s) << "held until a minute after it was seen";

  // Further changes do not move the end of the wait.
  advance(30s);
  write("watched.txt", "ww");
  watched("watched.txt");
  // 2 s + 30 s + 27 s = 59 s since the first sighting, one second short of the minute.
  advance(27s);
  pass();
  EXPECT_TRUE(reported().empty());
  advance(1s);
  pass();
  EXPECT_EQ(reported(), std::vector<std::string>{"captured [watched.txt] 2 bytes"});
  EXPECT_EQ(engine().now(), first + 60s);
}

// The delay doubles after each failure: 1, 2, 4 and 8 seconds. With the first attempt that makes
// five reads over 15 seconds, and then the path leaves the pending set.
TEST_F(Capture, AFailedReadIsRetriedFourTimesThenGivenUpUntilTheFileChangesAgain) {
  write("locked.txt", "secret");
  answers_.insert_or_assign("locked.txt", ReadResult(util::fail(util::Error::from_errno(EACCES))));
  found("locked.txt");
  pass();
  for (auto delay : {1s, 2s, 4s, 8s}) {
    EXPECT_EQ(pending(), 1u);
    const int before = reads_["locked.txt"];
    // Stops one millisecond short of the delay to pin the exact moment of the retry; the next
    // millisecond makes it due.
    advance(delay - 1ms);
    pass();
    EXPECT_EQ(reads_["locked.txt"], before) << "no read before the delay";
    advance(1ms);
    pass();
  }
  // Every read made a report; the last gave up.
  auto log = engine().state.recent(10).value();
  // Entries come newest first, so index 0 is the fifth and final failure, the one that says it
  // gives up.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].detail, "Permission denied (os error 13); giving up until it changes again");
  for (size_t i = 1; i < 5; ++i)
    EXPECT_EQ(log[i].detail, "Permission denied (os error 13)");
  EXPECT_EQ(reads_["locked.txt"], 5);
  EXPECT_EQ(pending(), 0u);
  EXPECT_FALSE(row("locked.txt"));

  // A new change starts afresh.
  answers_.clear();
  watched("locked.txt");
  // The file was never captured, so the watcher's report puts it through the full new-file minute
  // again.
  advance(60s);
  pass();
  EXPECT_TRUE(row("locked.txt"));
}

// These outcomes are successful results without content, not errors. Each leaves the path pending
// for a retry and records no row, so the file is not taken for synced.
TEST_F(Capture, AReadThatDidNotCompleteIsDeferredWithItsReason) {
  struct Case {
    gentle::Outcome outcome;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{gentle::Outcome::Changed{}}, "it changed while being read"},
      {{gentle::Outcome::Yielded{}}, "another program needed it"},
      {{gentle::Outcome::Locked{}}, "another program holds it exclusively"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string name = fmt::format("f{}.txt", i);
    write(name, "x");
    answers_.insert_or_assign(name, ReadResult(cases[i].outcome));
    found(name);
  }
  pass();
  EXPECT_EQ(reported(), (std::vector<std::string>{
                            "deferred [f0.txt] it changed while being read",
                            "deferred [f1.txt] another program needed it",
                            "deferred [f2.txt] another program holds it exclusively",
                        }));
  // All three reasons share the same first delay of one second.
  EXPECT_EQ(engine().settler.next_wakeup(), engine().now() + 1s);
  EXPECT_FALSE(row("f0.txt"));

  answers_.clear();
  advance(1s);
  pass();
  EXPECT_EQ(reported().size(), 3u);
  EXPECT_TRUE(row("f0.txt") && row("f1.txt") && row("f2.txt"));
}

// Unlike a deferral, a skip leaves nothing pending: trying again would not help while the content
// is elsewhere, and no row is made for content that was never read.
TEST_F(Capture, AnOnlineOnlyPlaceholderIsSkippedAndNotHandedBack) {
  write("cloud.txt", "x");
  answers_.insert_or_assign("cloud.txt", ReadResult(gentle::Outcome{gentle::Outcome::Dataless{}}));
  found("cloud.txt");
  pass();
  EXPECT_EQ(reported(),
            (std::vector<std::string>{"skipped [cloud.txt] online-only in another sync app; "
                                      "reading it would download it"}));
  EXPECT_FALSE(row("cloud.txt"));
  EXPECT_EQ(pending(), 0u);
}

TEST_F(Capture, AFileGoneBeforeItWasReadIsADeletion) {
  write("kept.txt", "k");
  found("kept.txt");
  pass();
  // The file stays on disk and only the read reports it missing, which stands for a removal
  // between the look at its metadata and the read.
  answers_.insert_or_assign("kept.txt", ReadResult(util::fail(util::Error::from_errno(ENOENT))));
  // Without a new time the file would count as in sync and would not be read at all, so the chosen
  // answer would never be used.
  touch("kept.txt", 1'000'000);
  found("kept.txt");
  (void)reported();
  pass();
  EXPECT_EQ(reported(), std::vector<std::string>{"deleted [kept.txt] "});
  EXPECT_TRUE(row("kept.txt")->deleted);
}

// Covers four ways a queued path can turn out not to be a syncing file: removed, replaced by a
// directory, newly ignored, or gone before it was ever captured. The first three have rows and
// become deletions; the last has none, so there is nothing to delete elsewhere.
TEST_F(Capture, WhatIsNoFileThatSyncsIsDeletedOrShortLived) {
  with_vault();
  write("live.txt", "1");
  write("dir.txt", "2");
  write("ignored.log", "3");
  found("live.txt");
  found("dir.txt");
  found("ignored.log");
  pass();
  (void)reported();
  // Kept to show that the deletion's vector succeeds the captured one, so other devices can order
  // the two.
  const VersionVector before = row("live.txt")->origin.vv;

  fs::remove(root_ / "live.txt");
  fs::remove(root_ / "dir.txt");
  fs::create_directories(root_ / "dir.txt");
  write(".fernholdignore", "*.log\n");
  write("new.txt", "n");
  fs::remove(root_ / "new.txt");
  // Built again after the ignore file is written, so that its *.log rule applies to this pass.
  engine().classifier = devfilter::Classifier(root_);
  for (auto p : {"live.txt", "dir.txt", "ignored.log", "new.txt"})
    found(p);
  pass();
  EXPECT_EQ(reported(), (std::vector<std::string>{
                            "deleted [dir.txt] ",
                            "deleted [ignored.log] ",
                            "deleted [live.txt] ",
                            "short-lived [new.txt] came and went before syncing",
                        }));
  const Record gone = *row("live.txt");
  EXPECT_TRUE(gone.deleted);
  EXPECT_EQ(store::vv::compare(before, gone.origin.vv), store::vv::Order::behind)
      << "the deletion is a newer version";
  // new.txt adds nothing to the count, because it never reached the writer.
  EXPECT_EQ(engine().writer->pending_files(), 3u + 3u) << "three files, three deletions";

  // An already deleted row stays as it is.
  found("live.txt");
  pass();
  EXPECT_TRUE(reported().empty());
  EXPECT_EQ(*row("live.txt"), gone);
}

// Identity follows the content hash, not the time. A changed time updates the row but leaves its
// origin alone, and whether the content goes to the writer again depends only on whether that
// version is already on its way.
TEST_F(Capture, ANewTimeWithTheSameContentMakesNoNewVersion) {
  with_vault();
  write("a.txt", "same");
  found("a.txt");
  pass();
  const Record first = *row("a.txt");
  EXPECT_EQ(engine().writer->pending_files(), 1u);
  (void)reported();

  // In flight with its vector: recorded again, not handed over again.
  touch("a.txt", 1'000'000);
  found("a.txt");
  pass();
  EXPECT_TRUE(reported().empty());
  Record second = *row("a.txt");
  // 1,000,000 seconds in nanoseconds.
  EXPECT_EQ(second.modified_ns, 1'000'000'000'000'000);
  EXPECT_EQ(second.origin, first.origin);
  EXPECT_EQ(second.hash, first.hash);
  EXPECT_EQ(engine().writer->pending_files(), 1u);

  // Neither uploaded nor in flight (as after a restart): handed over again
  // under its own origin, still without a new version.
  engine().in_flight.clear();
  touch("a.txt", 2'000'000);
  found("a.txt");
  pass();
  EXPECT_TRUE(reported().empty());
  EXPECT_EQ(row("a.txt")->origin, first.origin);
  EXPECT_EQ(engine().writer->pending_files(), 2u);
  EXPECT_EQ(engine().in_flight.at("a.txt"), first.origin.vv);

  // Other content is a new version.
  write("a.txt", "other");
  found("a.txt");
  pass();
  EXPECT_EQ(reported(), std::vector<std::string>{"captured [a.txt] 5 bytes"});
  EXPECT_EQ(store::vv::compare(first.origin.vv, row("a.txt")->origin.vv), store::vv::Order::behind);
}

// Each file goes through two passes but is read once; the second pass settles on metadata alone.
TEST_F(Capture, AFileInSyncIsNeitherReadNorReported) {
  // The second time lies past the year 2262, beyond signed nanoseconds: the
  // row holds the largest value, as the scan reckons it.
  const struct {
    std::string name;
    std::optional<int64_t> sec;
    std::optional<int64_t> stored_ns;
  } cases[] = {
      {"a.txt", std::nullopt, std::nullopt},
      {"far.txt", 10'413'792'000, std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    write(c.name, "a");
    if (c.sec) touch(c.name, *c.sec);
    found(c.name);
    pass();
    (void)reported();
    if (c.stored_ns) {
      EXPECT_EQ(row(c.name)->modified_ns, *c.stored_ns) << c.name;
    }
    found(c.name);
    pass();
    EXPECT_TRUE(reported().empty()) << c.name;
    EXPECT_EQ(reads_[c.name], 1) << c.name;
  }
}

TEST_F(Capture, GitsIndexLockDefersTheFilesOfItsWorkTree) {
  fs::create_directories(root_ / "proj" / ".git");
  write("proj/.git/index.lock", "");
  write("proj/a.txt", "a");
  write("other/b.txt", "b");
  // The scan both queues the files and registers proj as a project root, which ties proj/a.txt to
  // the lock in its .git directory. other/b.txt belongs to no repository and is unaffected.
  engine().scan(root_, false);
  ASSERT_TRUE(engine().project_roots.contains("proj"));
  (void)reported();

  pass();
  EXPECT_EQ(reported(), (std::vector<std::string>{
                            "captured [other/b.txt] 1 bytes",
                            "deferred [proj/a.txt] git is working in this repository",
                        }));
  advance(1s);
  pass();
  EXPECT_EQ(reported(),
            std::vector<std::string>{"deferred [proj/a.txt] git is working in this repository"});
  fs::remove(root_ / "proj/.git/index.lock");
  // The second deferral doubled the delay, so removing the lock alone does not make the path due;
  // two more seconds must pass.
  advance(2s);
  pass();
  EXPECT_EQ(reported(), std::vector<std::string>{"captured [proj/a.txt] 1 bytes"});
}

TEST_F(Capture, AChangeFromAnotherDeviceWaitingForThePathDefersIt) {
  write("waiting.txt", "w");
  write("held.txt", "h");
  for (auto p : {"waiting.txt", "held.txt"}) {
    store::FileVersion v;
    v.path = p;
    v.hash = std::string(64, 'a');
    v.vv = {{"fedcba9876543210", 1}};
    ASSERT_TRUE(engine().state.inbox_add("fedcba9876543210", v));
  }
  // A held version is not about to be applied, so it must not block the local file. Only
  // waiting.txt still has an incoming change that defers it.
  raw().exec("UPDATE inbox SET held = 'git is busy' WHERE path = 'held.txt'");

  // Without a vault there is no inbox to wait for.
  found("waiting.txt");
  pass();
  EXPECT_EQ(reported(), std::vector<std::string>{"captured [waiting.txt] 1 bytes"});

  with_vault();
  // New content, since the version just captured would otherwise be in sync and give the pass
  // nothing to do.
  write("waiting.txt", "w2");
  found("waiting.txt");
  found("held.txt");
  pass();
  EXPECT_EQ(reported(), (std::vector<std::string>{
                            "captured [held.txt] 1 bytes",
                            "deferred [waiting.txt] a change from another device is being applied",
                        }));
}

TEST_F(Capture, ACapturedVersionWakesHeldIncomingVersionsOfItsPath) {
  store::FileVersion v;
  v.path = "a.txt";
  v.vv = {{"fedcba9876543210", 1}};
  ASSERT_TRUE(engine().state.inbox_add("fedcba9876543210", v));
  // The far-off time means that only the capture, and not the passing of time, can make this
  // version due.
  raw().exec("UPDATE inbox SET held = 'an edit here syncs first', not_before_ms = 99999999999999");
  // The row was added straight to the table, so the engine's own count and due time are set by
  // hand to match an inbox whose one entry is held.
  engine().inbox_len = 1;
  engine().inbox_due = std::nullopt;
  write("a.txt", "a");
  found("a.txt");
  pass();
  EXPECT_EQ(raw().value("SELECT not_before_ms FROM inbox"), "0");
  // Due at time 0, that is at once; resetting the row alone would not wake the engine to look at
  // it.
  EXPECT_EQ(engine().inbox_due, 0);
}

// The parameter says whether a vault is connected.
class CaptureGit : public Capture, public ::testing::WithParamInterface<bool> {};

TEST_P(CaptureGit, VersionsInAWorkTreeCarryItsHeadAndTheBlobWhenTheContentIsCommitted) {
  const bool vault = GetParam();
  const fs::path repo = root_ / "repo";
  fs::create_directories(repo);
  testing::sh_git(repo, "init -q -b main");
  write("repo/same.txt", "committed\n");
  write("repo/edited.txt", "one\n");
  const std::string head = testing::commit_all(repo, "first");
  const std::string blob = testing::sh_git(repo, "rev-parse HEAD:same.txt");
  // Changed after the commit, so the content on disk no longer matches the blob in HEAD, while
  // same.txt still does.
  write("repo/edited.txt", "two\n");
  write("top.txt", "outside");

  if (vault) with_vault();
  engine().scan(root_, false);
  pass();
  ASSERT_EQ(reported().size(), 3u);

  const GitTag same = *row("repo/same.txt")->origin.git;
  EXPECT_EQ(same.repo, "repo");
  EXPECT_EQ(same.branch, "main");
  EXPECT_EQ(same.head, head);
  EXPECT_EQ(same.blob, vault ? std::optional(blob) : std::nullopt)
      << "the blob is known only for content kept for the vault";
  const GitTag edited = *row("repo/edited.txt")->origin.git;
  EXPECT_EQ(edited.head, head);
  // The head is still recorded for an edited file, but no committed blob holds its content.
  EXPECT_EQ(edited.blob, std::nullopt);
  EXPECT_EQ(row("top.txt")->origin.git, std::nullopt);
  if (vault) {
    EXPECT_EQ(engine().git_trees.at("repo").head, head);
  }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutVault, CaptureGit, ::testing::Bool());

// Needs a file system that tells case apart; on one that folds it, each pair would be a single
// file. Treating the two spellings as one path would show up here as a missing row or a deletion
// queued for a file that still exists.
TEST_F(Capture, NamesDifferingOnlyInCaseAreDifferentFiles) {
  with_vault();
  const std::map<std::string, std::string> files = {
      {"Makefile", "all:\n\tcc -o x x.c\n"},
      {"makefile", "include Makefile\n"},
      {"net/xt_DSCP.h", "#define XT_DSCP_TARGET 1\n"},
      {"net/xt_dscp.h", "#define XT_DSCP_MATCH 1\n"},
  };
  for (const auto& [path, content] : files)
    write(path, content);
  engine().scan(root_, false);
  pass();
  EXPECT_EQ(reported(), (std::vector<std::string>{
                            "captured [Makefile] 18 bytes",
                            "captured [makefile] 17 bytes",
                            "captured [net/xt_DSCP.h] 25 bytes",
                            "captured [net/xt_dscp.h] 24 bytes",
                        }));
  EXPECT_EQ(engine().writer->pending_files(), 4u) << "no deletion queued";
  EXPECT_EQ(raw().value("SELECT COUNT(*) FROM files WHERE deleted = 0"), "4");
  const Record makefile = *row("Makefile");
  const Record upper = *row("net/xt_DSCP.h");

  // Edit one of each pair, remove the other pair's second file: the
  // watcher's reports go through the routing like any others.
  write("makefile", "include Makefile\nall: more\n");
  fs::remove(root_ / "net/xt_dscp.h");
  engine().on_change(platform::Change::modified(root_ / "makefile"));
  engine().on_change(platform::Change::gone(root_ / "net/xt_dscp.h"));
  // Two seconds are enough because both paths were captured before, so the new-file minute does
  // not apply.
  advance(2s);
  pass();
  EXPECT_EQ(reported(), (std::vector<std::string>{
                            "captured [makefile] 27 bytes",
                            "deleted [net/xt_dscp.h] ",
                        }));
  // The whole row is compared, so even a changed time or origin on the untouched sibling would
  // fail the test.
  EXPECT_EQ(*row("Makefile"), makefile);
  EXPECT_EQ(*row("net/xt_DSCP.h"), upper);
  // Four captures, then one edit and one deletion.
  EXPECT_EQ(engine().writer->pending_files(), 6u);
  EXPECT_EQ(disk_case(root_, "Makefile"), "Makefile");
  // Only the exact spelling on disk counts; a name that differs in case is reported as absent.
  EXPECT_EQ(disk_case(root_, "MAKEFILE"), std::nullopt);
}

TEST_F(Capture, APassStopsTakingPathsAfterAQuarterSecond) {
  // Each read takes a millisecond of the engine's time.
  on_read_ = [this](const std::string&) { advance(1ms); };
  for (int i = 0; i < 600; ++i) {
    const std::string name = fmt::format("f{:03}.txt", i);
    write(name, name);
    found(name);
  }
  pass();
  // The path that crossed the budget is the last one taken.
  EXPECT_EQ(raw().value("SELECT COUNT(*) FROM files"), "251");
  EXPECT_EQ(pending(), 349u);
  // The rest is due after a breath that leaves the write lock to others.
  EXPECT_EQ(engine().settler.next_wakeup(), engine().now() + 5ms);
  raw().exec("BEGIN IMMEDIATE; COMMIT");
  // The clock has not moved since the last pass, so the rest is not yet due and the count stays
  // put.
  pass();
  EXPECT_EQ(raw().value("SELECT COUNT(*) FROM files"), "251");
  advance(5ms);
  pass();
  // A second full budget brings 2 x 251 = 502, and the last pass takes the remaining 98.
  EXPECT_EQ(raw().value("SELECT COUNT(*) FROM files"), "502");
  advance(5ms);
  pass();
  EXPECT_EQ(raw().value("SELECT COUNT(*) FROM files"), "600");
  EXPECT_EQ(pending(), 0u);
}

TEST_F(Capture, AStagingFailureIsReportedAndThePathDropped) {
  with_vault();
  // An ordinary file at that path makes it impossible to create anything beneath it, so spooling
  // fails.
  fernhold::testing::write_file(engine().staging, "a file where the staging directory belongs");
  write("big.bin", "");
  // Grows the file to 40 MiB of zeros without writing them out; content this large goes through
  // staging.
  fs::resize_file(root_ / "big.bin", 40 << 20);
  found("big.bin");
  pass();
  auto r = reported();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].starts_with("error [big.bin] staging: ")) << r[0];
  // No retry is scheduled, unlike a failed read, and with no row the file is not mistaken for a
  // captured one.
  EXPECT_EQ(pending(), 0u);
  EXPECT_FALSE(row("big.bin"));
}

TEST_F(Capture, ContentTheWriterCannotTakeWithoutWaitingStaysPending) {
  with_vault(gated_vault());
  queue_job("1");
  // The first job must have left the queue and be blocked in storage before the next two are
  // added; otherwise how many places they fill would depend on thread timing.
  ASSERT_TRUE(eventually([&] { return gate_.entered() > 0; })) << "the first job is being stored";
  queue_job("2");
  queue_job("3");
  ASSERT_TRUE(engine().writer->queue_full());

  write("small.txt", "small");
  write("big.bin", "");
  fs::resize_file(root_ / "big.bin", 20 << 20);
  found("small.txt");
  found("big.bin");
  pass();
  // Small content fills no pack, so it is taken even now; the big file is
  // not even read.
  EXPECT_EQ(reported(), std::vector<std::string>{"captured [small.txt] 5 bytes"});
  EXPECT_EQ(reads_["big.bin"], 0);
  EXPECT_FALSE(row("big.bin"));
  EXPECT_EQ(pending(), 1u);
  // The path waits a second like any deferral, but no report is made, as the list above shows.
  EXPECT_EQ(engine().settler.next_wakeup(), engine().now() + 1s);

  gate_.release();
  // Real time passes here while the writer's thread drains the queue; the test clock moves only
  // with the advance below.
  ASSERT_TRUE(eventually([&] { return !engine().writer->queue_full(); }));
  advance(1s);
  pass();
  EXPECT_EQ(reported(), std::vector<std::string>{"captured [big.bin] 20971520 bytes"});
  EXPECT_TRUE(engine().in_flight.contains("big.bin"));
}

TEST_F(Capture, AHandOverThatWaitsForTheUploadThreadHoldsNoWriteLock) {
  with_vault(gated_vault());
  queue_job("1");
  ASSERT_TRUE(eventually([&] { return gate_.entered() > 0; }));
  queue_job("2");  // one place left in the queue
  // Content of more packs than there is room for.
  const uint64_t size = 33 << 20;
  // Pseudo-random bytes neither compress nor repeat, so the content really fills several packs,
  // which a file of zeros need not do.
  write("big.bin", fernhold::testing::pseudo_random(size, 9));
  found("big.bin");
  std::atomic<bool> reading{false};
  on_read_ = [&](const std::string&) { reading = true; };

  std::atomic<bool> done{false};
  // The pass blocks until the gate opens, so it needs a thread of its own while this one tries the
  // lock.
  std::thread capture([&] {
    pass();
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return reading.load(); }));

  // Another connection gets the write lock while the hand-over waits.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(state_path_.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  // Retried because the capture may hold the lock for short moments; one success is enough, and it
  // is rolled back at once.
  bool got_lock = eventually([&] {
    if (sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
      return false;
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    return true;
  });
  // Read before the gate opens. Afterwards the capture could finish at any time and the flag would
  // prove nothing.
  const bool capture_done_then = done.load();
  sqlite3_close(other);
  gate_.release();
  capture.join();
  // Checked only after the join, because a failed assertion returns from the test and destroying a
  // thread that can still be joined ends the process.
  ASSERT_TRUE(got_lock);
  EXPECT_FALSE(capture_done_then) << "the lock was free while the capture waited";

  EXPECT_EQ(reported(), std::vector<std::string>{fmt::format("captured [big.bin] {} bytes", size)});
  EXPECT_EQ(row("big.bin")->size, size);
  EXPECT_TRUE(engine().in_flight.contains("big.bin"));
  EXPECT_TRUE(fs::is_empty(engine().staging)) << "the spool file went with the hand-over";
}

// A new counter is the current time in milliseconds, or one more than the last counter when the
// clock is not ahead of it. Counters therefore keep rising even if the clock is set back.
TEST_F(Capture, NewVersionsBumpThisDevicesCounterToTheWallClock) {
  write("a.txt", "a");
  found("a.txt");
  pass();
  EXPECT_EQ(row("a.txt")->origin.vv, (VersionVector{{"local", clock_->now_ms()}}));
  EXPECT_EQ(row("a.txt")->origin.at_ms, clock_->now_ms());

  // Before 1970 the time is 0 and the counter still rises by one.
  clock_->set(-5000);
  write("a.txt", "b");
  found("a.txt");
  pass();
  EXPECT_EQ(row("a.txt")->origin.at_ms, 0);
  // The first capture left the counter at 1,700,000,000,000; with the time now 0, the next value
  // is that plus one.
  EXPECT_EQ(row("a.txt")->origin.vv, (VersionVector{{"local", 1'700'000'000'001}}));
}

}  // namespace
}  // namespace fernhold::engine
