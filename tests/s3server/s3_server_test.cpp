// The S3 back end against a real S3-compatible server that checks every
// signature.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "s3server.h"
#include "store/location.h"

namespace fernhold::store {
namespace {

using testing::s3server_backend;
using testing::unique_prefix;
using util::as_bytes;
using util::to_bytes;

class S3Server : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = unique_prefix("vault");
    s3_ = s3server_backend(prefix_);
    ASSERT_TRUE(s3_);
  }
  std::string prefix_;
  std::unique_ptr<S3> s3_;
};

TEST_F(S3Server, ObjectsRoundTrip) {
  std::string big = testing::pseudo_random(3 << 20, 5);
  ASSERT_TRUE(s3_->put("packs/ab/big", as_bytes(big)));
  ASSERT_TRUE(s3_->put("keys/master.json", as_bytes("{\"v\":1}")));
  ASSERT_TRUE(s3_->put("keys/master.json", as_bytes("{\"v\":2}")));
  ASSERT_TRUE(s3_->put("empty", {}));

  EXPECT_EQ(s3_->get("packs/ab/big").value(), to_bytes(big));
  EXPECT_EQ(s3_->get("keys/master.json").value(), to_bytes("{\"v\":2}"));
  EXPECT_EQ(s3_->get("empty").value(), Bytes{});
  EXPECT_EQ(s3_->get_range("packs/ab/big", 1000, 4096).value(), to_bytes(big.substr(1000, 4096)));
  EXPECT_EQ(s3_->get_range("packs/ab/big", big.size() - 10, 10).value(),
            to_bytes(big.substr(big.size() - 10)));
  EXPECT_EQ(s3_->get_range("packs/ab/big", 7, 0).value(), Bytes{});
  // A range past the end comes back short; the reader checks lengths.
  EXPECT_EQ(s3_->get_range("packs/ab/big", big.size() - 4, 10).value(),
            to_bytes(big.substr(big.size() - 4)));
  EXPECT_TRUE(s3_->exists("empty").value());

  ASSERT_TRUE(s3_->remove("keys/master.json"));
  EXPECT_FALSE(s3_->exists("keys/master.json").value());
  EXPECT_EQ(s3_->list("").value(), (std::vector<std::string>{"empty", "packs/ab/big"}));
}

TEST_F(S3Server, MissingObjects) {
  auto got = s3_->get("keys/check");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Error::not_found("keys/check"));
  EXPECT_EQ(got.error().to_string(), "keys/check not found in the repository");
  auto range = s3_->get_range("packs/00/nothing", 0, 16);
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error(), Error::not_found("packs/00/nothing"));
  auto empty_range = s3_->get_range("packs/00/nothing", 0, 0);
  ASSERT_FALSE(empty_range);
  EXPECT_EQ(empty_range.error(), Error::not_found("packs/00/nothing"));
  EXPECT_FALSE(s3_->exists("keys/check").value());
  EXPECT_TRUE(s3_->remove("keys/check"));
  EXPECT_EQ(s3_->list("keys/").value(), std::vector<std::string>{});
}

TEST_F(S3Server, AMissingBucketIsAStorageFailure) {
  auto s3 = s3server_backend("v", testing::kS3ServerKeys, "no-such-bucket");
  auto got = s3->get("config.json");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Error::Kind::Backend);
  EXPECT_NE(got.error().payload().find("NoSuchBucket"), std::string::npos) << got.error().payload();
  auto listed = s3->list("");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), Error::Kind::Backend);
}

TEST_F(S3Server, ListingsPagePastAThousandKeys) {
  constexpr int kKeys = 1010;
  auto key = [](int i) { return fmt::format("index/dev/{:020}", i); };
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kKeys; i += 8)
        if (!s3_->put(key(i), as_bytes("x"))) ++failures;
    });
  }
  for (auto& th : threads)
    th.join();
  ASSERT_EQ(failures.load(), 0);
  ASSERT_TRUE(s3_->put("index/other", as_bytes("y")));
  ASSERT_TRUE(s3_->put("journal/dev/00000000000000000001", as_bytes("z")));

  std::vector<std::string> expected;
  for (int i = 0; i < kKeys; ++i)
    expected.push_back(key(i));
  auto listed = s3_->list("index/dev/");
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(*listed, expected);

  auto after = s3_->list_after("index/dev/", key(998));
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, std::vector<std::string>(expected.begin() + 999, expected.end()));
  EXPECT_EQ(s3_->list_after("index/dev/", key(kKeys - 1)).value(), std::vector<std::string>{});
  // A plain text prefix, not a folder.
  auto all = s3_->list("index/");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), kKeys + 1u);
  EXPECT_EQ(all->back(), "index/other");
}

