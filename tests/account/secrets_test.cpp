/*
 * Checks that Secrets can be written to disk and read back, and that the key sealing them lives in
 * the user's keyring. Most tests pair a temporary home with a TestUser, whose keyring can be told
 * to fail and counts the keys stored in it. A save or load first gets the user's key from that
 * keyring and then works on the file, so the tests look at both places, and compare most errors
 * word for word. The JSON and key decoding tests need neither file nor keyring. The last test
 * takes the same path through the platform's own login keyring.
 */
#include "account/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "account/fixture.h"
#include "util/random.h"

namespace fernhold::account {
namespace {

using fernhold::testing::read_file;
using fernhold::testing::write_file;
using testing::TempDir;
using testing::TestUser;

store::Key random_key() {
  store::Key k;
  util::random_bytes(k);
  return k;
}

// The mask drops the file type, so a regular file with st_mode 0100600 gives 0600. It keeps the
// setuid, setgid and sticky bits, so one of them set by mistake would show in a comparison too.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// The size check at the end pins the file layout: 41 bytes more than the JSON, one for the version
// and 40 for nonce and tag together. A change to the sealed format that alters this overhead fails
// here.
TEST(Secrets, SaveAndLoadRoundTrip) {
  TempDir home;
  TestUser user(home.path());
  store::Key key = random_key();
  auto path = home / "state" / "secrets.bin";
  std::filesystem::create_directories(path.parent_path());

  Secrets s = Secrets::make(key, store::S3Credentials{"AKID", "shh"});
  ASSERT_OK(s.save(path, user.host));
  auto back = Secrets::load(path, user.host);
  ASSERT_OK(back);
  EXPECT_EQ(back->key()->bytes(), key);
  EXPECT_EQ(back->s3(), (store::S3Credentials{"AKID", "shh"}));
  // Version byte, nonce, the JSON and the tag.
  EXPECT_EQ(read_file(path).size(), 41 + s.to_json().size());
}

// The first save finds no key and stores a new one; the second save and the load must use that
// one. Comparing the key alone would miss a second store of the same bytes, so the store count is
// checked as well.
TEST(Secrets, TheUsersKeyIsMadeOnceAndReused) {
  TempDir home;
  TestUser user(home.path());
  auto path = home / "secrets.bin";
  EXPECT_FALSE(user.keyring->get(keyring::item()));
  ASSERT_OK(Secrets::make(random_key(), std::nullopt).save(path, user.host));
  auto made = user.keyring->get(keyring::item());
  ASSERT_TRUE(made);
  EXPECT_EQ(made->size(), 32u);
  ASSERT_OK(Secrets::make(random_key(), std::nullopt).save(path, user.host));
  ASSERT_OK(Secrets::load(path, user.host));
  EXPECT_EQ(user.keyring->stores(), 1);
  EXPECT_EQ(user.keyring->get(keyring::item()), made);
  // These two names are how the entry is found again. If either changed, a key stored earlier
  // would no longer be found, and the file sealed under it could not be opened.
  EXPECT_EQ(keyring::item().service, "Fernhold");
  EXPECT_EQ(keyring::item().account, "secrets key");
}

// Eight threads ask for a key that doesn't exist yet. If looking up and storing were not done as
// one step, two threads could both find nothing and store different keys, and whatever was sealed
// under the replaced one would be lost.
TEST(Secrets, ThreadsMakingTheKeyAtOnceShareOne) {
  TempDir home;
  TestUser user(home.path());
  std::vector<store::Key> keys(8);
  std::vector<std::thread> threads;
  // The vector already has its full size and each thread writes its own element, so the threads
  // need no lock. The elements are read after the joins.
  for (auto& k : keys)
    threads.emplace_back([&] { k = keyring::key(user.host).value(); });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(user.keyring->stores(), 1);
  for (const auto& k : keys)
    EXPECT_EQ(k, keys[0]);
}

TEST(Secrets, ADamagedKeyIsReportedAndLeftAlone) {
  // 31 and 33 lie on either side of the right length of 32. With 0 the entry exists but holds
  // nothing, which must count as damaged and not as missing, or a new key would be stored over it.
  for (size_t size : {31u, 33u, 0u}) {
    TempDir home;
    TestUser user(home.path());
    util::Bytes damaged(size, 0x5a);
    // put plants the entry without adding to stores(), so the zero expected below means that
    // neither save nor load wrote a key of its own.
    user.keyring->put(keyring::item(), damaged);
    auto path = home / "secrets.bin";

    auto saved = Secrets::make(random_key(), std::nullopt).save(path, user.host);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().to_string(), "Fernhold's key in the login keyring is damaged");
    EXPECT_FALSE(std::filesystem::exists(path));
    // This content is no sealed file either, yet the error must be the keyring's: the damaged key
    // is reported ahead of anything wrong with the file.
    write_file(path, "x");
    auto loaded = Secrets::load(path, user.host);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().to_string(), "Fernhold's key in the login keyring is damaged");

