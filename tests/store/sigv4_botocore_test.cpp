// Our signer and client against botocore's S3 signer, on random requests with
// awkward keys, query parameters and headers.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

#include "store/s3.h"
#include "store/sigv4.h"
#include "stub_http.h"
#include "testing/temp_dir.h"

namespace fernhold::store {
namespace {

using Json = nlohmann::json;

// Signs each request with botocore and returns the Authorization values.
std::vector<std::string> botocore_sign(const Json& requests) {
  fernhold::testing::TempDir dir;
  fernhold::testing::write_file(dir / "requests.json", requests.dump());
  auto result =
      fernhold::testing::run(fmt::format("/usr/bin/python3 '{}/tests/store/botocore_sign.py' '{}'",
                                         FERNHOLD_SOURCE_DIR, (dir / "requests.json").string()));
  EXPECT_EQ(result.status, 0) << "botocore signing failed (is python3-botocore installed?)";
  if (result.status != 0) return {};
  return Json::parse(result.output).get<std::vector<std::string>>();
}

class Random {
 public:
  explicit Random(uint32_t seed) : gen_(seed) {}
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(gen_); }
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }

  // Text made of pieces that encoders get wrong: reserved and unreserved
  // punctuation, percent signs, dot segments, multi-byte UTF-8.
  std::string text(size_t max_pieces, bool slashes) {
    static const std::vector<std::string> pieces = {"a",
                                                    "Z",
                                                    "0",
                                                    "9",
                                                    "-",
                                                    "_",
                                                    ".",
                                                    "~",
                                                    " ",
                                                    "+",
                                                    "%",
                                                    "%20",
                                                    "*",
                                                    "(",
                                                    ")",
                                                    "!",
                                                    "'",
                                                    "&",
                                                    "=",
                                                    "?",
                                                    "#",
                                                    ":",
                                                    "@",
                                                    ",",
                                                    ";",
                                                    "$",
                                                    "[",
                                                    "]",
                                                    "\"",
                                                    "<",
                                                    ">",
                                                    "^",
                                                    "`",
                                                    "{",
                                                    "|",
                                                    "}",
                                                    "\\",
                                                    "..",
                                                    "caf\xC3\xA9",
                                                    "\xE1\x88\xB4",
                                                    "\xF0\x9F\x98\x80",
                                                    "pack",
                                                    "00"};
    std::string out;
    size_t n = 1 + below(max_pieces);
    for (size_t i = 0; i < n; ++i) {
      if (slashes && chance(15)) out += chance(30) ? "/../" : "/";
      out += pieces[below(pieces.size())];
    }
    return out;
  }

  std::string header_value() {
    static const std::string chars = "abcXYZ019 -_.~!#$%&'()*+,/:;<=>?@[]^`{|}\"";
    std::string out;
    size_t n = below(20);
    for (size_t i = 0; i < n; ++i)
      out.push_back(chars[below(chars.size())]);
    // Inner runs of spaces collapse, outer ones go.
    if (chance(30)) out = "  " + out + "   x  ";
    return out;
  }

 private:
  std::mt19937 gen_;
};

struct SignCase {
  sigv4::Request ours;
  sigv4::Credentials creds;
  Json theirs;
};

