/*
 * Drives a file's content along its way into the vault: gentle::read streams it into a Stage,
 * which hashes the bytes and keeps them in memory, in a spool file or not at all, depending on the
 * upload flag and the size declared at creation. upload() then consumes the stage and passes its
 * content to a store::Writer, so the digest is taken before that move. StageTest holds the
 * directories and read helpers, and StageUpload adds a vault and a writer. The last tests cover
 * HashingFile and the whole-file reads in sync.
 */
#include "engine/stage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "store/vault_fixture.h"
#include "store/writer.h"
#include "testing/temp_dir.h"
#include "util/blake3.h"
#include "util/hex.h"

namespace fernhold::engine {
namespace {

namespace fs = std::filesystem;
using fernhold::testing::TempDir;
using fernhold::testing::write_file;

// The BLAKE3 hash of `n` zero bytes, made block by block.
Hash zeros_hash(uint64_t n) {
  util::blake3::Hasher h;
  std::vector<uint8_t> block(1 << 20, 0);
  // Feeds 1 MiB at a time, so no expected value needs a buffer of the full size. For 33,554,433
  // bytes that is 32 full blocks and a final `take` of 1; for n = 0 nothing is fed.
  for (uint64_t left = n; left > 0;) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    h.update(std::span(block.data(), take));
    left -= take;
  }
  return h.finalize();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With `ec` a directory that cannot be opened yields no entries instead of throwing, so an empty
  // result does not prove that the directory exists.
  for (const auto& e : fs::directory_iterator(dir, ec))
    out.push_back(e.path().filename().string());
  return out;
}

struct StageTest : ::testing::Test {
  TempDir dir;
  // Only a path: the fixture leaves it uncreated, so tests can tell whether a stage made it.
  fs::path staging = dir / "state" / "staging";