    EXPECT_EQ(user.keyring->get(keyring::item()), damaged);
    EXPECT_EQ(user.keyring->stores(), 0);
  }
}

TEST(Secrets, KeyringFailuresSaySo) {
  TempDir home;
  TestUser user(home.path());
  auto path = home / "secrets.bin";

  // A lookup that fails is not the same as a lookup that finds nothing. Taken for the latter, it
  // would lead save to make a new key while the old one may still be there.
  user.keyring->fail_lookups("no Secret Service answers");
  auto r = Secrets::make(random_key(), std::nullopt).save(path, user.host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "the login keyring didn't give Fernhold its key: no Secret Service answers");
  EXPECT_FALSE(std::filesystem::exists(path));

  // Lookups work again and find no key, so save goes on to make one, and storing it is now the
  // step that fails.
  user.keyring->fail_lookups(std::nullopt);
  user.keyring->fail_stores("the collection is locked");
  r = Secrets::make(random_key(), std::nullopt).save(path, user.host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "the login keyring didn't take Fernhold's key: the collection is locked");
  // The file must not appear before its key is in the keyring: sealed under a key that was never
  // stored, it could not be opened again.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(user.keyring->get(keyring::item()));
}

TEST(Secrets, AFileOfAnotherUserDoesNotOpen) {
  TempDir home;
  TestUser ana(home / "ana"), ben(home / "ben");
  auto path = home / "secrets.bin";
  ASSERT_OK(Secrets::make(random_key(), std::nullopt).save(path, ana.host));
  // Ben's keyring has had no key put into it, but the load still gets as far as opening the file,
  // so the failure is one of authentication and not of a missing key.
  auto r = Secrets::load(path, ben.host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "the saved secrets can't be opened with this user's login keyring key (were they "
            "saved by another user?): repository data is damaged or not ours: authentication "
            "failed: wrong key, or the object was altered");
}

TEST(Secrets, AMissingFileAsksToConnect) {
  TempDir home;
  TestUser user(home.path());
  // Even the parent folder is missing here. The message tells the user what to do and still ends
  // with the system's own reason.
  auto path = home / "nowhere" / "secrets.bin";
  auto r = Secrets::load(path, user.host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "no saved key at " + path.string() +
                                       "; connect the folder first: No such file or directory "
                                       "(os error 2)");
}

TEST(Secrets, TheFileIsOwnerOnlyAndReplacedWhole) {
  TempDir home;
  TestUser user(home.path());
  auto path = home / "secrets.bin";
  // Starting from a readable file matters: writing into it in place would leave its mode at 0644,
  // while a new file moved over it brings its own mode of 0600.
  write_file(path, "old");
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  ASSERT_OK(Secrets::make(random_key(), std::nullopt).save(path, user.host));
  EXPECT_EQ(mode_of(path), 0600u);
  // No temporary file is left beside it.
  for (const auto& entry : std::filesystem::directory_iterator(home.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".secrets.bin")) << entry.path();
}

TEST(Secrets, ASaveThatCannotWriteNamesThePath) {
  TempDir home;
  TestUser user(home.path());
  // A regular file stands where the parent folder should be. This fails for root as well, which a
  // folder without write permission would not, so the test doesn't depend on who runs it.
  write_file(home / "file", "");
  auto path = home / "file" / "secrets.bin";
  auto r = Secrets::make(random_key(), std::nullopt).save(path, user.host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), path.string() + ": Not a directory (os error 20)");
}

