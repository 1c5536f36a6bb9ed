/*
 * Exercises reading chunks out of sealed packs and restoring file versions to disk, against a
 * vault whose back-end calls are recorded. A test first adds packs, then takes a catalogue, and
 * hands both to a Fetcher or to a restore run; both setup steps clear the recording, so later
 * counts of "get" and "get_range" belong to the code under test. Small Locate wrappers stand
 * between catalogue and Fetcher to give wrong or partial answers. Hooks on the recorder act in the
 * middle of a fetch, which is how races, kills and swapped folders are staged.
 */
#include "store/restore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <limits>

#include "platform/beneath.h"
#include "store/layout.h"
#include "store/vault_fixture.h"
#include "testing/expected.h"
#include "util/blake3.h"
#include "util/hex.h"

namespace fernhold::store {
namespace {

namespace fs = std::filesystem;
using fernhold::testing::entries_below;
using fernhold::testing::pseudo_random;
using fernhold::testing::read_file;
using fernhold::testing::TempDir;
using fernhold::testing::write_file;
using testing::Call;
using testing::TestVault;

using testing::kDev;

struct Source {
  std::string path;
  std::string content;
  // The part below one second is not zero, so a restore that kept whole seconds alone would fail
  // the tests that compare tv_nsec with 123456789.
  int64_t modified_ns = 1'600'000'000'123'456'789;
};

// A vault filled the way the upload writer fills one: each call stores one
// pack with its index segment and a journal segment of the versions in it.
struct PackedVault : TestVault {
  // Contents are cut into chunks of at most `piece` bytes.
  std::vector<FileVersion> add_pack(const std::vector<Source>& files,
                                    size_t piece = std::numeric_limits<size_t>::max(),
                                    std::string name = layout::new_pack_name()) {
    const Keys& keys = repo->keys();
    PackBuilder b;
    std::vector<FileVersion> versions;
    // Counting starts at 1 and goes up once per pack. The same number goes into the version
    // vector, the index key and the journal key, so a second pack adds segments instead of
    // overwriting those of the first.
    ++seq;
    for (const Source& s : files) {
      FileVersion f;
      f.path = s.path;
      f.size = s.content.size();
      f.modified_ns = s.modified_ns;
      f.hash = util::to_hex(util::blake3::hash(util::as_bytes(s.content)));
      f.at_ms = static_cast<int64_t>(seq);
      f.author = kDev;
      f.vv = {{kDev, seq}};
      // Empty content never enters the loop and gives a version without chunks. With 5000 bytes
      // and a piece of 1024 the chunks start at 0, 1024, 2048, 3072 and 4096, and substr cuts the
      // last to 904 bytes. The default piece takes everything in one step and then lifts `at` to
      // the largest size_t, which ends the loop.
      for (size_t at = 0; at < s.content.size(); at += piece) {
        auto data = util::as_bytes(std::string_view(s.content).substr(at, piece));
        ChunkId id = keys.chunk_id(data);
        f.chunks.push_back(id);
        util::Bytes sealed = keys.seal_chunk(id, data);
        // The entry has to be added before the bytes are appended, because the buffer's size at
        // this moment is the chunk's offset. The length is that of the sealed chunk, not of the
        // plain data, so ranges taken from the index cover the whole envelope.
        b.entries.push_back({id, b.buf.size(), static_cast<uint32_t>(sealed.size())});
        b.buf.insert(b.buf.end(), sealed.begin(), sealed.end());
      }
      versions.push_back(f);
    }
    std::string key = layout::pack_key(name).value();
    auto done = std::move(b).finish(keys, key);
    EXPECT_OK(local->put(key, done.bytes));
    EXPECT_OK(repo->put_sealed(layout::index_key(kDev, seq),
                               IndexSegment{name, done.bytes.size(), done.entries, 1}));
    EXPECT_OK(repo->put_sealed(layout::journal_key(kDev, seq),
                               JournalSegment{kDev, seq, versions, {}, {}}));
    packs.push_back(name);
    // Drops the three puts made above, so that tests count reads alone.
    rec->clear();
    return versions;
  }

  // Call this after the last add_pack a test needs: the tests pass the returned object on as it
  // stands, and clearing the recording here sets the counts back to zero before the first fetch.
  Catalog catalog() {
    Catalog c = repo->catalog().value();
    rec->clear();
    return c;
  }

  // `pack` counts the add_pack calls from 0 and must be below packs.size(), as the index is not
  // checked.
  std::string key_of(size_t pack) const { return layout::pack_key(packs[pack]).value(); }