TEST(SigV4Botocore, RandomRequestsSignAlike) {
  Random rnd(20240611);
  const char* methods[] = {"GET", "PUT", "HEAD", "DELETE", "POST"};
  const char* endpoints[][2] = {
      {"https://s3.eu-west-1.amazonaws.com", "s3.eu-west-1.amazonaws.com"},
      {"http://127.0.0.1:9000", "127.0.0.1:9000"}};
  const char* header_names[] = {"x-amz-meta-colour",  "X-Amz-Meta-Colour", "Content-Type",
                                "x-custom",           "X-CUSTOM",          "Range",
                                "x-amz-storage-class"};
  const char* regions[] = {"us-east-1", "eu-central-1", "ap-southeast-2"};

  std::vector<SignCase> cases;
  for (int i = 0; i < 300; ++i) {
    SignCase c;
    const auto& endpoint = endpoints[rnd.below(2)];
    std::string bucket = rnd.chance(50) ? "bucket" : "my.bucket-2";
    std::string key = rnd.chance(10) ? "" : rnd.text(8, true);
    std::string body = rnd.chance(40) ? rnd.text(10, true) : "";
    std::string region = regions[rnd.below(3)];
    std::string date =
        sigv4::amz_date(1700000000000LL + static_cast<int64_t>(rnd.below(1u << 30)) * 1000);
    c.creds = {"AKID" + std::to_string(i), rnd.text(6, true),
               rnd.chance(30) ? "token/" + rnd.text(3, false) : ""};

    c.ours.method = methods[rnd.below(5)];
    c.ours.path = "/" + sigv4::uri_encode(bucket, false);
    if (!key.empty()) c.ours.path += "/" + sigv4::uri_encode(key, true);
    size_t nq = rnd.below(5);
    for (size_t q = 0; q < nq; ++q)
      c.ours.query.emplace_back(rnd.text(3, true), rnd.chance(25) ? "" : rnd.text(4, true));
    c.ours.payload_hash = sigv4::sha256_hex(body);
    c.ours.headers = {
        {"host", endpoint[1]}, {"x-amz-content-sha256", c.ours.payload_hash}, {"x-amz-date", date}};
    if (!c.creds.session_token.empty())
      c.ours.headers.emplace_back("x-amz-security-token", c.creds.session_token);
    Json extra = Json::array();
    size_t nh = rnd.below(4);
    for (size_t h = 0; h < nh; ++h) {
      std::string name = header_names[rnd.below(std::size(header_names))];
      std::string value = rnd.header_value();
      c.ours.headers.emplace_back(name, value);
      extra.push_back({name, value});
    }

    Json query = Json::array();
    for (const auto& [name, value] : c.ours.query)
      query.push_back({name, value});
    c.theirs = {{"method", c.ours.method},
                {"endpoint", endpoint[0]},
                {"bucket", bucket},
                {"key", key},
                {"query", query},
                {"headers", extra},
                {"body", body},
                {"access_key", c.creds.access_key_id},
                {"secret_key", c.creds.secret_access_key},
                {"token", c.creds.session_token},
                {"region", region},
                {"amz_date", date}};
    cases.push_back(std::move(c));
  }

  Json all = Json::array();
  for (const auto& c : cases)
    all.push_back(c.theirs);
  auto expected = botocore_sign(all);
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const SignCase& c = cases[i];
    std::string ours = sigv4::authorization(c.ours, c.creds, c.theirs["region"].get<std::string>(),
                                            "s3", c.theirs["amz_date"].get<std::string>());
    EXPECT_EQ(ours, expected[i]) << "request " << i << ": " << c.theirs.dump() << "\n"
                                 << sigv4::canonical_request(c.ours).request;
  }
}

// The client's own requests, as sent, carry the Authorization botocore
// computes for the same operation on the same key.
TEST(SigV4Botocore, ClientRequestsSignAlike) {
  fernhold::testing::StubHttp server;
  auto sleeper = std::make_shared<util::RecordingSleeper>();
  auto clock = std::make_shared<util::ManualClock>(1718000000000);
  S3Config config{"bucket", "", "eu-west-1", server.endpoint(),
                  S3Credentials{"AKIDCLIENT", "s3cr/et+key"}};
  auto s3 = S3::create(config, {sleeper, clock, std::make_shared<platform::FakeUserEnv>(), 30, 60});
  ASSERT_TRUE(s3);

  Random rnd(7);
  Json all = Json::array();
  std::string host = fmt::format("127.0.0.1:{}", server.port());
  for (int i = 0; i < 40; ++i) {
    std::string key = rnd.text(8, true);
    std::string body = rnd.text(5, false);
    Json r = {{"endpoint", server.endpoint()},
              {"bucket", "bucket"},
              {"key", key},
              {"query", Json::array()},
              {"headers", Json::array()},
              {"body", ""},
              {"access_key", "AKIDCLIENT"},
              {"secret_key", "s3cr/et+key"},
              {"token", ""},
              {"region", "eu-west-1"},
              {"amz_date", sigv4::amz_date(clock->now_ms())}};
    switch (i % 4) {
      case 0:
        ASSERT_TRUE((*s3)->put(key, util::as_bytes(body)));
        r["method"] = "PUT";
        r["body"] = body;
        break;
      case 1:
        ASSERT_TRUE((*s3)->get(key));
        r["method"] = "GET";
        break;
      case 2:
        ASSERT_TRUE((*s3)->get_range(key, 5, 10));
        r["method"] = "GET";
        r["headers"] = Json::array({Json::array({"Range", "bytes=5-14"})});
        break;
      case 3:
        server.script(
            {{200, "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>"}});
        ASSERT_TRUE((*s3)->list_after(key, key + "z"));
        r["method"] = "GET";
        r["key"] = "";
        r["query"] = Json::array({Json::array({"list-type", "2"}), Json::array({"prefix", key}),
                                  Json::array({"start-after", key + "z"})});
        break;
    }
    all.push_back(r);
    clock->advance(util::Millis(61'000));
  }
  auto expected = botocore_sign(all);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < seen.size(); ++i)
    EXPECT_EQ(seen[i].headers.at("authorization"), expected[i]) << all[i].dump();
}

}  // namespace
}  // namespace fernhold::store
