/*
 * Exercises creating, opening and using a vault on disk, checking the results and also which back
 * end calls were made and in what order. Calls made through backend() show up in rec, while the
 * tests read, damage or copy files directly under dir, or write through local, to set up states
 * the repository would not produce itself. A Location starts without a vault; a TestVault already
 * has one, whose master key is filled with 0x11 unless the test passes another value. Many tests
 * clear the recording first so that only the calls under test are counted.
 */
#include "store/repo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "store/format.h"
#include "store/layout.h"
#include "store/local.h"
#include "store/recording_backend.h"
#include "store/vault_fixture.h"
#include "testing/expected.h"
#include "testing/temp_dir.h"

namespace fernhold::store {
namespace {

namespace fs = std::filesystem;
using fernhold::testing::read_file;
using fernhold::testing::TempDir;
using fernhold::testing::write_file;
using testing::cheap_wrap;
using testing::Recording;
using testing::RecordingBackend;
using testing::test_key;
using testing::TestVault;

// Every file below a folder with its content.
std::map<std::string, std::string> contents(const fs::path& root) {
  // Keys are paths relative to the root, and the map is sorted, so two snapshots compare equal
  // whatever order the folder is walked in. Folders themselves are not recorded, so a new empty
  // one would go unnoticed.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_file(e.path());
  }
  return out;
}

using Location = testing::TestLocation;

// Opens without a passphrase, using a key made from one repeated byte: 0x11 is the default vault's
// own key, 0x22 a stranger's.
Result<RepoPtr> open_with(TestVault& v, uint8_t key_fill) {
  return Repo::open_with_key(v.backend(), MasterKey(test_key(key_fill)));
}

TEST(MasterKey, MovingLeavesZerosBehind) {
  MasterKey a(test_key(0x5a));
  MasterKey b(std::move(a));
  EXPECT_EQ(b.bytes(), test_key(0x5a));
  // Reading a moved-from object is deliberate here: the class promises zeros, so that no second
  // copy of the key stays behind in memory.
  EXPECT_EQ(a.bytes(), test_key(0));  // NOLINT(bugprone-use-after-move)
  MasterKey c(test_key(1));
  // Assignment has to replace the key c already holds as well as clear b.
  c = std::move(b);
  EXPECT_EQ(c.bytes(), test_key(0x5a));
  EXPECT_EQ(b.bytes(), test_key(0));  // NOLINT(bugprone-use-after-move)
}

TEST(Config, PrettyJsonAndReadingRules) {
  // The chunk sizes are 64 KiB, 1 MiB and 8 MiB. The text is compared exactly, so field order, the
  // two-space indent and the lack of a final newline are all fixed.
  Config c{1, "00112233445566778899aabbccddeeff", 65536, 1048576, 8388608, 1700000000123};
  EXPECT_EQ(c.to_json(),
            "{\n  \"format\": 1,\n  \"repo_id\": \"00112233445566778899aabbccddeeff\",\n"
            "  \"chunk_min\": 65536,\n  \"chunk_avg\": 1048576,\n  \"chunk_max\": 8388608,\n"
            "  \"created_ms\": 1700000000123\n}");
  EXPECT_EQ(Config::from_json(c.to_json()).value(), c);
}

// Creating with the built-in Argon2 parameters, then opening with the
// passphrase: the only test that pays for real key derivations.
TEST(Repo, CreatesThenOpensWithThePassphrase) {
  Location loc;
  auto made = Repo::init(loc.backend(), "correct horse");
  ASSERT_OK(made);
  // The order matters: config.json goes last, and it is the only object whose existence is
  // checked. A creation that stops early therefore leaves no config.json and can simply be run
  // again.
  EXPECT_EQ(loc.rec->keys("put"),
            (std::vector<std::string>{"keys/master.json", "keys/check", "config.json"}));
  EXPECT_EQ(loc.rec->keys("exists"), std::vector<std::string>{"config.json"});
  // The unit is KiB, so the built-in derivation uses 64 MiB of memory.
  EXPECT_EQ(WrappedKey::from_json(read_file(loc.dir / "keys/master.json")).value().m_kib, 65536u);

  std::string config = read_file(loc.dir / "config.json");
  Config parsed = Config::from_json(config).value();
  EXPECT_EQ(parsed.repo_id, (*made)->repo_id());
  EXPECT_TRUE(layout::is_pack_name(parsed.repo_id));  // 32 lowercase hex digits, like pack names
  // Only the id and the time are taken from the file; rebuilding the rest from constants pins the
  // default format and chunk sizes.
  EXPECT_EQ(config,
            (Config{1, parsed.repo_id, 65536, 1048576, 8388608, parsed.created_ms}.to_json()));
  // Allows ten minutes (600000 ms) either way.
  EXPECT_NEAR(static_cast<double>(parsed.created_ms), static_cast<double>(now_ms()), 600000.0);

  // Written through the handle from init and read back below through the one from open, which
  // works only if both derive the same keys.
  JournalSegment seg{"d", 1, {}, {}, {}};
  ASSERT_OK((*made)->put_sealed(layout::journal_key("d", 1), seg));

  auto opened = Repo::open(loc.backend(), "correct horse");
  ASSERT_OK(opened);
  EXPECT_EQ((*opened)->repo_id(), (*made)->repo_id());
  EXPECT_EQ((*opened)->master(), (*made)->master());
  EXPECT_EQ((*opened)->get_sealed<JournalSegment>(layout::journal_key("d", 1)).value(), seg);
}

TEST(Repo, CreatingWhereAVaultExistsTouchesNothing) {
  TestVault v;
  auto before = contents(v.dir.path());
  auto again = Repo::init_with_key(v.backend(), MasterKey(test_key(0x22)), "other", cheap_wrap);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), Error::already_exists());
  EXPECT_EQ(again.error().to_string(), "a repository already exists there");
  // Catches a rewrite with identical bytes, which comparing the contents would miss. It relies on
  // the fixture's own creation not being in the recording.
  EXPECT_EQ(v.rec->count("put"), 0u);
  EXPECT_EQ(contents(v.dir.path()), before);
}

