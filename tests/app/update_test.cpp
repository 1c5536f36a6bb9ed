/*
 * Checks the updater at two levels: pure helpers for descriptions, addresses, archive names and
 * status JSON are called directly, while Updater runs whole checks against a loopback HTTP server.
 * In the second kind a test puts an archive and a description on the server, calls look() or
 * step(), then reads status(), the download folder, the server's hit counts and the host's log. A
 * manual clock decides when checks are due, and a generated key pair signs the archives. The
 * fixture is built anew for each test, but updaters made within one test share its download
 * folder, server and host.
 */
#include "app/native/update.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/loopback_http.h"
#include "app/native/update_http.h"
#include "app/update_fixture.h"
#include "testing/temp_dir.h"
#include "util/hex.h"
#include "util/json.h"

namespace fernhold::app::update {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string, std::less<>>;
using fernhold::testing::LoopbackHttp;
using fernhold::testing::TarMember;

// Hashes exactly data.size() bytes, so zero bytes inside an archive count like any others.
std::string sha256_hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return util::to_hex(d);
}

// Writes the values as given, without checking that they agree, so a test can publish a digest,
// size or signature that doesn't fit the archive. An empty signature leaves the key out
// altogether, which is how an unsigned update is published; empty notes are still written.
std::string manifest_json(std::string_view version, std::string_view url, std::string_view sha,
                          uint64_t size, std::string_view signature, std::string_view notes = "") {
  util::json::Writer w;
  w.begin_object();
  w.key("version").string(version);
  w.key("url").string(url);
  w.key("sha256").string(sha);
  w.key("size").u64(size);
  w.key("notes").string(notes);
  w.key("published").string("2024-05-01");
  if (!signature.empty()) w.key("signature").string(signature);
  w.end_object();
  return w.take();
}

// ---- Records and names ----

