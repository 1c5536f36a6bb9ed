#include "store/local.h"

#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "store/backend_conformance.h"
#include "testing/permissions.h"
#include "testing/temp_dir.h"
#include "util/bytes.h"
#include "util/os_error.h"

namespace fernhold::store {
namespace {

namespace fs = std::filesystem;
using fernhold::testing::drop_permission_override;
using fernhold::testing::TempDir;
using fernhold::testing::write_file;
using KeyList = std::vector<std::string>;
using util::to_bytes;

// A store in a folder of its own that goes away with it.
struct LocalInTempDir : TempDir, Local {
  LocalInTempDir() : Local(TempDir::path()) {}
};

// Each put flushes a file and its folder to disk; a few dozen keys past the
// "page" show everything a store without pages can get wrong there.
using testing::BackendCase;
using testing::BackendConformance;
INSTANTIATE_TEST_SUITE_P(Local, BackendConformance,
                         ::testing::Values(BackendCase{
                             "Local", [] { return std::make_unique<LocalInTempDir>(); }, 60}),
                         testing::backend_case_name);

// All the names below `root`, at any depth.
KeyList names_below(const fs::path& root) {
  KeyList names;
  for (const auto& e : fs::recursive_directory_iterator(root))
    names.push_back(fs::relative(e.path(), root).string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(LocalStore, TemporaryNameReplacesTheLastExtension) {
  struct Case {
    std::string path, temp;
  };
  const Case cases[] = {
      {"v/keys/master.json", "v/keys/master.tmp-0123456789ab"},
      {"v/packs/ab/abcdef", "v/packs/ab/abcdef.tmp-0123456789ab"},
      {"v/checkpoints/d/00000000000000000042.checkpoint",
       "v/checkpoints/d/00000000000000000042.tmp-0123456789ab"},
      {"v/a.b.c", "v/a.b.tmp-0123456789ab"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(local_temp_path(c.path, "0123456789ab"), c.temp);
}

TEST(LocalStore, PutCreatesMissingFoldersAndLeavesNoTemporaryFile) {
  TempDir tmp;
  Local store(tmp / "disk" / "vault");
  ASSERT_TRUE(store.make_ready());
  ASSERT_TRUE(store.put("keys/master.json", to_bytes("{\"v\":1}")));
  ASSERT_TRUE(store.put("keys/master.json", to_bytes("{\"v\":2}")));
  EXPECT_EQ(fernhold::testing::read_file(tmp / "disk/vault/keys/master.json"), "{\"v\":2}");
  EXPECT_EQ(names_below(tmp.path()),
            (KeyList{"disk", "disk/vault", "disk/vault/keys", "disk/vault/keys/master.json"}));
}

// Once made, a vault's folder that is gone (a disk not mounted, its mount
// point left empty) is no empty vault: writes and listings fail, and nothing
// is made in its place that no other computer would ever read.
TEST(LocalStore, AVaultFolderThatIsGoneFailsWritesAndListings) {
  TempDir tmp;
  Local store(tmp / "disk" / "vault");
  ASSERT_TRUE(store.make_ready());
  ASSERT_TRUE(store.put("packs/ab/ab01", to_bytes("x")));
  fs::remove_all(tmp / "disk" / "vault");
  const std::string gone =
      fmt::format("the vault's folder {} is missing", (tmp / "disk/vault").string());
  auto put = store.put("packs/ab/ab02", to_bytes("y"));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind(), Error::Kind::Io);
  EXPECT_EQ(put.error().payload(), gone);
  for (std::string prefix : {"", "packs/", "journal/d/"}) {
    auto listed = store.list(prefix);
    ASSERT_FALSE(listed) << prefix;
    EXPECT_EQ(listed.error().payload(), gone) << prefix;
  }
  EXPECT_EQ(names_below(tmp.path()), KeyList{"disk"});
}

TEST(LocalStore, TemporaryFilesAreHiddenButReadable) {
  LocalInTempDir store;
  write_file(store / "x.tmp-0123456789ab", "left over");
  write_file(store / "journal/d/00000000000000000001.tmp-0123456789ab", "half");
  write_file(store / "journal/d.tmp-0123456789ab/00000000000000000001", "below a temporary name");
  write_file(store / "journal/d/00000000000000000001", "done");

  EXPECT_EQ(store.list("").value(), KeyList{"journal/d/00000000000000000001"});
  EXPECT_EQ(store.list("x").value(), KeyList{});
  EXPECT_TRUE(store.exists("x.tmp-0123456789ab").value());
  EXPECT_EQ(store.get("x.tmp-0123456789ab").value(), to_bytes("left over"));
}

TEST(LocalStore, RangePastTheEndIsAnIoError) {
  LocalInTempDir store;
  const std::string object = fernhold::testing::pseudo_random(100, 3);
  ASSERT_TRUE(store.put("packs/p", to_bytes(object)));
  EXPECT_EQ(store.get_range("packs/p", 90, 10).value(), to_bytes(object.substr(90)));
  struct Span {
    uint64_t offset, len;
  };
  for (Span s : {Span{95, 10}, Span{100, 1}, Span{101, 0}, Span{0, uint64_t{1} << 62},
                 Span{UINT64_MAX, 2}}) {
    auto r = store.get_range("packs/p", s.offset, s.len);
    ASSERT_FALSE(r) << s.offset << "+" << s.len;
    EXPECT_EQ(r.error().kind(), Error::Kind::Io) << r.error().debug();
  }
}

TEST(LocalStore, FoldersAreNotObjects) {
  LocalInTempDir store;
  write_file(store / "d/sub/file", "x");
  EXPECT_FALSE(store.exists("d").value());
  for (auto r : {store.remove("d"), store.put("d", to_bytes("over a folder"))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Io) << r.error().debug();
  }
  auto got = store.get("d");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Error::Kind::Io) << got.error().debug();
  // The failed put cleaned up after itself.
  EXPECT_EQ(names_below(store.path()), (KeyList{"d", "d/sub", "d/sub/file"}));
}

// Whoever can write into a folder vault cannot make a reader wait for ever
// or read without end.
TEST(LocalStore, APipeOrADeviceIsNoObject) {
  LocalInTempDir store;
  fs::create_directories(store / "journal/d");
  ASSERT_EQ(::mkfifo((store / "journal/d/00000000000000000001").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", store / "journal/d/00000000000000000002");
  for (std::string key : {"journal/d/00000000000000000001", "journal/d/00000000000000000002"}) {
    auto got = store.get(key);
    ASSERT_FALSE(got) << key;
    EXPECT_EQ(got.error().kind(), Error::Kind::Io) << key;
    EXPECT_EQ(got.error().payload(), key + " is not a file");
    EXPECT_FALSE(store.get_range(key, 0, 1)) << key;
  }
}

TEST(LocalStore, RefusesKeysThatWouldNameAnotherPlace) {
  TempDir tmp;
  Local store(tmp / "vault");
  const std::string bad[] = {"",       "/etc/x",    "a//b", "a/", "./a",  "a/./b",
                             "a/../b", "../escape", "..",   ".",  "a/..", std::string("a\0b", 3)};
  for (const auto& key : bad) {
    for (auto r : {store.put(key, to_bytes("x")), store.remove(key)}) {
      ASSERT_FALSE(r) << key;
      EXPECT_EQ(r.error().code(), std::errc::invalid_argument) << key;
    }
    EXPECT_EQ(store.get(key).error().code(), std::errc::invalid_argument) << key;
    EXPECT_EQ(store.get_range(key, 0, 1).error().code(), std::errc::invalid_argument) << key;
    EXPECT_FALSE(store.exists(key).value()) << key;
  }
  for (std::string prefix : {"../", "a/../", "a//", "/", "/etc/"})
    EXPECT_EQ(store.list(prefix).error().code(), std::errc::invalid_argument) << prefix;
  // Nothing was written, not even the root.
  EXPECT_EQ(names_below(tmp.path()), KeyList{});

  // Dots inside a part are ordinary characters.
  ASSERT_TRUE(store.make_ready());
  for (std::string key : {"a/.hidden", "a/..b", "a/b.", "...", "a/.tmp"})
    ASSERT_TRUE(store.put(key, to_bytes(key))) << key;
  EXPECT_EQ(store.list("").value(), (KeyList{"...", "a/..b", "a/.hidden", "a/.tmp", "a/b."}));
  EXPECT_EQ(store.list("a/.").value(), (KeyList{"a/..b", "a/.hidden", "a/.tmp"}));
}

TEST(LocalStore, OnlyAMissingFolderListsAsEmpty) {
  TempDir tmp;
  Local store(tmp / "vault");
  ASSERT_TRUE(store.make_ready());
  EXPECT_EQ(store.list("").value(), KeyList{});
  EXPECT_EQ(store.list("journal/d/").value(), KeyList{});
  ASSERT_TRUE(store.put("config.json", to_bytes("{}")));
  ASSERT_TRUE(store.put("journal/d/00000000000000000001", to_bytes("x")));
  ASSERT_TRUE(store.put("packs/ab/ab01", to_bytes("x")));
  // A prefix below a file names a folder that cannot exist.
  EXPECT_EQ(store.list("config.json/").value(), KeyList{});

  // A folder the process may not read must fail the listing: an empty answer
  // would tell cleanup that the objects below it are gone.
  fs::permissions(tmp / "vault/journal/d", fs::perms::none);
  Result<KeyList> whole, journal, packs;
  bool denied = false;
  std::thread([&] {
    if (!drop_permission_override()) return;
    DIR* probe = opendir((tmp / "vault/journal/d").c_str());
    denied = !probe;
    if (probe) closedir(probe);
    whole = store.list("");
    journal = store.list("journal/");
    packs = store.list("packs/");
  }).join();
  fs::permissions(tmp / "vault/journal/d", fs::perms::owner_all);
  if (!denied) GTEST_SKIP() << "cannot take away the permission to read a folder here";

  for (const auto* r : {&whole, &journal}) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), Error::Kind::Io);
    EXPECT_EQ(r->error().code(), std::errc::permission_denied) << r->error().debug();
  }
  // Folders the prefix does not reach are not walked.
  EXPECT_EQ(packs.value(), KeyList{"packs/ab/ab01"});
}

TEST(LocalStore, NamesThatAreNotUtf8BecomeReadableKeys) {
  LocalInTempDir store;
  write_file(store / "bad\xFF/n\xC3", "x");
  EXPECT_EQ(store.list("").value(), KeyList{"bad\xEF\xBF\xBD/n\xEF\xBF\xBD"});
  EXPECT_EQ(store.folders().value(), KeyList{"bad\xEF\xBF\xBD"});
}

TEST(LocalStore, FoldersSkipFilesAndLinks) {
  LocalInTempDir store;
  fs::create_directories(store / "b");
  fs::create_directories(store / "a");
  write_file(store / "c", "x");
  fs::create_directory_symlink("a", store / "link");
  EXPECT_EQ(store.folders().value(), (KeyList{"a", "b"}));

  auto missing = Local(store / "missing").folders();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Error::from_errno(ENOENT));
}

TEST(LocalStore, LinksAreListedNotFollowed) {
  LocalInTempDir store;
  write_file(store / "real/inner", "x");
  fs::create_directories(store / "links");
  fs::create_directory_symlink("../real", store / "links/dir");
  fs::create_symlink("../real/inner", store / "links/file");
  EXPECT_EQ(store.list("links/").value(), (KeyList{"links/dir", "links/file"}));
  EXPECT_FALSE(store.exists("links/dir").value());
  EXPECT_TRUE(store.exists("links/file").value());
}

// Creating a vault takes "absent" as leave to write its keys, so only a path
// that is really missing may answer false.
TEST(LocalStore, OnlyAMissingPathIsAbsent) {
  TempDir tmp;
  Local store(tmp / "vault");
  EXPECT_EQ(store.exists("config.json").value(), false);
  ASSERT_TRUE(store.make_ready());
  ASSERT_TRUE(store.put("config.json", to_bytes("{}")));
  EXPECT_EQ(store.exists("config.json").value(), true);
  EXPECT_EQ(store.exists("config.json/below").value(), false);

  fs::create_symlink("loop", tmp / "loop");
  auto looped = Local(tmp / "loop").exists("config.json");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().kind(), Error::Kind::Io);
  EXPECT_EQ(looped.error().code(), std::errc::too_many_symbolic_link_levels);
}

TEST(LocalStore, NotFoundMapsOnlyAMissingFile) {
  EXPECT_EQ(backend::not_found(util::os_error(ENOENT), "packs/p"), Error::not_found("packs/p"));
  Error other = backend::not_found(util::os_error(EACCES), "packs/p");
  EXPECT_EQ(other, Error::io(util::os_error(EACCES)));
}

}  // namespace
}  // namespace fernhold::store