TEST(Repo, CreatingOverLeftoversOfAnUnfinishedCreationReplacesThem) {
  Location loc;
  // Key files without config.json are what a creation leaves when it stops before its last put.
  write_file(loc.dir / "keys/master.json", "left over");
  write_file(loc.dir / "keys/check", "left over");
  auto made = Repo::init_with_key(loc.backend(), MasterKey(test_key(3)), "pass", cheap_wrap);
  ASSERT_OK(made);
  EXPECT_NE(read_file(loc.dir / "keys/master.json"), "left over");
  EXPECT_NE(read_file(loc.dir / "keys/check"), "left over");
  // The two ways of opening cover both replaced files: the passphrase needs the new
  // keys/master.json, and both need a keys/check that fits the new key.
  ASSERT_OK(Repo::open(loc.backend(), "pass"));
  ASSERT_OK(Repo::open_with_key(loc.backend(), MasterKey(test_key(3))));
}

TEST(Repo, OpeningAnEmptyLocationReadsOnlyConfig) {
  Location loc;
  for (bool with_key : {false, true}) {
    loc.rec->clear();
    auto r = with_key ? Repo::open_with_key(loc.backend(), MasterKey(test_key(1)))
                      : Repo::open(loc.backend(), "pass");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::not_found("a repository (no config.json)"));
    EXPECT_EQ(r.error().to_string(), "a repository (no config.json) not found in the repository");
    // Counts calls of every kind, so an extra exists or list would fail here even though the check
    // of gets below would pass.
    ASSERT_EQ(loc.rec->calls().size(), 1u);
    EXPECT_EQ(loc.rec->keys("get"), std::vector<std::string>{"config.json"});
  }
}