  uint64_t seq = 0;
  std::vector<std::string> packs;
};

// Sixteen files of one chunk each, all in one pack.
std::vector<Source> sixteen() {
  std::vector<Source> files;
  // The loop number is also the seed, so the contents differ and no two files share a chunk. A
  // shared chunk would change how much of the pack counts as needed.
  for (int i = 0; i < 16; ++i)
    files.push_back({fmt::format("f{:02}", i), pseudo_random(1000, i)});
  return files;
}

// `n` must not be larger than all.size(), or the end iterator lies outside the vector.
std::vector<FileVersion> first(const std::vector<FileVersion>& all, size_t n) {
  return {all.begin(), all.begin() + static_cast<ptrdiff_t>(n)};
}

TEST(Fetcher, ReadsAPackWholeWhenAtLeastHalfOfItIsNeeded) {
  PackedVault v;
  const std::vector<Source> files = sixteen();
  auto versions = v.add_pack(files);
  Catalog c = v.catalog();

  // Nine of sixteen equal chunks are about 56% of the chunk bytes, and the seven used further down
  // about 44%. Both keep some distance from one half, so the pack's bytes outside its chunks don't
  // tip the choice.
  auto nine = first(versions, 9);
  Fetcher whole(*v.repo, c, nine);
  for (size_t i = 0; i < nine.size(); ++i)
    EXPECT_EQ(util::as_text(whole.read(nine[i]).value()), files[i].content);
  EXPECT_EQ(v.rec->keys("get"), std::vector<std::string>{v.key_of(0)});
  EXPECT_EQ(v.rec->count("get_range"), 0u);
  // A whole read is charged with the full pack, including the seven chunks nobody asked for. The
  // ranged reader below is charged with the sum of the sealed lengths it requested.
  EXPECT_EQ(whole.fetched(), c.pack(v.packs[0])->len);

  v.rec->clear();
  auto seven = first(versions, 7);
  Fetcher ranged(*v.repo, c, seven);
  for (const FileVersion& f : seven)
    ASSERT_OK(ranged.read(f));
  EXPECT_EQ(v.rec->count("get"), 0u);
  // Reads by range come in the order of the read calls, one per chunk, so call i can be compared
  // with the location of file i.
  std::vector<Call> calls = v.rec->calls();
  ASSERT_EQ(calls.size(), 7u);
  uint64_t total = 0;
  for (size_t i = 0; i < 7; ++i) {
    auto at = c.chunk(seven[i].chunks[0]).value();
    EXPECT_EQ(calls[i].op, "get_range");
    EXPECT_EQ(calls[i].key, v.key_of(0));
    EXPECT_EQ(calls[i].offset, at.offset);
    EXPECT_EQ(calls[i].len, at.len);
    total += at.len;
  }
  EXPECT_EQ(ranged.fetched(), total);
}

// The catalogue's answers, without the length of any pack.
struct NoPackLengths : Locate {
  explicit NoPackLengths(const Locate& base) : inner(base) {}
  std::optional<ChunkLocation> chunk(const ChunkId& id) const override { return inner.chunk(id); }
  // Without a length the needed share of a pack cannot be worked out. All sixteen chunks are
  // wanted in the test below, which would otherwise mean one whole read, yet sixteen ranges are
  // expected.
  std::optional<PackLocation> pack(std::string_view) const override { return std::nullopt; }
  // Held by reference, so the wrapped catalogue has to outlive this object.
  const Locate& inner;
};

TEST(Fetcher, APackOfUnknownLengthIsReadByRange) {
  PackedVault v;
  auto versions = v.add_pack(sixteen());
  Catalog c = v.catalog();
  NoPackLengths locate(c);
  Fetcher f(*v.repo, locate, versions);
  for (const FileVersion& version : versions)
    ASSERT_OK(f.read(version));
  EXPECT_EQ(v.rec->count("get"), 0u);
  EXPECT_EQ(v.rec->count("get_range"), 16u);
}

TEST(Fetcher, AChunkCountedTwiceCanTipAPackOver) {
  PackedVault v;
  auto versions = v.add_pack({{"a", pseudo_random(3000, 1)},
                              {"b", pseudo_random(3000, 2)},
                              {"c", pseudo_random(3000, 3)}});
  Catalog c = v.catalog();
  // Same chunks under another path. One chunk of 3000 bytes out of three is a third of the chunk
  // bytes and is read by range; named by two versions it counts as 6000 of 9000, two thirds, and
  // the pack is read whole.
  FileVersion copy = versions[0];
  copy.path = "copy of a";

  Fetcher once(*v.repo, c, first(versions, 1));
  ASSERT_OK(once.read(versions[0]));
  EXPECT_EQ(v.rec->count("get_range"), 1u);

  v.rec->clear();
  std::vector<FileVersion> both = {versions[0], copy};
  Fetcher twice(*v.repo, c, both);
  // The first read downloads the pack and the second is served from it, which is why a single
  // "get" is expected for two files.
  ASSERT_OK(twice.read(copy));
  ASSERT_OK(twice.read(versions[0]));
  EXPECT_EQ(v.rec->keys("get"), std::vector<std::string>{v.key_of(0)});
  EXPECT_EQ(v.rec->count("get_range"), 0u);
}

TEST(Fetcher, KeepsTheLastFourPacks) {
  PackedVault v;
  std::vector<FileVersion> versions;
  for (int i = 0; i < 5; ++i)
    versions.push_back(v.add_pack({{fmt::format("p{}", i), pseudo_random(2000, i)}})[0]);
  Catalog c = v.catalog();
  Fetcher f(*v.repo, c, versions);
  for (const FileVersion& version : versions)
    ASSERT_OK(f.read(version));
  // The pack read longest ago went; reading from it again reads it whole again.
  ASSERT_OK(f.read(versions[1]));
  // After the loop the cache holds packs 1 to 4. Reading pack 1 again is a hit and makes no call,
  // but it does not renew the pack's place: fetching pack 0 now pushes out pack 1, as the check on
  // the cache further down shows. The order is that of download, not of last use.
  ASSERT_OK(f.read(versions[0]));
  std::vector<std::string> expected;
  for (size_t i = 0; i < 5; ++i)
    expected.push_back(v.key_of(i));
  expected.push_back(v.key_of(0));
  EXPECT_EQ(v.rec->keys("get"), expected);

  // The cache passes to the next fetcher, which reads nothing again.
  PackCache cache = std::move(f).into_cache();
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_FALSE(cache.contains(v.packs[1]));
  v.rec->clear();
  // Packs 2, 3, 4 and 0 are handed over. Version 4 is therefore read without a call, and fetched()
  // stays at 0 because it counts what this fetcher downloaded itself, not what it was given.
  Fetcher next(*v.repo, c, versions, std::move(cache));
  ASSERT_OK(next.read(versions[4]));
  EXPECT_EQ(v.rec->calls().size(), 0u);
  EXPECT_EQ(next.fetched(), 0u);
  cache = std::move(next).into_cache();
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
}

TEST(Fetcher, WhileAPackDownloadsOtherThreadsReadChunksOfOtherPacks) {
  PackedVault v;
  auto whole = v.add_pack(sixteen());
  std::vector<Source> others;
  for (int i = 0; i < 16; ++i)
    others.push_back({fmt::format("g{:02}", i), pseudo_random(1000, 100 + i)});
  auto ranged = v.add_pack(others);
  Catalog c = v.catalog();
  // All of the first pack is wanted, so it is read whole; one chunk in sixteen of the second is
  // wanted, so that pack is read by range. The test needs both kinds of read at once.
  std::vector<FileVersion> wanted = whole;
  wanted.push_back(ranged[0]);
  Fetcher f(*v.repo, c, wanted);

  // The whole pack's download stands still until the test lets it go on.
  std::promise<void> started, go_on;
  std::shared_future<void> released = go_on.get_future().share();
  v.rec->set_hook([&, first = true](const Call& call) mutable -> std::optional<Error> {
    // The exchange lets just the first "get" block. Without it a second whole read would call
    // set_value again, which throws on a promise that is already satisfied. Testing the operation
    // first lets range reads through without touching the flag.
    if (call.op == "get" && std::exchange(first, false)) {
      started.set_value();
      released.wait();
    }
    return std::nullopt;
  });
  auto downloading = std::async(std::launch::async, [&] { return f.read(whole[0]); });
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto same_pack = std::async(std::launch::async, [&] { return f.read(whole[1]); });
  auto other_pack = std::async(std::launch::async, [&] { return f.read(ranged[0]); });
  // The wait has a time limit and comes before the release. If a range read were held up by the
  // download, the result would be false and the test would fail instead of hanging.
  const bool other_went_on =
      other_pack.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Has to come before the get() calls below: the downloading thread is blocked on this promise,
  // and waiting for its result first would never end.
  go_on.set_value();
  EXPECT_TRUE(other_went_on) << "a range read waited for another pack's download";
  EXPECT_EQ(util::as_text(other_pack.get().value()), others[0].content);
  EXPECT_EQ(util::as_text(downloading.get().value()), sixteen()[0].content);
  EXPECT_EQ(util::as_text(same_pack.get().value()), sixteen()[1].content);
  // The pack both wanted was downloaded once.
  EXPECT_EQ(v.rec->keys("get"), std::vector<std::string>{v.key_of(0)});
}

// The catalogue's answers, with one chunk's location replaced.
struct Misplaced : Locate {
  // Just the location of `moved` is replaced. Pack lengths still come from the real catalogue, so
  // the choice between whole and ranged reads works as usual and the false location is the one
  // thing wrong.
  Misplaced(const Locate& base, ChunkId moved, ChunkLocation to) : inner(base), id(moved), at(to) {}
  std::optional<ChunkLocation> chunk(const ChunkId& c) const override {
    return c == id ? std::optional(at) : inner.chunk(c);
  }
  std::optional<PackLocation> pack(std::string_view name) const override {
    return inner.pack(name);
  }
  const Locate& inner;
  ChunkId id;
  ChunkLocation at;
};

TEST(Fetcher, Damage) {
  PackedVault v;
  auto versions = v.add_pack({{"a", pseudo_random(3000, 1)}, {"b", pseudo_random(3000, 2)}});
  Catalog c = v.catalog();
  const std::string key = v.key_of(0);
  const uint64_t len = c.pack(v.packs[0])->len;

  ChunkId unknown;
  unknown.bytes.fill(9);
  Fetcher f(*v.repo, c, versions);
  EXPECT_EQ(f.chunk(unknown).error(),
            Error::corrupt(fmt::format("chunk {} is not in any index", unknown.to_hex())));

  // A chunk said to lie past the end of a cached pack, and of one read whole.
  const ChunkId b = versions[1].chunks[0];
  // Offset len - 10 plus 11 bytes ends at len + 1, one byte past the end, the smallest overrun
  // there is.
  Misplaced beyond(c, b, {v.packs[0], len - 10, 11});
  // Needed twice, "a" makes the pack worth reading whole.
  const std::vector<FileVersion> a_twice = {versions[0], versions[0], versions[1]};
  // Two fetchers reach the same check by different ways: this one finds the pack already cached by
  // reading "a", while `fresh` downloads it for the bad chunk itself.
  Fetcher cached(*v.repo, beyond, a_twice);
  ASSERT_OK(cached.read(versions[0]));
  EXPECT_EQ(cached.chunk(b).error(),
            Error::corrupt(fmt::format("{} is shorter than its index says", key)));
  Fetcher fresh(*v.repo, beyond, a_twice);
  EXPECT_EQ(fresh.chunk(b).error(),
            Error::corrupt(fmt::format("{} is shorter than its index says", key)));
  PackCache left = std::move(fresh).into_cache();
  // A pack that turned out too short for its index is not kept, so the bad download isn't passed
  // on to the next fetcher.
  EXPECT_EQ(left.size(), 0u);

  // A wrong offset inside the pack: the envelope does not open.
  Misplaced shifted(c, b, {v.packs[0], 1, c.chunk(b)->len});
  EXPECT_TRUE(Fetcher(*v.repo, shifted, versions).chunk(b).error().is(Error::Kind::Corrupt));

  // A pack name too short to have a key.
  Misplaced short_name(c, b, {"a", 0, 10});
  EXPECT_TRUE(Fetcher(*v.repo, short_name, versions).chunk(b).error().is(Error::Kind::Corrupt));

  // Content that does not hash to the version's hash.
  FileVersion wrong = versions[0];
  wrong.hash = std::string(64, '0');
  // The version was not among those given to the constructor, and its chunks are still read. That
  // list guides how packs are fetched; it does not limit what may be read. Here the failure comes
  // from the final hash alone.
  auto r = Fetcher(*v.repo, c, {}).read(wrong);
  EXPECT_EQ(r.error(), Error::corrupt("a: content doesn't match its recorded hash"));

  // A missing pack is the back end's error.
  fs::remove(v.dir / key);
  // A new fetcher is needed, since one with the pack in its cache would not have to ask the back
  // end.
  EXPECT_EQ(Fetcher(*v.repo, c, versions).chunk(b).error(), Error::not_found(key));
}

TEST(Fetcher, VersionWithoutChunks) {
  PackedVault v;
  Catalog c = v.catalog();
  Fetcher f(*v.repo, c, {});
  FileVersion empty;
  empty.path = "empty";
  empty.hash = util::to_hex(util::blake3::hash({}));
  EXPECT_TRUE(f.read(empty).value().empty());
  // A recorded size alone allocates nothing, and is refused.
  empty.size = 1 << 30;
  EXPECT_EQ(
      f.read(empty).error(),
      Error::corrupt("empty: its chunks hold 0 bytes, not the 1073741824 its record declares"));
  // The size is made right again, so that the hash is the one thing left to refuse.
  empty.size = 0;
  empty.hash = std::string(64, 'f');
  EXPECT_EQ(f.read(empty).error(),
            Error::corrupt("empty: content doesn't match its recorded hash"));
}

struct timespec mtime_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mtim;
}

TEST(Fetcher, WritesFilesWithTheirTime) {
  PackedVault v;
  // 5000 bytes in pieces of 1024 give four full chunks and one of 904, so writing "big" has to
  // join five chunks in order.
  auto versions = v.add_pack({{"big", pseudo_random(5000, 1)}, {"late", "x", 0}}, 1024);
  ASSERT_EQ(versions[0].chunks.size(), 5u);
  Catalog c = v.catalog();
  TempDir out;
  Fetcher f(*v.repo, c, versions);
  ASSERT_OK(f.write_file(versions[0], out / "big"));
  EXPECT_EQ(read_file(out / "big"), pseudo_random(5000, 1));
  EXPECT_EQ(mtime_of(out / "big").tv_sec, 1'600'000'000);
  EXPECT_EQ(mtime_of(out / "big").tv_nsec, 123'456'789);

  // A modification time of zero or less is not applied: the file keeps the time at which it was
  // written, which is later than the 1.6 billion seconds compared with. The second pass also
  // writes over the file left by the first.
  for (int64_t ns : {0, -5}) {
    FileVersion late = versions[1];
    late.modified_ns = ns;
    ASSERT_OK(f.write_file(late, out / "late"));
    EXPECT_GT(mtime_of(out / "late").tv_sec, 1'600'000'000);
  }

  // A hash mismatch fails after the content was written.
  FileVersion wrong = versions[0];
  wrong.hash = std::string(64, '0');
  EXPECT_TRUE(f.write_file(wrong, out / "wrong").error().is(Error::Kind::Corrupt));
  // All 5000 bytes stay on disk after the error. A caller therefore has to write to a place it can
  // discard, and move the file to its real name after success.
  EXPECT_EQ(fs::file_size(out / "wrong"), 5000u);
  EXPECT_EQ(f.write_file(versions[0], out / "no/such/folder").error().kind(),
            Error::Kind::NotFound);
}

TEST(Restore, SafeRelativePaths) {
  // Dots matter when they make up a whole component, so "..a" and "a.." pass. A backslash is an
  // ordinary character in a name here, which makes "a\\..\\b" one component and not a way up.
  for (std::string_view ok : {"a", "a/b", "a b/c.txt", ".hidden", "..a", "a..", "a\\..\\b"}) {
    auto r = restore::safe_relative(ok);
    ASSERT_OK(r);
    EXPECT_EQ(r->string(), ok);
    EXPECT_TRUE(r->is_relative());
  }
  for (std::string_view bad :
       {"", "/etc/x", "../x", "a/../b", "a/..", "./a", "a/./b", "a//b", "a/", ".", "..", "/"}) {
    EXPECT_TRUE(restore::safe_relative(bad).error().is(Error::Kind::Corrupt)) << bad;
  }
  using namespace std::string_view_literals;
  // The sv suffix keeps the characters after the zero byte. As a plain C string the argument would
  // end at "a", which is an acceptable path, and nothing would be tested.
  EXPECT_TRUE(restore::safe_relative("a\0/../../x"sv).error().is(Error::Kind::Corrupt));
  EXPECT_EQ(restore::safe_relative("../\"q\\\n").error(),
            Error::corrupt(R"(refusing to write to unsafe path "../\"q\\\n")"));
}

TEST(Restore, TemporarySiblings) {
  fs::path a = restore::temp_beside("/x/y/file.txt");
  fs::path b = restore::temp_beside("/x/y/file.txt");
  EXPECT_NE(a, b);
  // Sharing the target's folder keeps both names on one file system, which a rename needs.
  EXPECT_EQ(a.parent_path(), "/x/y");
  std::string name = a.filename().string();
  // Five characters of prefix, twelve hex digits and four of suffix, 21 in all.
  ASSERT_EQ(name.size(), 5u + 12 + 4);
  EXPECT_TRUE(name.starts_with(".~fh-") && name.ends_with(".tmp"));
  EXPECT_TRUE(util::from_hex(name.substr(5, 12)));
  EXPECT_EQ(restore::temp_beside("file").parent_path(), "");
}

// Places each version's first chunk in a pack with a given order number.
struct Ordered : Locate {
  std::optional<ChunkLocation> chunk(const ChunkId& id) const override {
    // The first byte of an id picks an entry of `names` and the second is the offset. Zero stands
    // for a chunk that no index knows.
    if (id.bytes[0] == 0) return std::nullopt;
    return ChunkLocation{names[id.bytes[0]], id.bytes[1], 1};
  }
  std::optional<PackLocation> pack(std::string_view name) const override {
    if (name == "unknown") return std::nullopt;
    return PackLocation{100, static_cast<size_t>(name[0] - '0')};
  }
  // The names are out of step with their positions on purpose: byte 1 gives pack "3", byte 2 pack
  // "1" and byte 3 pack "2". Sorting by the id's byte instead of the pack's order number would put
  // "in3" first and fail.
  std::vector<std::string> names = {"", "3", "1", "2", "unknown"};
};

TEST(Restore, SortForDownloadGroupsByPack) {
  auto at = [](std::string path, uint8_t pack, uint8_t offset) {
    FileVersion f;
    f.path = std::move(path);
    ChunkId id;
    id.bytes[0] = pack;
    id.bytes[1] = offset;
    f.chunks.push_back(id);
    return f;
  };
  FileVersion none;
  none.path = "none";
  std::vector<FileVersion> list = {at("in3", 1, 0),     at("in1b", 2, 9), at("unknown pack", 4, 0),
                                   at("in1a", 2, 1),    at("in2", 3, 0),  none,
                                   at("unplaced", 0, 0)};
  // Versions without a chunk or without a location come first, then packs by order number and,
  // inside a pack, by offset: "in1a" at 1 before "in1b" at 9. A chunk whose pack is not known goes
  // last.
  restore::sort_for_download(list, Ordered{});
  std::vector<std::string> order;
  for (const FileVersion& f : list)
    order.push_back(f.path);
  EXPECT_EQ(order, (std::vector<std::string>{"none", "unplaced", "in1a", "in1b", "in2", "in3",
                                             "unknown pack"}));
}

// Keeps state from one call to the next: `written` goes on growing and a stop signal once given is
// not reset here. Tests that need a clean start make a new object.
struct RestoreRun {
  std::vector<std::string> written;
  util::StopSignal stop;
  std::function<void(const FileVersion&)> also;

  Result<restore::Restored> operator()(PackedVault& v, const Catalog& c,
                                       std::span<const FileVersion> versions, const fs::path& dest,
                                       bool overwrite) {
    return restore::restore_until(
        *v.repo, c, {versions.begin(), versions.end()}, dest, overwrite,
        [&](const FileVersion& f) {
          written.push_back(f.path);
          // Runs after the path is recorded and between two files, so a test can stop the run or
          // change the folder at a known point.
          if (also) also(f);
        },
        stop);
  }
};

TEST(Restore, WritesEveryVersionPackByPack) {
  PackedVault v;
  auto later = v.add_pack({{"z/late", "late"}});
  auto early = v.add_pack({{"b", "bee"}, {"a/deep/file", pseudo_random(9000, 4)}}, 4000);
  Catalog c = v.catalog();
  // The first pack's index segment is listed first: its versions come first.
  std::vector<FileVersion> all = {early[1], later[0], early[0]};
  TempDir out;
  RestoreRun run;
  auto r = run(v, c, all, out.path(), false);
  ASSERT_OK(r);
  EXPECT_EQ(run.written, (std::vector<std::string>{"z/late", "b", "a/deep/file"}));
  EXPECT_EQ(r->files, 3u);
  // Counts the plain content, 9007 bytes in all. `fetched` below counts what was downloaded,
  // sealed chunks and a whole pack, so the two figures differ.
  EXPECT_EQ(r->bytes, 4u + 3 + 9000);
  EXPECT_EQ(r->skipped, 0u);
  EXPECT_FALSE(r->stopped);
  // The small pack is mostly its table and is read by range; the other whole.
  EXPECT_EQ(r->fetched, c.chunk(later[0].chunks[0])->len + c.pack(v.packs[1])->len);
  EXPECT_EQ(read_file(out / "a/deep/file"), pseudo_random(9000, 4));
  EXPECT_EQ(mtime_of(out / "b").tv_nsec, 123'456'789);
  EXPECT_EQ(entries_below(out.path()),
            (std::vector<std::string>{"a", "a/deep", "a/deep/file", "b", "z", "z/late"}));

  auto nothing = run(v, c, {}, out.path(), false);
  EXPECT_EQ(nothing.value(), restore::Restored{});
}

TEST(Restore, StopFlag) {
  PackedVault v;
  auto versions = v.add_pack({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  Catalog c = v.catalog();
  TempDir out;
  RestoreRun already;
  already.stop.stop();
  auto r = already(v, c, versions, out.path(), false);
  EXPECT_EQ(r.value(), (restore::Restored{0, 0, 0, 0, true, {}}));
  EXPECT_TRUE(fs::is_empty(out.path()));

  RestoreRun midway;
  midway.also = [&](const FileVersion&) { midway.stop.stop(); };
  r = midway(v, c, versions, out.path(), false);
  // The signal given after "a" takes effect before "b" is begun. A file already finished stays and
  // is counted.
  EXPECT_EQ(r->files, 1u);
  EXPECT_TRUE(r->stopped);
  EXPECT_EQ(entries_below(out.path()), std::vector<std::string>{"a"});
}

TEST(Restore, ExistingTargetsWithoutOverwriteAreKept) {
  PackedVault v;
  auto versions = v.add_pack({{"file", "new"}, {"dir", "new"}, {"fresh", "new"}});
  Catalog c = v.catalog();
  TempDir out;
  write_file(out / "file", "old");
  fs::create_directories(out / "dir");
  RestoreRun run;
  auto r = run(v, c, versions, out.path(), false);
  ASSERT_OK(r);
  // A folder in the target's place counts as an existing target just as a file does, and skipped
  // versions don't reach the callback.
  EXPECT_EQ(r->skipped, 2u);
  EXPECT_EQ(r->files, 1u);
  EXPECT_EQ(run.written, std::vector<std::string>{"fresh"});
  EXPECT_EQ(read_file(out / "file"), "old");
  EXPECT_TRUE(fs::is_directory(out / "dir"));
}

TEST(Restore, ATargetThatAppearsDuringTheWriteIsKept) {
  PackedVault v;
  auto versions = v.add_pack({{"racy", "from the vault"}});
  Catalog c = v.catalog();
  TempDir out;
  // Something else creates the target while the chunk is being fetched,
  // after the check for an existing target.
  v.rec->set_hook([&](const Call& call) -> std::optional<Error> {
    if (call.key == v.key_of(0)) write_file(out / "racy", "someone else's");
    return std::nullopt;
  });
  RestoreRun run;
  auto r = run(v, c, versions, out.path(), false);
  // The earlier check found the name free, so the last step itself must refuse a name that exists.
  // A plain rename would replace the other file without an error.
  ASSERT_OK(r);
  EXPECT_EQ(r->skipped, 1u);
  EXPECT_EQ(r->files, 0u);
  EXPECT_EQ(read_file(out / "racy"), "someone else's");
  EXPECT_EQ(entries_below(out.path()), std::vector<std::string>{"racy"});
}

TEST(Restore, OverwriteReplacesFilesButNotDirectories) {
  PackedVault v;
  auto versions = v.add_pack({{"file", "new"}});
  auto dir = v.add_pack({{"dir", "new"}});
  Catalog c = v.catalog();
  TempDir out;
  write_file(out / "file", "old");
  fs::create_directories(out / "dir/inside");
  versions.push_back(dir[0]);
  RestoreRun run;
  auto r = run(v, c, versions, out.path(), true);
  // With overwrite on, a folder at the target is an error that ends the run, while without
  // overwrite the same case is a skip. "file" lies in the earlier pack and has been replaced by
  // then.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Error::Kind::Io)) << r.error().debug();
  EXPECT_EQ(read_file(out / "file"), "new");
  // No temporary file is left behind.
  EXPECT_EQ(entries_below(out.path()), (std::vector<std::string>{"dir", "dir/inside", "file"}));
}

TEST(Restore, AnUnsafePathEndsTheRunAndKeepsWhatWasWritten) {
  PackedVault v;
  auto before = v.add_pack({{"one", "1"}, {"two", "2"}});
  auto unsafe = v.add_pack({{"../escape", "x"}});
  auto after = v.add_pack({{"three", "3"}});
  Catalog c = v.catalog();
  TempDir parent;
  // The target sits one level inside the temporary folder, so "../escape" would land in `parent`,
  // where the listing at the end would show it.
  fs::path out = parent / "out";
  fs::create_directories(out);
  // Given in reverse on purpose. Sorting by pack puts "one" and "two" before the unsafe path and
  // "three" after it, so "three" is not written once the run has ended.
  std::vector<FileVersion> all = {after[0], unsafe[0], before[0], before[1]};
  RestoreRun run;
  auto r = run(v, c, all, out, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::corrupt("refusing to write to unsafe path \"../escape\""));
  EXPECT_EQ(run.written, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(entries_below(parent.path()), (std::vector<std::string>{"out", "out/one", "out/two"}));
}

TEST(Restore, AFailedWriteLeavesNoTemporaryFile) {
  PackedVault v;
  auto versions = v.add_pack({{"a", "content"}});
  Catalog c = v.catalog();
  // Removed after the catalogue was read, so the index still names the pack and the failure comes
  // in the middle of writing.
  fs::remove(v.dir / v.key_of(0));
  TempDir out;
  RestoreRun run;
  auto r = run(v, c, versions, out.path(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::not_found(v.key_of(0)));
  // One call in all: a failed read is not tried again in the other way.
  EXPECT_EQ(v.rec->count("get") + v.rec->count("get_range"), 1u);
  EXPECT_TRUE(fs::is_empty(out.path()));
}

TEST(Restore, AFolderRemovedBetweenItsFilesIsMadeAgain) {
  PackedVault v;
  auto versions = v.add_pack({{"d/a", "first"}, {"d/b", "second"}, {"d/c", "third"}});
  Catalog c = v.catalog();
  TempDir out;
  RestoreRun run;
  run.also = [&](const FileVersion& f) {
    if (f.path == "d/a") fs::remove_all(out / "d");
  };
  auto r = run(v, c, versions, out.path(), false);
  ASSERT_TRUE(r) << r.error().to_string();
  // Counts files written, so "d/a" is included although the callback has deleted it since. The
  // next file has to make its folder again and cannot rely on the one used before.
  EXPECT_EQ(r->files, 3u);
  EXPECT_EQ(entries_below(out.path()), (std::vector<std::string>{"d", "d/b", "d/c"}));
}

TEST(Restore, NeverWritesThroughALinkToAFolder) {
  PackedVault v;
  auto versions = v.add_pack({{"sub/file", "through the link"},
                              {"a/b/c/deep", "through a deeper link"},
                              {"top", "at the top"}});
  Catalog c = v.catalog();
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite);
    TempDir out, outside;
    fs::create_directory_symlink(outside.path(), out / "sub");
    fs::create_directories(out / "a");
    fs::create_directory_symlink(outside.path(), out / "a/b");
    RestoreRun run;
    auto r = run(v, c, versions, out.path(), overwrite);
    // Unlike an unsafe path, a link on the way is no error: the version is skipped with a note and
    // the run goes on to "top". Overwriting makes no difference. The note names the first link
    // met, "a/b", not the whole path.
    ASSERT_OK(r);
    EXPECT_EQ(run.written, std::vector<std::string>{"top"});
    EXPECT_EQ(r->skipped, 2u);
    EXPECT_EQ(r->notes,
              (std::vector<std::string>{
                  "sub/file: not restored: sub is a symbolic link, and links are not followed",
                  "a/b/c/deep: not restored: a/b is a symbolic link, and links are not followed"}));
    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_EQ(entries_below(out.path()), (std::vector<std::string>{"a", "a/b", "sub", "top"}));
  }
}

TEST(Restore, NeverWritesThroughALinkSwappedInWhileItRuns) {
  PackedVault v;
  // One pack each, so that each file is fetched by a call of its own.
  auto one = v.add_pack({{"sub/one", "first"}});
  auto two = v.add_pack({{"sub/two", "second"}});
  Catalog c = v.catalog();
  TempDir out, outside;
  // While the first file is fetched, its folder is moved away and a link to
  // a folder outside takes its place.
  v.rec->set_hook([&](const Call& call) -> std::optional<Error> {
    if (call.key == v.key_of(0)) {
      // This needs "sub" to exist before its file is fetched, and the first pack to be fetched in
      // a single call. A second one would try to move the link onto "moved", and the rename would
      // throw.
      fs::rename(out / "sub", out / "moved");
      fs::create_directory_symlink(outside.path(), out / "sub");
    }
    return std::nullopt;
  });
  RestoreRun run;
  const std::vector<FileVersion> both = {one[0], two[0]};
  auto r = run(v, c, both, out.path(), false);
  ASSERT_OK(r);
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // The file being written lands in the folder it was begun in.
  EXPECT_EQ(read_file(out / "moved/one"), "first");
  // The second file looks "sub" up again and finds the link, so it is skipped; a path checked once
  // for the first file would not have been enough.
  EXPECT_EQ(r->files, 1u);
  EXPECT_EQ(r->notes, std::vector<std::string>{
                          "sub/two: not restored: sub is a symbolic link, and links are not "
                          "followed"});
  EXPECT_EQ(entries_below(out.path()), (std::vector<std::string>{"moved", "moved/one", "sub"}));
}

// Names of our temporaries anywhere below `root`.
std::vector<std::string> temporaries_below(const fs::path& root) {
  std::vector<std::string> out;
  for (const std::string& name : entries_below(root)) {
    // The test is made on the last component, but the path relative to `root` is what is returned.
    if (platform::is_temp_name(fs::path(name).filename().string())) out.push_back(name);
  }
  return out;
}

TEST(Restore, ARunKilledMidwayLeavesNoTemporaryOnceRunAgain) {
  for (auto temporaries :
       {platform::Temporaries::UnnamedWhereSupported, platform::Temporaries::Named}) {
    const bool named = temporaries == platform::Temporaries::Named;
    SCOPED_TRACE(named ? "named temporaries" : "unnamed temporaries");
    PackedVault v;
    auto one = v.add_pack({{"d/one", "first"}});
    auto two = v.add_pack({{"d/two", "second"}});
    Catalog c = v.catalog();
    TempDir out;
    const std::vector<FileVersion> both = {one[0], two[0]};

    // The child works on its own copy of the vault object and the hook, so the parent's recorder
    // has no hook set when it runs the restore again.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Killed while the second file is being written.
      v.rec->set_hook([&](const Call& call) -> std::optional<Error> {
        if (call.key == v.key_of(1)) ::kill(::getpid(), SIGKILL);
        return std::nullopt;
      });
      // Calls restore_until directly, because RestoreRun has no way to choose the kind of
      // temporary.
      util::StopSignal stop;
      (void)restore::restore_until(*v.repo, c, both, out.path(), false, nullptr, stop, temporaries);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that never reached the second pack would leave through _exit(0) and fail here, so
    // the checks below are made just after a real kill.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(read_file(out / "d/one"), "first");
    // SIGKILL lets no cleanup run. A named temporary stays in the folder, while an unnamed one
    // goes with the process that held it open.
    EXPECT_EQ(temporaries_below(out.path()).size(), named ? 1u : 0u);

    RestoreRun again;
    auto r = again(v, c, both, out.path(), false);
    ASSERT_OK(r);
    EXPECT_EQ(r->files, 1u);
    EXPECT_EQ(r->skipped, 1u);
    EXPECT_EQ(read_file(out / "d/two"), "second");
    // The full listing shows that the second run also removed the named temporary of the dead one.
    // "d/one" was complete, so it was skipped.
    EXPECT_EQ(entries_below(out.path()), (std::vector<std::string>{"d", "d/one", "d/two"}));
  }
}

TEST(Restore, LeavesTheTemporariesOfALiveWriterAlone) {
  PackedVault v;
  auto versions = v.add_pack({{"a", "content"}});
  Catalog c = v.catalog();
  TempDir out;
  auto folder = platform::Folder::open(out.path(), false, platform::Temporaries::Named);
  ASSERT_TRUE(folder);
  // `live` and `folder` must stay in scope until the run is over, since they are what makes this
  // writer a live one.
  auto live = folder->temp();
  ASSERT_TRUE(live);
  RestoreRun run;
  ASSERT_OK(run(v, c, versions, out.path(), false));
  // The one left is the live writer's; the run has cleared away its own.
  EXPECT_EQ(temporaries_below(out.path()).size(), 1u);
}

}  // namespace
}  // namespace fernhold::store
