// The S3 back end against a real S3-compatible server that checks every
// signature.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "s3server.h"
#include "store/backend_conformance.h"
#include "store/location.h"
#include "store/round_trip.h"
#include "store/vault_fixture.h"

namespace fernhold::store {
namespace {

using fernhold::testing::s3server_backend;
using fernhold::testing::unique_prefix;
using util::as_bytes;
using util::to_bytes;

// Every case in a folder of its own in the shared bucket; listings page at
// 1000 keys there as they do on S3.
using testing::BackendCase;
using testing::BackendConformance;
INSTANTIATE_TEST_SUITE_P(
    S3, BackendConformance,
    ::testing::Values(BackendCase{
        "S3", []() -> std::unique_ptr<Backend> { return s3server_backend(unique_prefix("conf")); },
        1000}),
    testing::backend_case_name);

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

TEST_F(S3Server, LargeObjectsAndTheirRanges) {
  std::string big = fernhold::testing::pseudo_random(3 << 20, 5);
  ASSERT_TRUE(s3_->put("packs/ab/big", as_bytes(big)));
  EXPECT_EQ(s3_->get("packs/ab/big").value(), to_bytes(big));
  EXPECT_EQ(s3_->get_range("packs/ab/big", 1 << 20, 4096).value(),
            to_bytes(big.substr(1 << 20, 4096)));
  // A range past the end comes back short; the reader checks lengths.
  EXPECT_EQ(s3_->get_range("packs/ab/big", big.size() - 4, 10).value(),
            to_bytes(big.substr(big.size() - 4)));
  // An empty range is an existence check.
  EXPECT_EQ(s3_->get_range("packs/ab/big", 7, 0).value(), Bytes{});
  auto missing = s3_->get_range("packs/00/nothing", 0, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "packs/00/nothing not found in the repository");
}

TEST_F(S3Server, AMissingBucketIsAStorageFailure) {
  auto s3 = s3server_backend("v", fernhold::testing::kS3ServerKeys, "no-such-bucket");
  auto got = s3->get("config.json");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Error::Kind::Backend);
  EXPECT_NE(got.error().payload().find("NoSuchBucket"), std::string::npos) << got.error().payload();
  auto listed = s3->list("");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), Error::Kind::Backend);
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
        std::string data = fernhold::testing::pseudo_random(1000 + i * 100, t * 100 + i);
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
  auto opened = backend::open(fernhold::testing::s3server_location(prefix_ + "/team"),
                              fernhold::testing::kS3ServerKeys);
  ASSERT_TRUE(opened) << opened.error().to_string();
  ASSERT_TRUE((*opened)->put("keys/check", as_bytes("k")));
  // The prefix and "/" come before every key.
  EXPECT_EQ(s3_->get("team/keys/check").value(), to_bytes("k"));
  EXPECT_EQ(s3_->list("").value(), std::vector<std::string>{"team/keys/check"});
}

TEST_F(S3Server, CredentialsFromTheEnvironment) {
  ASSERT_EQ(setenv("AWS_ACCESS_KEY_ID", "S3RVER", 1), 0);
  ASSERT_EQ(setenv("AWS_SECRET_ACCESS_KEY", "S3RVER", 1), 0);
  auto opened = backend::open(fernhold::testing::s3server_location(prefix_), std::nullopt);
  unsetenv("AWS_ACCESS_KEY_ID");
  unsetenv("AWS_SECRET_ACCESS_KEY");
  ASSERT_TRUE(opened) << opened.error().to_string();
  ASSERT_TRUE((*opened)->put("x", as_bytes("from env")));
  EXPECT_EQ(s3_->get("x").value(), to_bytes("from env"));
}

TEST_F(S3Server, VaultRoundTrip) {
  auto created = Repo::init_with_key(fernhold::testing::s3server_backend(prefix_),
                                     MasterKey(testing::test_key(0x42)), "pass",
                                     testing::cheap_wrap);
  ASSERT_TRUE(created) << created.error().to_string();
  testing::check_round_trip(*created);

  // The same vault opened afresh by its passphrase lists what was stored.
  auto reopened = Repo::open(fernhold::testing::s3server_backend(prefix_), "pass");
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ((*reopened)->repo_id(), (*created)->repo_id());
  EXPECT_FALSE((*reopened)->snapshot().value().files.empty());
}

}  // namespace
}  // namespace fernhold::store