TEST(Repo, ConfigChecks) {
  TestVault v;
  const std::string id = v.repo->repo_id();
  // Replaces config.json behind the back end and opens with the right key, so the outcome depends
  // on the config text alone.
  auto with_config = [&](const std::string& text) {
    write_file(v.dir / "config.json", text);
    return open_with(v, 0x11);
  };
  auto format2 = with_config(R"({"format":2,"repo_id":")" + id +
                             R"(","chunk_min":1,"chunk_avg":2,"chunk_max":3,"created_ms":0})");
  ASSERT_FALSE(format2);
  // The text is complete apart from the unsupported number, and this error comes without the
  // "config.json: " prefix that parse errors carry.
  EXPECT_EQ(format2.error(),
            Error::corrupt("repository format 2 is not supported by this version"));

  auto no_time = with_config(R"({"format":1,"repo_id":")" + id +
                             R"(","chunk_min":1,"chunk_avg":2,"chunk_max":3})");
  ASSERT_FALSE(no_time);
  EXPECT_TRUE(no_time.error().is(Error::Kind::Corrupt));
  EXPECT_TRUE(no_time.error().payload().starts_with("config.json: ")) << no_time.error().debug();

  auto garbage = with_config("not json");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().payload().starts_with("config.json: "));

  // Other chunk sizes and unknown keys do not matter.
  ASSERT_OK(with_config(R"({"created_ms":-4,"extra":{"a":[1]},"format":1,"repo_id":")" + id +
                        R"(","chunk_min":1,"chunk_avg":2,"chunk_max":3})"));
}

// The steps build on each other: files are damaged or removed one after another in the same vault
// and not restored, so their order must be kept.
TEST(Repo, OpeningFailures) {
  TestVault v;
  auto wrong = Repo::open(v.backend(), "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), Error::wrong_passphrase());

  // Another vault's master key fails at the key check.
  v.rec->clear();
  auto other = open_with(v, 0x22);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), Error::wrong_passphrase());
  // Opening with a key never touches keys/master.json, which only the passphrase path needs.
  EXPECT_EQ(v.rec->keys("get"), (std::vector<std::string>{"config.json", "keys/check"}));

  // Opening with the passphrase reads config.json twice.
  v.rec->clear();
  ASSERT_OK(Repo::open(v.backend(), "pass"));
  // The last two reads are the same pair that opening with a key makes: once the passphrase has
  // unwrapped the master key, the config and the key check are read as above.
  EXPECT_EQ(v.rec->keys("get"), (std::vector<std::string>{"config.json", "keys/master.json",
                                                          "config.json", "keys/check"}));

  // A key check that is damaged is a wrong key too; a missing one is not.
  const std::string check = read_file(v.dir / "keys/check");
  // One byte short, the check no longer opens, and that looks the same as using the wrong key.
  write_file(v.dir / "keys/check", check.substr(0, check.size() - 1));
  EXPECT_EQ(open_with(v, 0x11).error(), Error::wrong_passphrase());
  fs::remove(v.dir / "keys/check");
  EXPECT_EQ(open_with(v, 0x11).error(), Error::not_found("keys/check"));

  // keys/check is already gone by now, yet the error names keys/master.json, because that file is
  // read first.
  write_file(v.dir / "keys/master.json", "{\"kdf\": \"argon2id\"}");
  auto damaged = Repo::open(v.backend(), "pass");
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().is(Error::Kind::Corrupt));
  EXPECT_TRUE(damaged.error().payload().starts_with("keys/master.json: "))
      << damaged.error().debug();
  fs::remove(v.dir / "keys/master.json");
  EXPECT_EQ(Repo::open(v.backend(), "pass").error(), Error::not_found("keys/master.json"));
}