  // A sparse file of `size` zero bytes: big files cost no disk.
  fs::path sparse(const std::string& name, uint64_t size) {
    fs::path p = dir / name;
    write_file(p, "");
    fs::resize_file(p, size);
    return p;
  }
  Stage read_into(const fs::path& file, bool upload) {
    // The form is chosen here from the declared size, before a byte has been read.
    Stage stage = Stage::create(upload, fs::file_size(file), staging).value();
    auto outcome = gentle::read(file, stage);
    // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(outcome && outcome->is<gentle::Outcome::Complete>());
    return stage;
  }
};

TEST_F(StageTest, ThirtyTwoMebibytesStayInMemoryOneByteMoreIsSpooled) {
  struct Case {
    uint64_t size;
    Stage::Form form;
  };
  // The limit is inclusive: 32 * 1,048,576 = 33,554,432 bytes still stay in memory.
  for (const Case& c :
       {Case{33'554'432, Stage::Form::InMemory}, Case{33'554'433, Stage::Form::Spooled}}) {
    SCOPED_TRACE(c.size);
    fs::path file = sparse("big", c.size);
    Stage stage = read_into(file, true);
    EXPECT_EQ(stage.form(), c.form);
    EXPECT_EQ(stage.digest(), zeros_hash(c.size));
    if (c.form == Stage::Form::InMemory) {
      EXPECT_EQ(stage.in_memory()->size(), c.size);
      EXPECT_EQ(stage.spool_path(), nullptr);
    } else {
      EXPECT_FALSE(stage.in_memory());
      ASSERT_NE(stage.spool_path(), nullptr);
      EXPECT_EQ(fs::file_size(*stage.spool_path()), c.size);
      EXPECT_EQ(stage.spool_path()->parent_path(), staging);
    }
  }
}

TEST_F(StageTest, WithoutAVaultOnlyTheHashIsMade) {
  // With `upload` true this size would be spooled, so the absent staging directory is down to the
  // flag alone.
  fs::path file = sparse("big", 33'554'433);
  Stage stage = read_into(file, false);
  EXPECT_EQ(stage.form(), Stage::Form::HashOnly);
  EXPECT_EQ(stage.digest(), zeros_hash(33'554'433));
  EXPECT_FALSE(fs::exists(staging)) << "nothing is spooled";
}

TEST_F(StageTest, AnEmptyFileHashesAsNoBytesAndABufferGrowsPastItsReservation) {
  write_file(dir / "empty", "");
  Stage empty = read_into(dir / "empty", true);
  EXPECT_EQ(empty.form(), Stage::Form::InMemory);
  EXPECT_TRUE(empty.in_memory()->empty());
  EXPECT_EQ(empty.digest(), util::blake3::hash(std::span<const uint8_t>()));

  // Classified at 3 bytes, 11 arrive.
  Stage grown = Stage::create(true, 3, staging).value();
  // Written directly, since read_into always declares the file's real size and could not exceed
  // it.
  ASSERT_TRUE(grown.write_all(util::as_bytes(std::string_view("hello world"))));
  EXPECT_EQ(util::as_text(*grown.in_memory()), "hello world");
}

TEST_F(StageTest, ASpoolFileIsGoneOnceItsStageIsDropped) {
  fs::path file = sparse("big", 40 << 20);
  fs::path spool;
  {
    Stage stage = read_into(file, true);
    // Copied, because the pointer from spool_path() must not be used after the stage is gone.
    spool = *stage.spool_path();
    EXPECT_TRUE(fs::exists(spool));
  }
  EXPECT_FALSE(fs::exists(spool));

  // Also after a read that did not complete.
  {
    Stage stage = Stage::create(true, 40 << 20, staging).value();
    ASSERT_TRUE(stage.write_all(util::as_bytes(std::string_view("partial"))));
    // Seven bytes were enough for a spool file to exist: the declared 40 MiB decides, not the
    // amount written.
    EXPECT_EQ(names_in(staging).size(), 1u);
  }
  EXPECT_TRUE(names_in(staging).empty());
}

TEST_F(StageTest, SpoolFilesHaveSixteenHexDigitNamesAndNeverReplaceAFile) {
  const std::string name = spool_name();
  ASSERT_EQ(name.size(), 22u);
  EXPECT_TRUE(name.ends_with(".stage"));
  // Index 16 is the dot, so the 16 characters before it are all lower-case hex digits; ".stage"
  // adds the other 6 of the 22.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 16u);

  write_file(staging / "taken.stage", "keep");
  EXPECT_EQ(TempFile::create(staging / "taken.stage").error().code(), std::errc::file_exists);
  EXPECT_EQ(fernhold::testing::read_file(staging / "taken.stage"), "keep");
}

TEST_F(StageTest, AStagingDirectoryThatCannotBeMadeFailsTheStage) {
  // A regular file in the place of the parent makes it impossible to create `staging` below it.
  write_file(dir / "state", "a file where the directory should be");
  auto stage = Stage::create(true, 40 << 20, staging);
  ASSERT_FALSE(stage);
  EXPECT_EQ(stage.error().code(), std::errc::not_a_directory);
  // Small content needs no staging directory.
  EXPECT_TRUE(Stage::create(true, 1000, staging));
}

struct StageUpload : StageTest {
  store::testing::TestVault vault;
  // Must stay below `vault`: members are initialised in declaration order, and this one needs
  // vault.repo. The writer is also destroyed first.
  store::Writer writer = store::Writer::start(vault.repo, "0123456789abcdef").value();

  // Reads the digest from the stage, so call it after the content is complete and before upload()
  // moves the stage away.
  store::writer::Meta meta(std::string_view path, const Stage& stage, uint64_t size) {
    return store::writer::Meta{path, size, 5, stage.digest(), 7, {{"0123456789abcdef", 1}}, {}};
  }
  // The versions the writer stored.
  std::vector<store::FileVersion> stored() {
    std::vector<store::FileVersion> out;
    // Finishes the writer, so call this last, after commit(). Events other than Committed are
    // passed over, and files keep the order in which they were reported.
    auto events = writer.finish(std::chrono::seconds(60)).value();
    for (auto& e : events)
      if (auto* c = std::get_if<store::writer::Committed>(&e))
        out.insert(out.end(), c->files.begin(), c->files.end());
    return out;
  }
};

TEST_F(StageUpload, BothFormsReachTheWriterAndTheSpoolFileGoes) {
  const std::string small = fernhold::testing::pseudo_random(100'000, 3);
  write_file(dir / "small", small);
  fs::path big = sparse("big", 33'554'433);

  Stage in_memory = read_into(dir / "small", true);
  auto m1 = meta("small", in_memory, small.size());
  ASSERT_TRUE(std::move(in_memory).upload(writer, m1));

  Stage spooled = read_into(big, true);
  const fs::path spool = *spooled.spool_path();
  auto m2 = meta("big", spooled, 33'554'433);
  ASSERT_TRUE(std::move(spooled).upload(writer, m2));
  // `spooled` is still in scope here, so it is the upload that removes the file, not the end of
  // the variable's life.
  EXPECT_FALSE(fs::exists(spool));
  EXPECT_TRUE(names_in(staging).empty());

  ASSERT_TRUE(writer.commit());
  auto files = stored();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].hash, util::to_hex(util::blake3::hash(util::as_bytes(small))));
  EXPECT_EQ(files[1].hash, util::to_hex(zeros_hash(33'554'433)));
  EXPECT_EQ(files[1].size, 33'554'433u);
  EXPECT_FALSE(files[1].chunks.empty());
}

