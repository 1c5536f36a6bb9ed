// Upload bookkeeping: the writer's reports applied to the state database,
// rows sent again, and rescued chunks handed to the writer without waiting.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/engine.h"
#include "engine/vault_testing.h"
#include "util/hex.h"

namespace fernhold::engine {
namespace {

using namespace std::chrono_literals;
using store::writer::Committed;
using store::writer::Failed;
using store::writer::Rejected;
using testing::kHere;

class Uploads : public testing::VaultEngineTest {
 protected:
  static Hash hash_of(std::string_view content) {
    return util::blake3::hash(util::as_bytes(content));
  }
  // A version as capture hands it over and records it: the row, and the
  // entry in flight.
  FileVersion handed(Engine& e, const std::string& path, std::string_view content, uint64_t n) {
    FileVersion v;
    v.path = path;
    v.size = content.size();
    v.hash = util::to_hex(hash_of(content));
    v.vv = {{std::string(kHere), n}};
    v.author = kHere;
    v.at_ms = static_cast<int64_t>(n);
    EXPECT_TRUE(
        e.state.put(path, v.size, 1, hash_of(content), Origin{v.vv, v.author, v.at_ms, {}}));
    e.in_flight[path] = v.vv;
    return v;
  }
  FileVersion deletion(Engine& e, const std::string& path, uint64_t n) {
    FileVersion v;
    v.path = path;
    v.deleted = true;
    v.vv = {{std::string(kHere), n}};
    v.author = kHere;
    EXPECT_TRUE(e.state.remove(path, Origin{v.vv, v.author, v.at_ms, {}}));
    return v;
  }
  std::string uploaded(const std::string& path) {
    auto rows = raw().rows("SELECT uploaded FROM files WHERE path = '" + path + "'");
    return rows.empty() ? "(none)" : rows[0][0];
  }
  std::vector<std::string> history() {
    std::vector<std::string> out;
    for (auto& row : raw().rows("SELECT path, vv FROM versions ORDER BY path, vv"))
      out.push_back(row[0] + " " + row[1]);
    return out;
  }
};

TEST_F(Uploads, ACommitConfirmsOnlyTheVersionTheRowStillHolds) {
  Engine e = start();
  const FileVersion old_a = handed(e, "a.txt", "one", 1);
  // Changed and handed over again before the first upload was confirmed.
  const FileVersion new_a = handed(e, "a.txt", "two", 2);
  const FileVersion b = handed(e, "b.txt", "bee", 3);

  e.record_uploads({Committed{{old_a, b}, {}, 4, 100, true, {}}});
  EXPECT_EQ(e.in_flight,
            (std::map<std::string, store::VersionVector, std::less<>>{{"a.txt", new_a.vv}}));
  EXPECT_EQ(uploaded("a.txt"), "0");
  EXPECT_EQ(uploaded("b.txt"), "1");
  EXPECT_TRUE(e.own_index_changed);
  EXPECT_EQ(history(), (std::vector<std::string>{
                           fmt::format("a.txt {{\"{}\":1}}", kHere),
                           fmt::format("b.txt {{\"{}\":3}}", kHere),
                       }));
  EXPECT_EQ(activities_.take(),
            (std::vector<std::string>{"uploaded [] commit 4: 2 changes, 100 bytes"}));

  e.record_uploads({Committed{{new_a}, {}, 5, 0, true, {}}});
  EXPECT_TRUE(e.in_flight.empty());
  EXPECT_EQ(uploaded("a.txt"), "1");

  // A deletion is confirmed by its vector.
  const FileVersion gone = deletion(e, "b.txt", 6);
  EXPECT_EQ(uploaded("b.txt"), "0");
  e.record_uploads({Committed{{gone}, {}, 6, 0, true, {}}});
  EXPECT_EQ(uploaded("b.txt"), "1");

  // A pack stored on its own confirms nothing and reports nothing.
  e.own_index_changed = false;
  e.record_uploads({Committed{{}, {}, 7, 5000, false, {}}});
  EXPECT_TRUE(e.own_index_changed);
  EXPECT_EQ(activities_.take(),
            (std::vector<std::string>{"uploaded [] commit 5: 1 changes, 0 bytes",
                                      "uploaded [] commit 6: 1 changes, 0 bytes"}));
}

TEST_F(Uploads, ARejectionSendsEveryFileAgainAndAFailureOnlyReportsTheAttempt) {
  Engine e = start();
  const FileVersion a = handed(e, "a.txt", "one", 1);
  const FileVersion b = handed(e, "dir/b.txt", "two", 2);
  ASSERT_TRUE(e.state.mark_uploaded("dir/b.txt", hash_of("two"), b.vv));
  handed(e, "c.txt", "three", 3);
  ASSERT_TRUE(e.state.mark_uploaded("c.txt", hash_of("three"), {{std::string(kHere), 3}}));
  const FileVersion c = deletion(e, "c.txt", 4);

  e.record_uploads({Failed{"storage: boom", 9, 3}});
  EXPECT_EQ(activities_.take(),
            (std::vector<std::string>{"upload-retry [] attempt 3: storage: boom"}));
  EXPECT_EQ(e.in_flight.size(), 3u);

  e.record_uploads({Rejected{{a, b, c}, 9, {}}});
  EXPECT_EQ(activities_.take(),
            (std::vector<std::string>{"upload-retry [] attempt 0: 3 changes relied on data "
                                      "cleanup removed; uploading them again"}));
  // Whatever version was in flight for a path of the segment goes.
  EXPECT_TRUE(e.in_flight.empty());
  EXPECT_EQ(uploaded("a.txt"), "0");
  EXPECT_EQ(uploaded("dir/b.txt"), "0");
  EXPECT_EQ(uploaded("c.txt"), "0");
  // The live files are due for capture at once; the deletion is queued
  // again straight away.
  Poll due = e.settler.poll(e.now(), 10);
  ASSERT_EQ(due.due.size(), 2u);
  EXPECT_EQ(due.due[0].path, "a.txt");
  EXPECT_EQ(due.due[1].path, "dir/b.txt");
  EXPECT_EQ(due.due[1].project, "dir");
  EXPECT_EQ(e.writer->pending_files(), 1u);

  e.finish_uploads();
  EXPECT_EQ(uploaded("c.txt"), "1");
  auto segments = journal_of(kHere);
  ASSERT_EQ(segments.size(), 1u);
  ASSERT_EQ(segments[0].files.size(), 1u);
  EXPECT_EQ(segments[0].files[0].path, "c.txt");
  EXPECT_EQ(segments[0].files[0].vv, c.vv);
}

TEST_F(Uploads, NoReportsOpenNoTransaction) {
  Engine e = start();
  // Another connection holds the write lock; a transaction would wait for
  // its busy timeout and then fail.
  raw().exec("BEGIN IMMEDIATE");
  const auto before = std::chrono::steady_clock::now();
  e.record_uploads({});
  e.pump_uploads();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
  raw().exec("COMMIT");
}

TEST_F(Uploads, AtStartEveryRowNotConfirmedIsSentAgain) {
  {
    Engine e = start();
    for (int i = 0; i < 8; ++i)
      handed(e, fmt::format("f{}.txt", i), fmt::format("{}", i), i + 1);
    deletion(e, "f0.txt", 20);
    deletion(e, "f1.txt", 21);
  }
  {
    Engine e = start();
    e.resend_unuploaded();
    EXPECT_EQ(e.settler.pending_count(), 6u);
    EXPECT_EQ(e.writer->pending_files(), 2u);
  }

  // Without a vault nothing is sent.
  Engine local = open();
  local.resend_unuploaded();
  EXPECT_EQ(local.settler.pending_count(), 0u);
}

TEST_F(Uploads, ChunksRescuedByCleanupGoToTheWriterOnlyWhileItsQueueHasRoom) {
  Engine e = start();
  const std::string content = "rescued chunk";
  const ChunkId id = repo_->keys().chunk_id(util::as_bytes(content));
  store::gc::Rescued rescued;
  rescued.emplace_back(id, repo_->keys().seal_chunk(id, util::as_bytes(content)));

  // The vault stops taking objects; three jobs fill the upload thread and
  // its queue.
  testing::Gate gate;
  gate.close();
  faults_->before({.op = "put", .times = 0}, [&](const store::testing::Call&) { gate.pass(); });
  for (int i = 0; i < 3; ++i) {
    e.writer->announce(store::RepoHead{fmt::format("r{}", i), "main", "abc", 1});
    ASSERT_TRUE(e.writer->commit());
  }
  ASSERT_TRUE(testing::eventually([&] { return e.writer->queue_full() && gate.held() > 0; }));

  e.repacks.push_back(rescued);
  e.maintain();
  EXPECT_EQ(e.repacks.size(), 1u);
  EXPECT_EQ(e.repack_next, 0u);

  gate.open();
  ASSERT_TRUE(testing::eventually([&] { return !e.writer->queue_full(); }));
  e.maintain();
  EXPECT_TRUE(e.repacks.empty());
  e.finish_uploads();
  EXPECT_TRUE(activities_.matching("error").empty());
  // The chunk lies in a new pack of this device.
  ChunkMap map;
  auto indexes = store_only_->index_after(kHere, 0).value();
  for (auto& [seq, index] : indexes)
    map.add(index);
  EXPECT_TRUE(map.chunk(id));
}

}  // namespace
}  // namespace fernhold::engine