// This server reports a folder only when an object lies directly in it, so
// every folder here holds one.
TEST_F(S3Server, FoldersBelowTheRoot) {
  for (const char* key : {"projects/config.json", "projects/keys/check", "projects/packs/aa/1",
                          "archive/config.json", "loose-file"})
    ASSERT_TRUE(s3_->put(key, as_bytes("1")));
  EXPECT_EQ(s3_->folders().value(), (std::vector<std::string>{"archive", "projects"}));

  // Opened one level down: the folders beside the vault's own objects.
  ASSERT_TRUE(s3_->put("projects/keys/one", as_bytes("1")));
  ASSERT_TRUE(s3_->put("projects/packs/one", as_bytes("1")));
  auto inner = s3server_backend(prefix_ + "/projects");
  EXPECT_EQ(inner->folders().value(), (std::vector<std::string>{"keys", "packs"}));
  EXPECT_EQ(inner->get("keys/check").value(), to_bytes("1"));

  auto empty = s3server_backend(unique_prefix("nothing"));
  EXPECT_EQ(empty->folders().value(), std::vector<std::string>{});
}

TEST_F(S3Server, OddKeysRoundTrip) {
  // No XML special characters: this server escapes them twice in listings.
  const std::vector<std::string> keys = {
      "a b/c+d",      "100%/x",           "caf\xC3\xA9/\xE1\x88\xB4",
      "q?x=1#frag",   "semi;colon,comma", "tilde~under_score.dot-dash",
      "(paren)*star!"};
  for (const auto& k : keys)
    ASSERT_TRUE(s3_->put(k, as_bytes(k))) << k;
  for (const auto& k : keys)
    EXPECT_EQ(s3_->get(k).value(), to_bytes(k)) << k;
  auto listed = s3_->list("");
  ASSERT_TRUE(listed);
  auto sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(*listed, sorted);
}

// The key goes out as written (see the client tests for the exact request
// line); this server keeps objects in a folder tree and resolves the dot
// segments itself, so only the round trip can be checked here.
TEST_F(S3Server, DotSegmentKeysRoundTrip) {
  ASSERT_TRUE(s3_->put("a/../b", as_bytes("dots")));
  EXPECT_EQ(s3_->get("a/../b").value(), to_bytes("dots"));
}

TEST_F(S3Server, ConcurrentCallsOnOneBackEnd) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string key = fmt::format("t{}/{}", t, i);
        std::string data = testing::pseudo_random(1000 + i * 100, t * 100 + i);
        if (!s3_->put(key, as_bytes(data))) ++failures;
        auto back = s3_->get(key);
        if (!back || *back != to_bytes(data)) ++failures;
        if (!s3_->list(fmt::format("t{}/", t))) ++failures;
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(s3_->list("").value().size(), 160u);
}

TEST_F(S3Server, AWrongSecretIsRefusedWithoutShowingIt) {
  constexpr char kWrong[] = "not-the-secret-at-all";
  auto s3 = s3server_backend(prefix_, S3Credentials{"S3RVER", kWrong});
  auto put = s3->put("config.json", as_bytes("{}"));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind(), Error::Kind::Backend);
  std::string text = put.error().to_string();
  EXPECT_NE(text.find("HTTP 403 SignatureDoesNotMatch"), std::string::npos) << text;
  EXPECT_EQ(text.find(kWrong), std::string::npos) << text;
  EXPECT_EQ(text.find("Signature="), std::string::npos) << text;
  EXPECT_FALSE(s3_->exists("config.json").value());

  for (auto result :
       {s3->get("config.json").error(), s3->list("").error(), s3->folders().error()}) {
    EXPECT_EQ(result.kind(), Error::Kind::Backend);
    EXPECT_EQ(result.to_string().find(kWrong), std::string::npos);
  }
  auto unknown = s3server_backend(prefix_, S3Credentials{"NOBODY", kWrong});
  auto refused = unknown->get("config.json");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().payload().find("InvalidAccessKeyId"), std::string::npos);
}

TEST_F(S3Server, LocationsOpenTheBucket) {
  auto opened =
      backend::open(testing::s3server_location(prefix_ + "/team"), testing::kS3ServerKeys);
  ASSERT_TRUE(opened) << opened.error().to_string();
  ASSERT_TRUE((*opened)->put("keys/check", as_bytes("k")));
  // The prefix and "/" come before every key.
  EXPECT_EQ(s3_->get("team/keys/check").value(), to_bytes("k"));
  EXPECT_EQ(s3_->list("").value(), std::vector<std::string>{"team/keys/check"});
}

TEST_F(S3Server, CredentialsFromTheEnvironment) {
  ASSERT_EQ(setenv("AWS_ACCESS_KEY_ID", "S3RVER", 1), 0);
  ASSERT_EQ(setenv("AWS_SECRET_ACCESS_KEY", "S3RVER", 1), 0);
  auto opened = backend::open(testing::s3server_location(prefix_), std::nullopt);
  unsetenv("AWS_ACCESS_KEY_ID");
  unsetenv("AWS_SECRET_ACCESS_KEY");
  ASSERT_TRUE(opened) << opened.error().to_string();
  ASSERT_TRUE((*opened)->put("x", as_bytes("from env")));
  EXPECT_EQ(s3_->get("x").value(), to_bytes("from env"));
}

}  // namespace
}  // namespace fernhold::store