TEST_F(StageUpload, AHashOnlyStageHandsNothingOver) {
  write_file(dir / "f", "content");
  Stage stage = read_into(dir / "f", false);
  auto m = meta("f", stage, 7);
  ASSERT_TRUE(std::move(stage).upload(writer, m));
  // The upload succeeds without queuing a file, so callers need not check the form first.
  EXPECT_EQ(writer.pending_files(), 0u);
}

TEST(HashingFile, WritesWhatItHashes) {
  TempDir dir;
  HashingFile out{platform::open_for_writing(dir / "out").value()};
  ASSERT_TRUE(out.write_all(util::as_bytes(std::string_view("abc"))));
  ASSERT_TRUE(out.write_all(util::as_bytes(std::string_view("def"))));
  EXPECT_EQ(out.digest(), util::blake3::hash(util::as_bytes(std::string_view("abcdef"))));
  // `out` is still open at this point, so the bytes must have reached the file without waiting for
  // a close.
  EXPECT_EQ(fernhold::testing::read_file(dir / "out"), "abcdef");
}

TEST(WholeFileReads, GiveTheContentOnlyForACompleteRead) {
  TempDir dir;
  write_file(dir / "f", "some content");
  EXPECT_EQ(util::as_text(*sync::read_all(dir / "f")), "some content");
  EXPECT_EQ(*sync::hash_file(dir / "f"),
            util::blake3::hash(util::as_bytes(std::string_view("some content"))));
  EXPECT_FALSE(sync::read_all(dir / "missing"));
  EXPECT_FALSE(sync::hash_file(dir / "missing"));
  fs::create_directories(dir / "d");
  // A directory exists but has no content to read; it gives an empty result just as a missing path
  // does.
  EXPECT_FALSE(sync::hash_file(dir / "d"));
}

TEST(WholeFileReads, AFileChangedWhileItIsReadGivesNoHash) {
  TempDir dir;
  const fs::path file = dir / "busy";
  write_file(file, "");
  // Big enough that a read takes a while, sparse so that it costs no disk.
  fs::resize_file(file, 64 << 20);

  // Another program keeps moving the file's modification time while it is
  // read.
  std::atomic<bool> done{false};
  std::atomic<int64_t> moves{0};
  std::thread toucher([&] {
    // A new second on each round, so every call sets a modification time that differs from the one
    // before.
    for (int64_t sec = 1'000'000; !done.load(); ++sec) {
      struct timespec times[2] = {{sec, 0}, {sec, 0}};
      ::utimensat(AT_FDCWD, file.c_str(), times, 0);
      ++moves;
    }
  });
  // Starting a thread takes time; without this wait both reads could be over before the first
  // move.
  while (moves.load() == 0)
    std::this_thread::yield();
  auto hash = sync::hash_file(file);
  auto content = sync::read_all(file);
  // Set only after both reads, so the time keeps moving through the second one too. The join has
  // to come before `toucher` goes out of scope, as destroying a joinable thread ends the process.
  done = true;
  toucher.join();
  EXPECT_FALSE(hash);
  EXPECT_FALSE(content);
}

}  // namespace
}  // namespace fernhold::engine
