// The S3 client against a scripted HTTP server: what goes on the wire, how
// failures map to errors, and which failures are retried.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "store/s3.h"
#include "store/sigv4.h"
#include "stub_http.h"
#include "testing/temp_dir.h"

namespace fernhold::store {
namespace {

using fernhold::testing::StubHttp;
using Act = StubHttp::Act;

constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

std::string error_xml(std::string_view code, std::string_view message) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>{}</Code><Message>{}</Message>"
      "<StringToSign>AWS4-HMAC-SHA256 ...</StringToSign></Error>",
      code, message);
}

class S3Client : public ::testing::Test {
 protected:
  std::unique_ptr<S3> open(std::string prefix = "team/vault",
                           std::optional<S3Credentials> creds = S3Credentials{"AKID", kSecret},
                           S3Options options = {}) {
    S3Config config{"bucket", std::move(prefix), "eu-west-3", server.endpoint(), std::move(creds)};
    options.sleeper = sleeper;
    options.clock = clock;
    // Nothing of the machine's own configuration may reach a test.
    if (options.env == platform::system_env())
      options.env = std::make_shared<platform::FakeUserEnv>();
    auto s3 = S3::create(std::move(config), std::move(options));
    EXPECT_TRUE(s3) << s3.error().to_string();
    return std::move(*s3);
  }

  StubHttp server;
  std::shared_ptr<util::RecordingSleeper> sleeper = std::make_shared<util::RecordingSleeper>();
  std::shared_ptr<util::ManualClock> clock =
      std::make_shared<util::ManualClock>(1369353600000);  // 2013-05-24T00:00:00Z
};

TEST_F(S3Client, RequestsAreSignedPathStyleAndSentAsWritten) {
  auto s3 = open();
  ASSERT_TRUE(s3->put("a/../b c+(1)", util::as_bytes("payload")));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& put = seen[0];
  EXPECT_EQ(put.method, "PUT");
  // No dot-segment resolution: the key names an object, not a path.
  EXPECT_EQ(put.target, "/bucket/team/vault/a/../b%20c%2B%281%29");
  EXPECT_EQ(put.body, "payload");
  EXPECT_EQ(put.headers.at("host"), fmt::format("127.0.0.1:{}", server.port()));
  EXPECT_EQ(put.headers.at("x-amz-date"), "20130524T000000Z");
  EXPECT_EQ(put.headers.at("x-amz-content-sha256"), sigv4::sha256_hex(std::string_view("payload")));
  EXPECT_FALSE(put.headers.count("expect"));

  // The signature covers what was sent.
  sigv4::Request req{"PUT",
                     put.target,
                     {},
                     {{"host", put.headers.at("host")},
                      {"x-amz-content-sha256", put.headers.at("x-amz-content-sha256")},
                      {"x-amz-date", put.headers.at("x-amz-date")}},
                     put.headers.at("x-amz-content-sha256")};
  EXPECT_EQ(
      put.headers.at("authorization"),
      sigv4::authorization(req, {"AKID", kSecret, {}}, "eu-west-3", "s3", "20130524T000000Z"));
}

TEST_F(S3Client, OperationsMapToRequests) {
  auto s3 = open("");
  server.script({{200, "0123456789"}, {206, "345"}, {200, ""}, {204, ""}});
  EXPECT_EQ(s3->get("k").value(), util::to_bytes("0123456789"));
  EXPECT_EQ(s3->get_range("k", 3, 3).value(), util::to_bytes("345"));
  EXPECT_TRUE(s3->exists("k").value());
  EXPECT_TRUE(s3->remove("k"));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "GET /bucket/k");
  EXPECT_FALSE(seen[0].headers.count("range"));
  EXPECT_EQ(seen[1].headers.at("range"), "bytes=3-5");
  EXPECT_NE(seen[1].headers.at("authorization").find("SignedHeaders=host;range;"),
            std::string::npos);
  EXPECT_EQ(seen[2].method, "HEAD");
  EXPECT_EQ(seen[3].method + " " + seen[3].target, "DELETE /bucket/k");
}

TEST_F(S3Client, RangeIgnoredByTheStoreIsCutOut) {
  auto s3 = open();
  server.script({{200, "0123456789"}});
  EXPECT_EQ(s3->get_range("k", 8, 5).value(), util::to_bytes("89"));
}

TEST_F(S3Client, MissingObjects) {
  auto s3 = open();
  server.script({{404, error_xml("NoSuchKey", "The specified key does not exist.")},
                 {404, error_xml("NoSuchKey", "The specified key does not exist.")},
                 {404, ""},
                 {404, error_xml("NoSuchKey", "gone")},
                 {404, error_xml("NoSuchBucket", "The specified bucket does not exist")}});
  auto got = s3->get("keys/check");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Error::not_found("keys/check"));
  auto range = s3->get_range("packs/ab", 0, 10);
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error(), Error::not_found("packs/ab"));
  EXPECT_FALSE(s3->exists("keys/check").value());
  EXPECT_TRUE(s3->remove("keys/check"));

  // A missing bucket is no missing key.
  auto no_bucket = s3->get("keys/check");
  ASSERT_FALSE(no_bucket);
  EXPECT_EQ(no_bucket.error().to_string(),
            "storage: GET s3://bucket/team/vault/keys/check: HTTP 404 NoSuchBucket: The specified "
            "bucket does not exist");
  EXPECT_TRUE(sleeper->requests().empty());
}