TEST(UpdateManifest, ReadsRequiredAndOptionalKeys) {
  // The unknown key `other` is ignored and the absent notes and signature become empty strings.
  // The two-character digest passes as well: reading the description doesn't judge whether a
  // digest is plausible.
  auto m = read_manifest(
      R"({"version":"v2.0.0","url":"https://x/a.tar.gz","sha256":"AB","size":5,"other":1})");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->version, "v2.0.0");
  EXPECT_EQ(m->size, 5u);
  EXPECT_EQ(m->notes, "");
  EXPECT_EQ(m->signature, "");

  // In order: a required key is missing, the unsigned size is negative, an optional key is null
  // instead of absent, a key occurs twice, the top level is an array, and the text isn't JSON.
  for (const char* bad : {
           R"({"url":"https://x","sha256":"a","size":1})",
           R"({"version":"1.0.0","url":"https://x","sha256":"a","size":-1})",
           R"({"version":"1.0.0","url":"https://x","sha256":"a","size":1,"notes":null})",
           R"({"version":"1.0.0","version":"1.0.1","url":"https://x","sha256":"a","size":1})",
           R"([1])",
           "not json",
       }) {
    EXPECT_FALSE(read_manifest(bad)) << bad;
  }
}

TEST(UpdateManifest, SourceComesFromTheOverrideWhenSet) {
  Source builtin = update_url_from(std::nullopt);
  EXPECT_FALSE(builtin.overridden);
  EXPECT_TRUE(builtin.url.starts_with("https://"));
  EXPECT_TRUE(builtin.url.ends_with("/updates/linux-x86_64.json")) << builtin.url;
  // An empty override, or one that isn't valid UTF-8, counts as not set and yields the built-in
  // source.
  EXPECT_EQ(update_url_from(std::string()), builtin);
  EXPECT_EQ(update_url_from(std::string("\xff")), builtin);
  Source test = update_url_from(std::string("http://127.0.0.1:8080/u.json"));
  EXPECT_TRUE(test.overridden);
  // The exception for plain http needs three things together: an overridden source, the http
  // scheme and the loopback address as host. Each of the following lines takes one of them away.
  EXPECT_TRUE(test.allows_loopback_http());
  EXPECT_FALSE(update_url_from(std::string("http://example.com/u.json")).allows_loopback_http());
  EXPECT_FALSE(update_url_from(std::string("https://127.0.0.1/u.json")).allows_loopback_http());
  EXPECT_FALSE((Source{"http://127.0.0.1/u.json", false}).allows_loopback_http());
}

TEST(UpdateManifest, PlacesComeFromTheUsersEnvironment) {
  platform::FakeUserEnv env(Vars{{"FERNHOLD_UPDATE_URL", "http://127.0.0.1:9/u.json"},
                                 {"XDG_CACHE_HOME", "/x/cache"},
                                 {"HOME", "/home/ana"}});
  EXPECT_EQ(update_url(env), (Source{"http://127.0.0.1:9/u.json", true}));
  // XDG_CACHE_HOME wins over HOME when both are set. With HOME alone the folder goes under .cache,
  // and with neither there is no download folder at all.
  EXPECT_EQ(download_dir(env), fs::path("/x/cache/Fernhold/update"));
  platform::FakeUserEnv plain(Vars{{"HOME", "/home/ana"}});
  EXPECT_FALSE(update_url(plain).overridden);
  EXPECT_EQ(download_dir(plain), fs::path("/home/ana/.cache/Fernhold/update"));
  EXPECT_EQ(download_dir(platform::FakeUserEnv()), std::nullopt);
}

TEST(UpdateManifest, OnlyHttpsOrLoopbackHttpIsAllowed) {
  struct Case {
    const char* url;
    bool loopback_allowed;
    bool allowed;
  };
  // The scheme is compared without regard to case. The loopback exception covers just the one
  // literal address: the name localhost, a neighbouring address and a host name that merely begins
  // with the same digits are all refused, so a prefix comparison would not be enough.
  const Case cases[] = {
      {"https://fernhold.app/a", false, true}, {"HTTPS://fernhold.app/a", false, true},
      {"http://fernhold.app/a", false, false}, {"http://127.0.0.1:9/a", false, false},
      {"http://127.0.0.1:9/a", true, true},    {"http://localhost:9/a", true, false},
      {"http://127.0.0.2/a", true, false},     {"http://127.0.0.1.example.com/a", true, false},
      {"ftp://127.0.0.1/a", true, false},      {"file:///etc/passwd", true, false},
      {"fernhold.app/a", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(url_allowed(c.url, c.loopback_allowed), c.allowed) << c.url;
}

TEST(UpdateManifest, ArchiveNamesCarryTheVersion) {
  EXPECT_EQ(archive_name("1.2.3"), "Fernhold_1.2.3_linux-x86_64.tar.gz");
  EXPECT_EQ(downloaded_version("/c/Fernhold_1.2.3-rc.1_linux-x86_64.tar.gz"), "1.2.3-rc.1");
  // The prefix and suffix match with nothing between them, so the result is an empty version and
  // not nullopt. Callers have to tell "not an archive name" from "archive name with an unusable
  // version".
  EXPECT_EQ(downloaded_version("Fernhold__linux-x86_64.tar.gz"), "");
  EXPECT_EQ(downloaded_version("/c/Fernhold_1.2.3_linux-x86_64.tar.part"), std::nullopt);
  EXPECT_EQ(downloaded_version("/c/fernhold_1.2.3_linux-x86_64.tar.gz"), std::nullopt);
  // Prefix and suffix each need their own underscore. They take 9 and 20 characters, and this name
  // has 28, so the two would have to overlap.
  EXPECT_EQ(downloaded_version("/c/Fernhold_linux-x86_64.tar.gz"), std::nullopt);
  EXPECT_EQ(downloaded_version("/c/Fernhold_\xff_linux-x86_64.tar.gz"), std::nullopt);
}

TEST(UpdateManifest, StatusIsWrittenInItsOrderWithNulls) {
  util::json::Writer w;
  w.begin_object();
  // Unset optionals are written as null instead of being left out, so a reader finds the same keys
  // in every status.
  write_fields(w, Status{});
  w.end_object();
  EXPECT_EQ(w.str(),
            R"({"canUpdate":false,"whyNot":null,"current":"","checkedMs":null,"checking":false,)"
            R"("available":null,"notes":"","ready":false,"error":null})");
  // The values are matched to the fields by position, so a field inserted in the middle of Status
  // shifts everything after it here.
  Status s{true, std::nullopt, "1.0.0", 42, true, "1.1.0", "n", true, "e"};
  util::json::Writer w2;
  w2.begin_object();
  write_fields(w2, s);
  w2.end_object();
  EXPECT_EQ(w2.str(),
            R"({"canUpdate":true,"whyNot":null,"current":"1.0.0","checkedMs":42,"checking":true,)"
            R"("available":"1.1.0","notes":"n","ready":true,"error":"e"})");
}

// ---- End to end against a loopback server ----

class FakeHost : public Host {
 public:
  bool shown() const override { return shown_; }
  bool auto_update() const override { return auto_; }
  bool all_settled() const override { return settled_; }
  // Only counts the request. The test process goes on, so a test can check both that quitting was
  // asked for and how often.
  void quit() override { ++quits_; }
  void log(std::string_view line) override {
    std::lock_guard lock(mu_);
    // The view is copied into an owned string, because the caller's text may be gone by the time a
    // test reads the lines.
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    // Returns a copy made under the lock, so the caller can walk through it while the updater's
    // thread goes on logging.
    std::lock_guard lock(mu_);
    return lines_;
  }

  // Atomic because a started updater reads these on its own thread. The initial values are the
  // combination that lets a ready update be installed, so a test that calls step() or start() and
  // wants no installation has to change one of them.
  std::atomic<bool> shown_{false};
  std::atomic<bool> auto_{true};
  std::atomic<bool> settled_{true};
  std::atomic<int> quits_{0};

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class UpdaterTest : public ::testing::Test {
 protected:
  // Lays out an installed program: an executable under bin and a VERSION file, both marked "old".
  // Tests read VERSION to learn whether the folder was replaced.
  UpdaterTest() {
    fs::create_directories(install_ / "bin");
    fernhold::testing::write_file(install_ / "bin" / "fernhold",
                                  fernhold::testing::fake_program(log_, "old"));
    // The program has to be executable, since an installation ends by starting the one at this
    // place.
    fs::permissions(install_ / "bin" / "fernhold", fs::perms::owner_all);
    fernhold::testing::write_file(install_ / "VERSION", "old");
  }

  // Builds fresh options on each call, so a test can spoil one field without touching the others.
  // The clock is shared, not copied: advancing clock_ moves the updater's time too.
  Options options(Source source) {
    Options o;
    o.current = "1.0.0";
    o.source = std::move(source);
    o.key = keys_.pk;
    o.download_dir = downloads_;
    o.executable = install_ / "bin" / "fernhold";
    o.clock = clock_;
    return o;
  }
  // The flag marks the source as overridden. Without it the server's plain http address would be
  // refused before any request.
  Options options() { return options(Source{server_.url("/updates/linux-x86_64.json"), true}); }

  // Publishes `archive` as version `version`; the signature and digest may be
  // given to publish wrong ones.
  void publish(std::string_view version, const std::string& archive,
               std::optional<std::string> signature = std::nullopt,
               std::optional<std::string> sha = std::nullopt,
               std::optional<uint64_t> size = std::nullopt) {
    // The defaults are worked out from the archive, so passing one argument spoils just that one
    // value. The signature covers the archive's bytes, not the description. An empty signature
    // string means unsigned, while nullopt means correctly signed.
    server_.serve("/a.tar.gz", {200, archive, {}});
    server_.serve("/updates/linux-x86_64.json",
                  {200,
                   manifest_json(version, server_.url("/a.tar.gz"),
                                 sha.value_or(sha256_hex(archive)), size.value_or(archive.size()),
                                 signature.value_or(keys_.sign(archive)), "what is new"),
                   {}});
  }

  fs::path archive_path(std::string_view version) const {
    return downloads_ / archive_name(version);
  }
  // Nothing of `version` is left in the download folder but `keep`.
  bool nothing_of(std::string_view version) const {
    // Looks for the archive, the partial download and the unpacked folder. replace_extension swaps
    // only the last extension, turning .tar.gz into .tar.part, and changes the path in place,
    // hence the copy.
    auto a = archive_path(version);
    return !fs::exists(a) && !fs::exists(fs::path(a).replace_extension(".part")) &&
           !fs::exists(downloads_ / ("Fernhold " + std::string(version)));
  }

  // Has to stay ahead of the paths below, which are initialised from it in declaration order. It
  // is also destroyed last, after the server and the host.
  fernhold::testing::TempDir dir_;
  fs::path install_ = dir_ / "apps" / "Fernhold";
  fs::path downloads_ = dir_ / "cache" / "Fernhold" / "update";
  fs::path log_ = dir_ / "programs.log";
  fernhold::testing::KeyPair keys_;
  LoopbackHttp server_;
  FakeHost host_;
  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>();
};

TEST_F(UpdaterTest, NewerVersionIsDownloadedVerifiedAndStaged) {
  const std::string archive =
      fernhold::testing::tar_gz(fernhold::testing::update_members(log_, "new"));
  publish("v1.1.0", archive);
  Updater u(host_, options());
  // look() does the whole check before it returns, so the status can be read at once without
  // waiting.
  u.look();

  Status s = u.status();
  EXPECT_EQ(s.error, std::nullopt);
  // The version was published as v1.1.0; the leading v is dropped before it is reported or used in
  // file names.
  EXPECT_EQ(s.available, "1.1.0");
  EXPECT_EQ(s.notes, "what is new");
  EXPECT_TRUE(s.ready);
  EXPECT_FALSE(s.checking);
  // Exact equality works because the manual clock stands still during the check.
  EXPECT_EQ(s.checkedMs, clock_->now_ms());
  EXPECT_EQ(fernhold::testing::read_file(archive_path("1.1.0")), archive);
  EXPECT_FALSE(fs::exists(fs::path(archive_path("1.1.0")).replace_extension(".part")));
  EXPECT_EQ(fernhold::testing::read_file(staged(archive_path("1.1.0"), "1.1.0") / "VERSION"),
            "new");
  // The download folder is open to its owner alone. The mask drops the bits outside the
  // permissions before comparing.
  EXPECT_EQ(fs::status(downloads_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(host_.lines(), std::vector<std::string>{"update 1.1.0 downloaded and verified"});

  // An intact ready archive of the same version is not fetched again.
  u.look();
  // Hits add up over the server's life, so an unchanged 1 means that the second look made no
  // request for the archive.
  EXPECT_EQ(server_.hits("/a.tar.gz"), 1);
  EXPECT_TRUE(u.status().ready);

  // A changed file on disk is fetched again.
  fernhold::testing::write_file(archive_path("1.1.0"), "changed");
  u.look();
  // The seven bytes written over the archive match neither the published size nor the digest, so
  // having been ready before doesn't spare the download.
  EXPECT_EQ(server_.hits("/a.tar.gz"), 2);
  EXPECT_TRUE(u.status().ready);
  EXPECT_EQ(fernhold::testing::read_file(archive_path("1.1.0")), archive);
}

TEST_F(UpdaterTest, PublishedVersionsAreComparedWithOurOwn) {
  struct Case {
    const char* published;
    std::optional<std::string> available;
  };
  // Leading v's are ignored, even two of them. A pre-release ranks below its release, so
  // 1.0.0-rc.1 isn't offered to 1.0.0, yet 1.0.1-beta is, because its numbers are higher. A build
  // suffix counts as newer: 1.0.0+b is offered.
  const Case cases[] = {
      {"1.0.0", std::nullopt},       {"v1.0.0", std::nullopt},     {"vv1.0.0", std::nullopt},
      {"0.9.9", std::nullopt},       {"1.0.0-rc.1", std::nullopt}, {"1.0.0+b", "1.0.0+b"},
      {"v1.0.1-beta", "1.0.1-beta"},
  };
  for (const auto& c : cases) {
    // Empty archives: only the decision is looked at here.
    server_.serve("/updates/linux-x86_64.json",
                  {200, manifest_json(c.published, "https://invalid.test/a", "00", 1, ""), {}});
    Updater u(host_, options());
    u.look();
    EXPECT_EQ(u.status().available, c.available) << c.published;
    EXPECT_EQ(u.status().checkedMs, clock_->now_ms()) << c.published;
    // When a version is offered, the check goes on and fails because the description is unsigned.
    // An error therefore says something about the comparison only when nothing is offered.
    if (!c.available) {
      EXPECT_EQ(u.status().error, std::nullopt) << c.published;
    }
  }
  EXPECT_EQ(server_.hits("/a.tar.gz"), 0);
}

TEST_F(UpdaterTest, ChecksRefuseBeforeAnythingIsInstalled) {
  const std::string good =
      fernhold::testing::tar_gz(fernhold::testing::update_members(log_, "new"));
  std::string tampered = good;
  // Flips one bit and keeps the length, so the size check can't be what notices the change.
  tampered[tampered.size() / 2] ^= 1;
  fernhold::testing::KeyPair stranger;
  auto escaping = fernhold::testing::update_members(log_, "new");
  // Resolves to a place beside the unpacked folder, which is why the loop also looks for a file
  // named x in the download folder.
  escaping.push_back({"Fernhold/../x", TarMember::Kind::File, "x", 0644});
  const std::string escaping_archive = fernhold::testing::tar_gz(escaping);

  // For signature and sha, nullopt means the correct value for this archive; an empty signature
  // means unsigned. `downloads` is the number of archive requests expected before the refusal.
  struct Case {
    const char* what;
    std::string archive;
    std::optional<std::string> signature;
    std::optional<std::string> sha;
    std::string error;
    int downloads;
  };
  const std::string mismatch =
      "the downloaded update isn't what was published (size or SHA-256 differs)";
  // The rows follow the order of the checks. A missing signature is seen in the description, so
  // nothing is fetched. After the download come size and digest, then the signature, then
  // unpacking: the last archive has a correct digest and signature and still fails on its member's
  // path.
  const Case cases[] = {
      {"digest differs", good, std::nullopt, sha256_hex("other"), mismatch, 1},
      {"signed by another key", good, stranger.sign(good), std::nullopt,
       "the update's signature doesn't check out", 1},
      {"signature of something else", good, keys_.sign("other"), std::nullopt,
       "the update's signature doesn't check out", 1},
      {"signature not hex", good, std::string("zz"), std::nullopt,
       "the update's signature doesn't check out", 1},
      {"unsigned", good, std::string(), std::nullopt, "the update isn't signed", 0},
      // The digest is published for the tampered bytes: only the signature
      // can tell.
      {"tampered byte", tampered, keys_.sign(good), sha256_hex(tampered),
       "the update's signature doesn't check out", 1},
      {"member leaving the folder", escaping_archive, std::nullopt, std::nullopt,
       "the update can't be unpacked: member Fernhold/../x leaves the folder", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A server for each case starts the hit count at zero, so the expected number of downloads can
    // be compared directly.
    LoopbackHttp server;
    server.serve("/a.tar.gz", {200, c.archive, {}});
    server.serve("/u.json", {200,
                             manifest_json("1.1.0", server.url("/a.tar.gz"),
                                           c.sha.value_or(sha256_hex(c.archive)), c.archive.size(),
                                           c.signature.value_or(keys_.sign(c.archive))),
                             {}});
    Updater u(host_, options(Source{server.url("/u.json"), true}));
    u.look();
    Status s = u.status();
    EXPECT_EQ(s.error, c.error);
    EXPECT_FALSE(s.ready);
    // A refused update is still reported as available; it just isn't ready.
    EXPECT_EQ(s.available, "1.1.0");
    EXPECT_EQ(server.hits("/a.tar.gz"), c.downloads);
    // The cases share one download folder, so leftovers from a refused update would also be there
    // for the next case.
    EXPECT_TRUE(nothing_of("1.1.0"));
    EXPECT_FALSE(fs::exists(downloads_ / "x"));
    EXPECT_EQ(u.install().error().to_string(), "no update is ready");
  }
  EXPECT_EQ(host_.quits_, 0);
  EXPECT_EQ(fernhold::testing::read_file(install_ / "VERSION"), "old");
}

TEST_F(UpdaterTest, PublishedDigestIgnoresCaseAndSurroundingSpace) {
  const std::string archive =
      fernhold::testing::tar_gz(fernhold::testing::update_members(log_, "new"));
  std::string sha = sha256_hex(archive);
  for (char& c : sha)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper case, with a tab and a space in front and a newline and a space behind: the published
  // text has to be trimmed and compared without regard to case.
  publish("1.1.0", archive, std::nullopt, " \t" + sha + "\n ");
  Updater u(host_, options());
  u.look();
  EXPECT_EQ(u.status().error, std::nullopt);
  EXPECT_TRUE(u.status().ready);
}

TEST_F(UpdaterTest, SizeLimitHoldsBeforeTheDownload) {
  const std::string archive =
      fernhold::testing::tar_gz(fernhold::testing::update_members(log_, "new"));
  // Only the published number is too large; the archive itself is small. The limit is 300 * 1024 *
  // 1024 = 314572800 bytes, and one more is refused on the description's word, without a request.
  publish("1.1.0", archive, std::nullopt, std::nullopt, kMaxArchiveBytes + 1);
  Updater u(host_, options());
  u.look();
  EXPECT_EQ(u.status().error, "the update is unexpectedly large (314572801 bytes)");
  EXPECT_EQ(server_.hits("/a.tar.gz"), 0);

  // At the limit the download goes ahead (and then finds a smaller file).
  publish("1.1.0", archive, std::nullopt, std::nullopt, kMaxArchiveBytes);
  u.look();
  EXPECT_EQ(u.status().error,
            "the downloaded update isn't what was published (size or SHA-256 differs)");
  EXPECT_EQ(server_.hits("/a.tar.gz"), 1);
}

TEST_F(UpdaterTest, DescriptionLargerThanItsLimitFails) {
  std::string body = manifest_json("1.0.0", "https://x/a", "00", 1, "");
  // Pads with spaces just before the closing brace, so the text stays valid JSON and ends up
  // exactly at the limit. The body must start out shorter than the limit, or the unsigned
  // subtraction would wrap.
  body.insert(body.size() - 1, std::string(kMaxDescriptionBytes - body.size(), ' '));
  ASSERT_EQ(body.size(), kMaxDescriptionBytes);
  server_.serve("/updates/linux-x86_64.json", {200, body, {}});
  Updater u(host_, options());
  u.look();
  EXPECT_EQ(u.status().error, std::nullopt);

  // One more space makes 65537 bytes. The JSON is still valid and the version unchanged, so the
  // length alone causes the failure.
  body.insert(body.size() - 1, " ");
  server_.serve("/updates/linux-x86_64.json", {200, body, {}});
  u.look();
  EXPECT_EQ(u.status().error, "the answer is longer than 65536 bytes");
}

TEST_F(UpdaterTest, FailedCheckKeepsWhatWasKnown) {
  const std::string archive =
      fernhold::testing::tar_gz(fernhold::testing::update_members(log_, "new"));
  publish("1.1.0", archive);
  Updater u(host_, options());
  u.look();
  Status before = u.status();
  ASSERT_TRUE(before.ready);

  // Moves the time so that the comparison below would notice a failed check that changed
  // checkedMs.
  clock_->advance(std::chrono::hours(1));
  server_.serve("/updates/linux-x86_64.json", {404, "gone", {}});
  u.look();
  Status after = u.status();
  const std::string url = server_.url("/updates/linux-x86_64.json");
  ASSERT_TRUE(after.error);
  EXPECT_TRUE(after.error->starts_with("reading " + url + ": ")) << *after.error;
  // The error is the one difference allowed. With it cleared, the rest must equal the earlier
  // status, including the ready update and the time of the last successful check.
  after.error.reset();
  EXPECT_EQ(after, before);
  EXPECT_EQ(host_.lines().back(), "looking for updates: " + *u.status().error);

  // Valid JSON with a number where a string is required: the message names the address, the field
  // and the expected type.
  server_.serve("/updates/linux-x86_64.json", {200, "{\"version\": 1}", {}});
  u.look();
  EXPECT_EQ(u.status().error, url +
                                  " isn't an update description: field `version`: invalid "
                                  "integer `1`, expected a string");

  server_.serve("/updates/linux-x86_64.json",
                {200, manifest_json("1.1", "https://x/a", "00", 1, ""), {}});
  u.look();
  EXPECT_EQ(u.status().error, "the published version can't be read: 1.1 isn't a semantic version");
}

TEST_F(UpdaterTest, PlainHttpNeedsTheLoopbackOverride) {
  const std::string archive =
      fernhold::testing::tar_gz(fernhold::testing::update_members(log_, "new"));
  publish("1.1.0", archive);
  const std::string url = server_.url("/updates/linux-x86_64.json");
  {
    // The same loopback address, but not marked as an override, so it falls under the https rule
    // for built-in sources and the description is never read.
    Updater u(host_, options(Source{url, false}));
    u.look();
    EXPECT_EQ(u.status().error, "reading " + url + ": " + url + " isn't an https address");
  }
  {
    // Overridden, but the archive lies on another host over http.
    server_.serve("/updates/linux-x86_64.json",
                  {200,
                   manifest_json("1.1.0", "http://fernhold.app/a.tar.gz", sha256_hex(archive),
                                 archive.size(), keys_.sign(archive)),
                   {}});
    // The override relaxes the rule for the loopback address only. An archive on another host
    // still needs https, even though its digest and signature are correct.
    Updater u(host_, options());
    u.look();
    EXPECT_EQ(u.status().error, "the update isn't offered over https");
  }
  EXPECT_EQ(server_.hits("/a.tar.gz"), 0);
}

TEST_F(UpdaterTest, RedirectsKeepToTheAllowedAddresses) {
  const std::string archive =
      fernhold::testing::tar_gz(fernhold::testing::update_members(log_, "new"));
  publish("1.1.0", archive);
  // Reaches the same server by another name. A client that followed the redirect first and judged
  // it afterwards would show up as a hit on the archive.
  const std::string away = "http://localhost:" + std::to_string(server_.port()) + "/a.tar.gz";
  server_.redirect("/moved.tar.gz", away);
  server_.serve("/updates/linux-x86_64.json",
                {200,
                 manifest_json("1.1.0", server_.url("/moved.tar.gz"), sha256_hex(archive),
                               archive.size(), keys_.sign(archive)),
                 {}});
  Updater u(host_, options());
  u.look();
  EXPECT_EQ(u.status().error, "downloading " + server_.url("/moved.tar.gz") +
                                  ": following a redirect: " + away + " isn't an https address");
  EXPECT_EQ(server_.hits("/a.tar.gz"), 0);
  EXPECT_TRUE(nothing_of("1.1.0") || !fs::exists(archive_path("1.1.0")));

  // A redirect within the allowed addresses is followed.
  server_.redirect("/moved.tar.gz", server_.url("/a.tar.gz"));
  // The same updater succeeds on its next look, so a refused redirect leaves nothing behind that
  // blocks a later attempt.
  u.look();
  EXPECT_EQ(u.status().error, std::nullopt);
  EXPECT_TRUE(u.status().ready);
}

TEST_F(UpdaterTest, ReadyUpdateWaitsUntilNobodyIsLooking) {
  const std::string archive =
      fernhold::testing::tar_gz(fernhold::testing::update_members(log_, "new"));
  publish("1.1.0", archive);
  // The running program: it ends when told and reports what it last saw.
  const fs::path go = dir_ / "go";
  // Polls for the `go` file every 0.05 s, at most 400 times, so it ends after about 20 s even if
  // the test fails early. Reading VERSION as its last act shows whether the folder was replaced
  // while it still ran.
  pid_t old = fernhold::testing::start_sh(
      "i=0; while [ ! -e '" + go.string() +
      "' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; " + "echo \"old saw $(cat '" +
      (install_ / "VERSION").string() + "')\" >> '" + log_.string() + "'");
  Options o = options();
  // The installation waits for this process to end before it replaces the folder.
  o.pid = old;
  Updater u(host_, std::move(o));

  // Nothing is ready before the first check is due.
  u.step(false);
  EXPECT_EQ(server_.hits("/updates/linux-x86_64.json"), 0);
  clock_->advance(kFirstCheckAfter);
  // The window counts as shown during the first check, so this step downloads the update but can't
  // go on to install it.
  host_.shown_ = true;
  u.step(false);  // the first check, 120 s after start
  ASSERT_TRUE(u.status().ready) << u.status().error.value_or("");

  struct Case {
    bool shown, automatic, settled;
  };
  // Each case spoils exactly one of the three conditions: the window is shown, automatic updates
  // are off, or work is unsettled. Any one of them alone has to hold the installation back.
  for (Case c : {Case{true, true, true}, Case{false, false, true}, Case{false, true, false}}) {
    host_.shown_ = c.shown;
    host_.auto_ = c.automatic;
    host_.settled_ = c.settled;
    EXPECT_FALSE(u.step(false));
    EXPECT_EQ(host_.quits_, 0);
  }
  // The clock hasn't moved since the first check, so the steps in the loop found no new check due.
  EXPECT_EQ(server_.hits("/updates/linux-x86_64.json"), 1);

  host_.shown_ = false;
  host_.auto_ = true;
  host_.settled_ = true;
  // True means that the installation has begun and the host was asked to quit. The old program is
  // still running at this point, because `go` doesn't exist yet.
  EXPECT_TRUE(u.step(false));
  EXPECT_EQ(host_.quits_, 1);
  EXPECT_EQ(u.status().error, std::nullopt);
  EXPECT_EQ(host_.lines().back(), "installing " + archive_path("1.1.0").string());

  fernhold::testing::write_file(go, "");
  EXPECT_EQ(fernhold::testing::wait_child(old), 0);
  // The replacement is made outside this process after the old program ends, so its result has to
  // be polled for. The new program's own log line shows that it was started.
  ASSERT_TRUE(fernhold::testing::eventually([&] {
    return fs::exists(log_) && fernhold::testing::read_file(log_).find("new") != std::string::npos;
  }));
  // The order is the proof: the old program still saw "old" as it ended, and the new one started
  // afterwards with --hidden.
  EXPECT_EQ(fernhold::testing::read_file(log_), "old saw old\nnew --hidden\n");
  EXPECT_EQ(fernhold::testing::read_file(install_ / "VERSION"), "new");
  EXPECT_FALSE(fs::exists(install_.string() + ".replaced"));
}

TEST_F(UpdaterTest, FailedAutomaticInstallationIsTheStatusError) {
  const std::string archive =
      fernhold::testing::tar_gz(fernhold::testing::update_members(log_, "new"));
  publish("1.1.0", archive);
  Options o = options();
  // Lies outside the installed folder, so the update can be downloaded and verified but has no
  // installation to replace.
  o.executable = dir_ / "build" / "fernhold";  // a development build
  Updater u(host_, std::move(o));
  // With true the check is made at once, although the clock hasn't reached the first due time. The
  // result is false because the installation failed; the update stays ready and the host isn't
  // asked to quit.
  EXPECT_FALSE(u.step(true));
  EXPECT_TRUE(u.status().ready);
  EXPECT_EQ(u.status().error,
            "this isn't an installed Fernhold (a development build, or still on its disk image)");
  EXPECT_EQ(host_.quits_, 0);
}

TEST_F(UpdaterTest, CheckNowWakesTheThread) {
  const std::string archive =
      fernhold::testing::tar_gz(fernhold::testing::update_members(log_, "new"));
  publish("1.1.0", archive);
  Updater u(host_, options());
  host_.shown_ = true;  // keep the ready update from being installed
  u.start();
  Status s = u.status();
  EXPECT_TRUE(s.canUpdate) << s.whyNot.value_or("");
  EXPECT_EQ(s.current, "1.0.0");
  // The manual clock never moves here, so no scheduled check comes due and only this call can lead
  // to a ready update.
  u.check_now();
  EXPECT_TRUE(fernhold::testing::eventually([&] { return u.status().ready; }));
}

TEST_F(UpdaterTest, WithoutAWayToUpdateCheckNowChangesNothing) {
  Options o = options();
  // Without a public key no signature can be checked, so updating is switched off as a whole and
  // the reason is given in whyNot.
  o.key.reset();
  Updater u(host_, std::move(o));
  u.start();
  Status s = u.status();
  EXPECT_FALSE(s.canUpdate);
  EXPECT_EQ(s.whyNot, "this Fernhold has no key to check updates with");
  u.check_now();
  // Comparing the whole status also covers `checking`, which must not turn true for a check that
  // will never run.
  EXPECT_EQ(u.status(), s);
  EXPECT_EQ(server_.hits("/updates/linux-x86_64.json"), 0);
}

}  // namespace
}  // namespace fernhold::app::update