TEST(Repo, ChangingThePassphrase) {
  TestVault v("old");
  ASSERT_OK(v.repo->change_passphrase("new", cheap_wrap));
  // Only the wrapped copy of the master key is rewritten. The master key itself stays the same, so
  // existing records and keys/check remain valid.
  EXPECT_EQ(v.rec->keys("put"), std::vector<std::string>{"keys/master.json"});
  EXPECT_EQ(Repo::open(v.backend(), "old").error(), Error::wrong_passphrase());
  auto opened = Repo::open(v.backend(), "new");
  ASSERT_OK(opened);
  EXPECT_EQ((*opened)->master(), test_key(0x11));
  ASSERT_OK(open_with(v, 0x11));
}

TEST(Repo, KeepsNoReferenceCycles) {
  TestVault v;
  std::weak_ptr<const Repo> weak = v.repo;
  v.repo.reset();
  // If anything the repository owns held a shared pointer back to it, dropping the last outside
  // reference would not free it.
  EXPECT_TRUE(weak.expired());
}

// ---- Sealed records ----

TEST(SealedRecords, AreBoundToTheirKey) {
  TestVault v;
  JournalSegment seg{"dev", 4, {}, {}, {}};
  FileVersion f;
  f.path = "a.txt";
  seg.files.push_back(f);
  const std::string key = layout::journal_key("dev", 4);
  ASSERT_OK(v.repo->put_sealed(key, seg));
  EXPECT_EQ(v.repo->get_sealed<JournalSegment>(key).value(), seg);

  // Copied to another key it no longer opens.
  const std::string copy = layout::journal_key("dev", 5);
  // The bytes are identical and only the key differs, so the failure shows that the key is part of
  // what is authenticated.
  fs::copy_file(v.dir / key, v.dir / copy);
  auto moved = v.repo->get_sealed<JournalSegment>(copy);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().is(Error::Kind::Corrupt));

  EXPECT_EQ(v.repo->get_sealed<JournalSegment>(layout::journal_key("dev", 9)).error(),
            Error::not_found(layout::journal_key("dev", 9)));

  // A record that opens but does not parse names its key.
  ASSERT_OK(v.local->put(key, v.repo->keys().seal_meta(key, util::as_bytes("{\"device\":1}"))));
  // The record was sealed under its own key, so it opens; the failure comes from parsing, where
  // "device" is a number and not a string.
  auto bad = v.repo->get_sealed<JournalSegment>(key);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(Error::Kind::Corrupt));
  EXPECT_TRUE(bad.error().payload().starts_with(key + ": ")) << bad.error().debug();
}

TEST(Devices, RegistrationKeepsTheFirstTime) {
  TestVault v;
  int64_t before = now_ms();
  ASSERT_OK(v.repo->register_device("aaaa", "laptop"));
  int64_t after = now_ms();
  DeviceInfo first = v.repo->get_sealed<DeviceInfo>("devices/aaaa.json").value();
  EXPECT_EQ(first.name, "laptop");
  EXPECT_EQ(first.platform, "linux");
  // Together the checks give before <= registered_ms <= seen_ms <= after, so both times were taken
  // during the call.
  EXPECT_GE(first.registered_ms, before);
  EXPECT_LE(first.registered_ms, first.seen_ms);
  EXPECT_LE(first.seen_ms, after);

  // Times of 1 and 2 cannot be mistaken for the present, so a kept registered_ms and a renewed
  // seen_ms are easy to tell apart.
  ASSERT_OK(v.repo->put_sealed("devices/aaaa.json", DeviceInfo{"laptop", "linux", 1, 2}));
  before = now_ms();
  ASSERT_OK(v.repo->register_device("aaaa", "desk"));
  DeviceInfo second = v.repo->get_sealed<DeviceInfo>("devices/aaaa.json").value();
  EXPECT_EQ(second.name, "desk");
  EXPECT_EQ(second.registered_ms, 1);
  EXPECT_GE(second.seen_ms, before);
}