TEST_F(S3Client, RefusedRequestsAreNotRetriedAndNeverShowSecrets) {
  auto s3 = open();
  server.script({{403, error_xml("SignatureDoesNotMatch",
                                 "The request signature we calculated does not match the "
                                 "signature you provided. Check your key and signing method.")}});
  auto put = s3->put("config.json", util::as_bytes("{}"));
  ASSERT_FALSE(put);
  std::string text = put.error().to_string();
  EXPECT_EQ(text,
            "storage: PUT s3://bucket/team/vault/config.json: HTTP 403 SignatureDoesNotMatch: The "
            "request signature we calculated does not match the signature you provided. Check "
            "your key and signing method.");
  EXPECT_EQ(text.find(kSecret), std::string::npos);
  EXPECT_EQ(text.find("Signature="), std::string::npos);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(S3Client, TransientFailuresAreRetriedWithBackOff) {
  auto s3 = open();
  server.script({{503, error_xml("SlowDown", "Please reduce your request rate.")},
                 {500, ""},
                 {429, ""},
                 {400, error_xml("RequestTimeout", "Your socket connection timed out.")},
                 {200, "finally"}});
  EXPECT_EQ(s3->get("k").value(), util::to_bytes("finally"));
  EXPECT_EQ(server.requests().size(), 5u);
  std::vector<util::Millis> waits{util::Millis(200), util::Millis(400), util::Millis(800),
                                  util::Millis(1600)};
  EXPECT_EQ(sleeper->requests(), waits);
}

TEST_F(S3Client, RetriesStopAfterFour) {
  auto s3 = open();
  std::vector<StubHttp::Response> busy(
      6, {503, error_xml("SlowDown", "Please reduce your request rate.")});
  server.script(busy);
  auto got = s3->get("k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(),
            "storage: GET s3://bucket/team/vault/k: HTTP 503 SlowDown: Please reduce your request "
            "rate.");
  EXPECT_EQ(server.requests().size(), 5u);
  EXPECT_EQ(sleeper->requests().size(), 4u);
}

TEST_F(S3Client, BrokenConnectionsAreRetriedAndTheBodyResent) {
  auto s3 = open();
  server.script({{200, "", Act::Drop}, {200, ""}});
  ASSERT_TRUE(s3->put("k", util::as_bytes("body")));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].body, "body");
  EXPECT_EQ(sleeper->requests().size(), 1u);
}

TEST_F(S3Client, AStalledAnswerIsAbandonedAndRetried) {
  S3Options options;
  options.stall_timeout_s = 1;
  auto s3 = open("", S3Credentials{"AKID", kSecret}, options);
  server.script({{200, "", Act::Hang}, {200, "late"}});
  EXPECT_EQ(s3->get("k").value(), util::to_bytes("late"));
  EXPECT_EQ(sleeper->requests().size(), 1u);
}

TEST_F(S3Client, UnreachableStoreFailsAfterRetries) {
  int port;
  {
    StubHttp gone;
    port = gone.port();
  }
  S3Config config{"bucket", "", "us-east-1", fmt::format("http://127.0.0.1:{}", port),
                  S3Credentials{"AKID", kSecret}};
  auto s3 = S3::create(config, {sleeper, clock, std::make_shared<platform::FakeUserEnv>(), 30, 60});
  ASSERT_TRUE(s3);
  auto got = (*s3)->exists("k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Error::Kind::Backend);
  EXPECT_TRUE(got.error().to_string().starts_with(
      fmt::format("storage: HEAD s3://bucket/k: Failed to connect to 127.0.0.1 port {}", port)))
      << got.error().to_string();
  EXPECT_EQ(sleeper->requests().size(), 4u);
}

std::string list_page(std::vector<std::string> keys, std::vector<std::string> prefixes,
                      std::string next_token) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult>";
  xml += fmt::format("<IsTruncated>{}</IsTruncated>", next_token.empty() ? "false" : "true");
  for (const auto& k : keys)
    xml += fmt::format("<Contents><Key>{}</Key><Size>1</Size></Contents>", k);
  for (const auto& p : prefixes)
    xml += fmt::format("<CommonPrefixes><Prefix>{}</Prefix></CommonPrefixes>", p);
  if (!next_token.empty())
    xml += fmt::format("<NextContinuationToken>{}</NextContinuationToken>", next_token);
  return xml + "</ListBucketResult>";
}