TEST(Secrets, Json) {
  struct Case {
    std::string json;
    // An empty string means that the text must be refused but the message is not compared; any
    // other string is the exact message.
    std::optional<std::string> error = std::nullopt;  // else: loads
    // True just where both halves of the pair are given. A lone key id or a lone secret still
    // loads, but s3() is then empty.
    bool has_s3 = false;
  };
  const std::string key(64, 'a');
  // Unknown fields such as extra are ignored and white space around the object is accepted, but
  // other text after it is not. A repeated master_key is an error instead of the last one winning.
  const Case cases[] = {
      {R"({"master_key":")" + key + R"(","s3_access_key_id":null,"s3_secret_access_key":null})"},
      {R"({"master_key":")" + key + R"("})"},
      {R"({"master_key":")" + key + R"(","s3_access_key_id":"A","s3_secret_access_key":"B"})",
       std::nullopt, true},
      {R"({"master_key":")" + key + R"(","s3_access_key_id":"A"})"},
      {R"({"master_key":")" + key + R"(","s3_secret_access_key":"B","extra":[1]})"},
      {R"( {"master_key":")" + key + R"("} )"},
      {R"({"s3_access_key_id":"A"})", "missing field `master_key`"},
      {R"({"master_key":"a","master_key":"b"})", "duplicate field `master_key`"},
      {R"({"master_key":")" + key + R"("} x)", "the saved secrets are not valid JSON"},
      // The parser's own message would quote the key read so far.
      {R"({"master_key":")" + key + "\x01\"}", "the saved secrets are not valid JSON"},
      {R"({"master_key":null})", ""},
  };
  for (const Case& c : cases) {
    auto s = Secrets::from_json(c.json);
    if (c.error) {
      ASSERT_FALSE(s) << c.json;
      if (!c.error->empty()) {
        EXPECT_EQ(s.error().to_string(), *c.error) << c.json;
      }
      continue;
    }
    ASSERT_TRUE(s) << c.json << ": " << s.error().to_string();
    EXPECT_EQ(s->s3().has_value(), c.has_s3) << c.json;
  }
}

// The key is one byte 0xAB and 31 zero bytes, so the hex is "ab" and 62 zeros: lower case, first
// byte first. Missing credentials are written as null, not left out, and comparing the whole
// string fixes the order of the fields.
TEST(Secrets, JsonWritesNullsInOrder) {
  store::Key key{};
  key[0] = 0xAB;
  EXPECT_EQ(Secrets::make(key, std::nullopt).to_json(),
            R"({"master_key":"ab)" + std::string(62, '0') +
                R"(","s3_access_key_id":null,"s3_secret_access_key":null})");
  EXPECT_EQ(Secrets::make(key, store::S3Credentials{"A", "B"}).to_json(),
            R"({"master_key":"ab)" + std::string(62, '0') +
                R"(","s3_access_key_id":"A","s3_secret_access_key":"B"})");
}

TEST(Secrets, MasterKeyDecoding) {
  Secrets s;
  // Upper-case digits are accepted although to_json writes lower case. "AB" and 62 times "C" make
  // 64 digits, so byte 0 is 0xAB and bytes 1 to 31 are 0xCC.
  s.master_key = "AB" + std::string(62, 'C');
  auto k = s.key();
  ASSERT_OK(k);
  EXPECT_EQ(k->bytes()[0], 0xAB);
  EXPECT_EQ(k->bytes()[31], 0xCC);
  // 63 digits are an odd number, 66 make 33 bytes, and "zz" gives the right length with digits
  // that aren't hex. The text is decoded when key() is called, so setting the field to a bad value
  // doesn't fail by itself.
  for (std::string bad :
       {std::string(63, 'a'), std::string(66, 'a'), std::string(62, 'a') + "zz", std::string()}) {
    s.master_key = bad;
    auto r = s.key();
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().to_string().starts_with("saved master key is damaged: "))
        << r.error().to_string();
  }
}

// The real login keyring, in the private D-Bus session that the
// with-keyring wrapper starts.
TEST(LoginKeyring, SecretsRoundTrip) {
  // The skip comes before anything else because a save below stores a key in whatever login
  // keyring the session has, which on a developer's machine would be their own.
  if (!std::getenv("FERNHOLD_LOGIN_KEYRING"))
    GTEST_SKIP() << "runs under tests/testing/with-keyring.sh";
  TempDir home;
  // The environment comes from a TestUser, so files stay in the temporary home, but the keyring is
  // the platform's.
  Host host{TestUser(home.path()).host.env, platform::login_keyring()};
  auto path = home / "secrets.bin";
  store::Key key = random_key();
  ASSERT_OK(Secrets::make(key, std::nullopt).save(path, host));
  auto first = keyring::key(host);
  ASSERT_OK(first);
  ASSERT_OK(Secrets::make(key, store::S3Credentials{"A", "B"}).save(path, host));
  // This keyring has no store count, so the test compares the key from before and after the second
  // save to see that it was reused.
  EXPECT_EQ(keyring::key(host).value(), *first);
  auto back = Secrets::load(path, host);
  ASSERT_OK(back);
  EXPECT_EQ(back->key()->bytes(), key);
  EXPECT_EQ(back->s3(), (store::S3Credentials{"A", "B"}));
}

}  // namespace
}  // namespace fernhold::account