TEST(Devices, ForeignRecordFailsRegistrationAndIsLeftAlone) {
  TestVault v;
  TestVault other("pass", 0x22);
  ASSERT_OK(other.repo->register_device("aaaa", "theirs"));
  // copy_file does not create missing parent folders, and no device has been registered in this
  // vault yet.
  fs::create_directories(v.dir / "devices");
  fs::copy_file(other.dir / "devices/aaaa.json", v.dir / "devices/aaaa.json");
  const std::string bytes = read_file(v.dir / "devices/aaaa.json");
  v.rec->clear();
  auto r = v.repo->register_device("aaaa", "mine");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Error::Kind::Corrupt));
  // Registration has to read the existing record to keep its first time. When that record does not
  // open, it stops before writing, so the foreign record is not overwritten.
  EXPECT_EQ(v.rec->count("put"), 0u);
  EXPECT_EQ(read_file(v.dir / "devices/aaaa.json"), bytes);
  // One record that does not open fails the whole listing; it is not skipped.
  EXPECT_TRUE(v.repo->devices().error().is(Error::Kind::Corrupt));
}

TEST(Devices, ListingTakesOnlyRecordKeys) {
  TestVault v;
  // Registered out of order to show that the listing is sorted. The empty id is accepted too and
  // sorts first.
  ASSERT_OK(v.repo->register_device("bbbb", "two"));
  ASSERT_OK(v.repo->register_device("aaaa", "one"));
  ASSERT_OK(v.repo->register_device("", "nameless"));
  write_file(v.dir / "devices/readme.txt", "not a record");
  v.rec->clear();
  EXPECT_EQ(v.repo->device_ids().value(), (std::vector<std::string>{"", "aaaa", "bbbb"}));
  // The ids come from the listed key names alone, so no record is opened; devices() below is what
  // reads the contents.
  EXPECT_EQ(v.rec->count("get"), 0u);

  auto devices = v.repo->devices().value();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].first, "");
  EXPECT_EQ(devices[0].second.name, "nameless");
  EXPECT_EQ(devices[1].first, "aaaa");
  EXPECT_EQ(devices[2].second.name, "two");
}

TEST(Settings, DefaultUntilChanged) {
  TestVault v;
  // Nothing has been stored yet, so this is the built-in default of 30 days.
  EXPECT_EQ(v.repo->settings().value().keep_days, 30u);
  ASSERT_OK(v.repo->set_settings(VaultSettings{7}));
  EXPECT_EQ(v.repo->settings().value().keep_days, 7u);
  EXPECT_EQ(v.repo->get_sealed<VaultSettings>("settings").value().keep_days, 7u);

  // A damaged settings object is an error, not the default.
  write_file(v.dir / "settings", "garbage that does not open");
  EXPECT_TRUE(v.repo->settings().error().is(Error::Kind::Corrupt));
  ASSERT_OK(v.local->put("settings", v.repo->keys().seal_meta("settings", util::as_bytes("{}"))));
  // An object that opens but lacks keep_days is also an error: the default applies to a missing
  // object, not to a missing field.
  auto missing_field = v.repo->settings();
  ASSERT_FALSE(missing_field);
  EXPECT_TRUE(missing_field.error().payload().starts_with("settings: "));
}

TEST(Condemned, ListsOnlyPackNames) {
  TestVault v;
  EXPECT_TRUE(v.repo->condemned().value().empty());
  const std::string a = "00000000000000000000000000000001";
  const std::string b = "f0000000000000000000000000000000";
  // Stored in reverse order, so the sorted result below cannot simply be the order of writing.
  for (const std::string& name : {b, a}) {
    ASSERT_OK(v.repo->put_sealed(layout::condemned_key(name), Condemned{name, 1, "dev"}));
  }
  // Names the writer never makes are not acted on.
  for (const std::string& junk : std::vector<std::string>{
           "short", "F0000000000000000000000000000000", "sub/" + a, a + ".tmp"}) {
    write_file(v.dir / "gc/condemned" / junk, "x");
  }
  // The junk differs from a pack name in one way each: too short, an uppercase digit, a subfolder,
  // a suffix. All four are left out without causing an error.
  EXPECT_EQ(v.repo->condemned().value(), (std::vector<std::string>{a, b}));
}

}  // namespace
}  // namespace fernhold::store