TEST_F(S3Client, ListingsFollowContinuationTokens) {
  auto s3 = open();
  server.script(
      {{200, list_page({"team/vault/journal/d/02", "team/vault/journal/d/03"}, {}, "t+1/=")},
       {200, list_page({"team/vault/journal/d/04"}, {}, "")}});
  auto keys = s3->list_after("journal/d/", "journal/d/01");
  ASSERT_TRUE(keys) << keys.error().to_string();
  EXPECT_EQ(*keys, (std::vector<std::string>{"journal/d/02", "journal/d/03", "journal/d/04"}));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target,
            "/bucket?list-type=2&prefix=team%2Fvault%2Fjournal%2Fd%2F&start-after=team%2Fvault%"
            "2Fjournal%2Fd%2F01");
  EXPECT_EQ(
      seen[1].target,
      "/bucket?continuation-token=t%2B1%2F%3D&list-type=2&prefix=team%2Fvault%2Fjournal%2Fd%2F");
}

// Object names are not paths: dot segments and doubled slashes are listed as
// stored, and the key keeps them.
TEST_F(S3Client, ListedKeysAreTakenLiterally) {
  auto s3 = open();
  server.script({{200, list_page({"team/vault/a/../b", "team/vault/a/./c", "team/vault/a//d",
                                  "team/vault/a/%2e%2e"},
                                 {}, "")}});
  EXPECT_EQ(s3->list("a/").value(),
            (std::vector<std::string>{"a/%2e%2e", "a/../b", "a/./c", "a//d"}));
}

TEST_F(S3Client, FoldersAreTheCommonPrefixesBelowTheRoot) {
  auto s3 = open("team");
  server.script({{200, list_page({"team/file"}, {"team/projects/", "team/a/", "team//"}, "")}});
  auto names = s3->folders();
  ASSERT_TRUE(names) << names.error().to_string();
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "projects"}));
  EXPECT_EQ(server.requests().at(0).target, "/bucket?delimiter=%2F&list-type=2&prefix=team%2F");
}

TEST_F(S3Client, UnreadableListingsAndEndlessPagesFail) {
  auto s3 = open();
  server.script(
      {{200, "not xml"}, {200, list_page({}, {}, "same")}, {200, list_page({}, {}, "same")}});
  auto first = s3->list("x");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), Error::Kind::Backend);
  auto second = s3->list("x");
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().payload().find("continuation token"), std::string::npos);
}

TEST_F(S3Client, WithoutCredentialsNothingIsSent) {
  auto s3 = open("", std::nullopt);
  auto got = s3->get("k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Error::Kind::Backend);
  EXPECT_NE(got.error().payload().find("no S3 credentials"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(S3Client, SessionTokensFromTheEnvironmentAreSent) {
  S3Options options;
  auto env = std::make_shared<platform::FakeUserEnv>();
  env->set("AWS_ACCESS_KEY_ID", "ASIATEMP");
  env->set("AWS_SECRET_ACCESS_KEY", "tempsecret");
  env->set("AWS_SESSION_TOKEN", "token==");
  options.env = env;
  auto s3 = open("", std::nullopt, options);
  ASSERT_TRUE(s3->exists("k"));
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.headers.at("x-amz-security-token"), "token==");
  EXPECT_NE(seen.headers.at("authorization").find("Credential=ASIATEMP/20130524/eu-west-3/s3/"),
            std::string::npos);
  EXPECT_NE(seen.headers.at("authorization").find(";x-amz-security-token,"), std::string::npos);
}

TEST(S3Credentials, EnvironmentThenSharedFile) {
  fernhold::testing::TempDir dir;
  fernhold::testing::write_file(
      dir / "creds",
      "# comment\n[default]\naws_access_key_id = DEFAULTKEY\n"
      "aws_secret_access_key=defaultsecret\n\n"
      "[work]\r\naws_access_key_id=WORKKEY\r\naws_secret_access_key = worksecret \r\n"
      "aws_session_token = worktoken\r\n[broken]\naws_access_key_id=X\n");
  fernhold::testing::write_file(
      dir / "home/.aws/credentials",
      "[default]\naws_access_key_id=HOMEKEY\naws_secret_access_key=homesecret\n");
  platform::FakeUserEnv lookup;

  EXPECT_FALSE(default_credentials(lookup));
  lookup.set("HOME", (dir / "home").string());
  EXPECT_EQ(default_credentials(lookup)->access_key_id, "HOMEKEY");

  lookup.set("AWS_SHARED_CREDENTIALS_FILE", (dir / "creds").string());
  auto c = default_credentials(lookup);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->access_key_id, "DEFAULTKEY");
  EXPECT_EQ(c->secret_access_key, "defaultsecret");
  EXPECT_EQ(c->session_token, "");

  lookup.set("AWS_PROFILE", "work");
  c = default_credentials(lookup);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->access_key_id, "WORKKEY");
  EXPECT_EQ(c->secret_access_key, "worksecret");
  EXPECT_EQ(c->session_token, "worktoken");

  lookup.set("AWS_PROFILE", "broken");
  EXPECT_FALSE(default_credentials(lookup));

  // The environment's own pair wins, but only when whole.
  lookup.set("AWS_ACCESS_KEY_ID", "ENVKEY");
  EXPECT_FALSE(default_credentials(lookup));
  lookup.set("AWS_SECRET_ACCESS_KEY", "envsecret");
  c = default_credentials(lookup);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->access_key_id, "ENVKEY");
  EXPECT_EQ(c->secret_access_key, "envsecret");
}

}  // namespace
}  // namespace fernhold::store
