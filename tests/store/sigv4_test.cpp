#include "store/sigv4.h"

#include <gtest/gtest.h>

namespace fernhold::store::sigv4 {
namespace {

constexpr char kEmptyHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The worked examples of the S3 documentation (header-based authentication).
const Credentials kS3Example{
    "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", {}};
constexpr char kS3Date[] = "20130524T000000Z";
constexpr char kS3Host[] = "examplebucket.s3.amazonaws.com";

struct DocExample {
  const char* name;
  Request request;
  const char* canonical;       // the published canonical request
  const char* canonical_hash;  // last line of the published string to sign
  const char* signed_headers;
  const char* signature;
};

std::vector<DocExample> doc_examples() {
  const std::string put_hash = sha256_hex(std::string_view("Welcome to Amazon S3."));
  return {
      {"GET object with a range",
       {"GET",
        "/test.txt",
        {},
        {{"Host", kS3Host},
         {"Range", "bytes=0-9"},
         {"x-amz-content-sha256", kEmptyHash},
         {"x-amz-date", kS3Date}},
        kEmptyHash},
       "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
       "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
       "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972",
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object",
       {"PUT",
        "/" + uri_encode("test$file.text", true),
        {},
        {{"Host", kS3Host},
         {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"x-amz-date", kS3Date},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
         {"x-amz-content-sha256", put_hash}},
        put_hash},
       "PUT\n/test%24file.text\n\ndate:Fri, 24 May 2013 00:00:00 GMT\n"
       "host:examplebucket.s3.amazonaws.com\n"
       "x-amz-content-sha256:44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072\n"
       "x-amz-date:20130524T000000Z\nx-amz-storage-class:REDUCED_REDUNDANCY\n\n"
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class\n"
       "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072",
       "9e0e90d9c76de8fa5b200d8c849cd5b8dc7a3be3951ddb7f6a76b4158342019d",
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET bucket lifecycle",
       {"GET",
        "/",
        {{"lifecycle", ""}},
        {{"Host", kS3Host}, {"x-amz-content-sha256", kEmptyHash}, {"x-amz-date", kS3Date}},
        kEmptyHash},
       "GET\n/\nlifecycle=\nhost:examplebucket.s3.amazonaws.com\n"
       "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
       "x-amz-date:20130524T000000Z\n\nhost;x-amz-content-sha256;x-amz-date\n"
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "9766c798316ff2757b517bc739a67f6213b4ab36dd5da2f94eaebf79c77395ca",
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"list objects",
       {"GET",
        "/",
        {{"prefix", "J"}, {"max-keys", "2"}},
        {{"Host", kS3Host}, {"x-amz-content-sha256", kEmptyHash}, {"x-amz-date", kS3Date}},
        kEmptyHash},
       "GET\n/\nmax-keys=2&prefix=J\nhost:examplebucket.s3.amazonaws.com\n"
       "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
       "x-amz-date:20130524T000000Z\n\nhost;x-amz-content-sha256;x-amz-date\n"
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "df57d21db20da04d7fa30298dd4488ba3a2b47ca3a489c74750e0f1e7df1b9b7",
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
}

TEST(SigV4, DocumentationExamplesStepByStep) {
  for (const DocExample& ex : doc_examples()) {
    SCOPED_TRACE(ex.name);
    Canonical canonical = canonical_request(ex.request);
    EXPECT_EQ(canonical.request, ex.canonical);
    EXPECT_EQ(canonical.signed_headers, ex.signed_headers);
    EXPECT_EQ(sha256_hex(canonical.request), ex.canonical_hash);

    std::string to_sign = string_to_sign(kS3Date, "us-east-1", "s3", canonical.request);
    EXPECT_EQ(to_sign, std::string("AWS4-HMAC-SHA256\n20130524T000000Z\n"
                                   "20130524/us-east-1/s3/aws4_request\n") +
                           ex.canonical_hash);
    EXPECT_EQ(signature(kS3Example.secret_access_key, kS3Date, "us-east-1", "s3", to_sign),
              ex.signature);
    EXPECT_EQ(authorization(ex.request, kS3Example, "us-east-1", "s3", kS3Date),
              std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/"
                          "s3/aws4_request, SignedHeaders=") +
                  ex.signed_headers + ", Signature=" + ex.signature);
  }
}

// Cases of the signature test suite (service "service") whose rules an S3
// signer shares. Paths are given encoded once, the way S3 signs them; the
// suite's path-normalisation cases do not apply to S3 and are left out.
TEST(SigV4, SignatureSuiteCases) {
  const Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", {}};
  constexpr char kDate[] = "20150830T123600Z";
  const Pairs base{{"Host", "example.amazonaws.com"}, {"X-Amz-Date", kDate}};
  auto with = [&](Pairs extra) {
    Pairs h = base;
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  const std::string unreserved =
      "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  struct Case {
    const char* name;
    Request request;
    const char* signature;
  };
  const std::string form_hash = sha256_hex(std::string_view("Param1=value1"));
  const Case cases[] = {
      {"get-vanilla",
       {"GET", "/", {}, base, kEmptyHash},
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-empty-query-key",
       {"GET", "/", {{"Param1", "value1"}}, base, kEmptyHash},
       "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
      {"get-vanilla-query-order-key-case",
       {"GET", "/", {{"Param2", "value2"}, {"Param1", "value1"}}, base, kEmptyHash},
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-query-order-key",
       {"GET", "/", {{"Param1", "value2"}, {"Param1", "Value1"}}, base, kEmptyHash},
       "eedbc4e291e521cf13422ffca22be7d2eb8146eecf653089df300a15b2382bd1"},
      {"get-vanilla-query-order-value",
       {"GET", "/", {{"Param1", "value2"}, {"Param1", "value1"}}, base, kEmptyHash},
       "5772eed61e12b33fae39ee5e7012498b51d56abc0abb7c60486157bd471c4694"},
      {"get-vanilla-query-order-encoded",
       {"GET",
        "/",
        {{"Param-3", "Value3"}, {"Param", "Value2"}, {"\xE1\x88\xB4", "Value1"}},
        base,
        kEmptyHash},
       "371d3713e185cc334048618a97f809c9ffe339c62934c032af5a0e595648fcac"},
      {"get-vanilla-query-unreserved",
       {"GET", "/", {{unreserved, unreserved}}, base, kEmptyHash},
       "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
      {"get-vanilla-utf8-query",
       {"GET", "/", {{"\xE1\x88\xB4", "bar"}}, base, kEmptyHash},
       "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
      {"get-unreserved",
       {"GET", "/" + uri_encode(unreserved, true), {}, base, kEmptyHash},
       "07ef7494c76fa4850883e2b006601f940f8a34d404d0cfa977f52a65bbf5f24f"},
      {"get-utf8",
       {"GET", uri_encode("/\xE1\x88\xB4", true), {}, base, kEmptyHash},
       "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
      {"get-space-unnormalized",
       {"GET", uri_encode("/example space/", true), {}, base, kEmptyHash},
       "652487583200325589f1fba4c7e578f72c47cb61beeca81406b39ddec1366741"},
      {"get-relative-relative-unnormalized",
       {"GET", "/example1/example2/../..", {}, base, kEmptyHash},
       "dc33e0856fd4baca4d7aa2146c38958283844764f38c74252a333df5e613003b"},
      {"get-header-key-duplicate",
       {"GET",
        "/",
        {},
        with({{"My-Header1", "value2"}, {"My-Header1", "value2"}, {"My-Header1", "value1"}}),
        kEmptyHash},
       "c9d5ea9f3f72853aea855b47ea873832890dbdd183b4468f858259531a5138ea"},
      {"get-header-value-order",
       {"GET",
        "/",
        {},
        with({{"My-Header1", "value4"},
              {"My-Header1", "value1"},
              {"My-Header1", "value3"},
              {"My-Header1", "value2"}}),
        kEmptyHash},
       "08c7e5a9acfcfeb3ab6b2185e75ce8b1deb5e634ec47601a50643f830c755c01"},
      {"get-header-value-trim",
       {"GET",
        "/",
        {},
        with({{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}}),
        kEmptyHash},
       "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
      {"post-vanilla",
       {"POST", "/", {}, base, kEmptyHash},
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"post-vanilla-query",
       {"POST", "/", {{"Param1", "value1"}}, base, kEmptyHash},
       "28038455d6de14eafc1f9222cf5aa6f1a96197d7deb8263271d420d138af7f11"},
      {"post-x-www-form-urlencoded",
       {"POST",
        "/",
        {},
        with({{"Content-Type", "application/x-www-form-urlencoded"},
              {"Content-Length", "13"},
              {"x-amz-content-sha256", form_hash}}),
        form_hash},
       "d3875051da38690788ef43de4db0d8f280229d82040bfac253562e56c3f20e0b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string auth = authorization(c.request, creds, "us-east-1", "service", kDate);
    EXPECT_EQ(auth.substr(auth.rfind("Signature=") + 10), c.signature);
  }

  // A session token is one more signed header.
  Credentials with_token = creds;
  with_token.session_token = "6e86291e8372ff2a2260956d9b8aae1d763fbf315fa00fa31553b73ebf194267";
  Request req{
      "GET", "/", {}, with({{"X-Amz-Security-Token", with_token.session_token}}), kEmptyHash};
  EXPECT_EQ(authorization(req, with_token, "us-east-1", "service", kDate),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date;x-amz-security-token, "
            "Signature=07ec1639c89043aa0e3e2de82b96708f198cceab042d4a97044c66dd9f74e7f8");
}

TEST(SigV4, UriEncoding) {
  struct Case {
    const char* in;
    bool keep_slash;
    const char* out;
  };
  const Case cases[] = {
      {"a b", false, "a%20b"},
      {"a+b=c&d", false, "a%2Bb%3Dc%26d"},
      {"100%", false, "100%25"},
      {"a/b", false, "a%2Fb"},
      {"a/b", true, "a/b"},
      {"x/../y/./z", true, "x/../y/./z"},
      {"A-z_0.9~", false, "A-z_0.9~"},
      {"(*)!'$", true, "%28%2A%29%21%27%24"},
      {"caf\xC3\xA9", true, "caf%C3%A9"},
      {"\x01\x7F\xFF", true, "%01%7F%FF"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(uri_encode(c.in, c.keep_slash), c.out) << c.in;
}

TEST(SigV4, CanonicalQuerySortsEncodedPairs) {
  EXPECT_EQ(canonical_query({}), "");
  EXPECT_EQ(canonical_query({{"prefix", "team/a b"}, {"list-type", "2"}, {"start-after", ""}}),
            "list-type=2&prefix=team%2Fa%20b&start-after=");
  // Sorting happens on the encoded form: "%" (0x25) sorts before letters.
  EXPECT_EQ(canonical_query({{"b", "1"}, {"a b", "2"}, {"a", "3"}}), "a=3&a%20b=2&b=1");
}

TEST(SigV4, AmzDate) {
  EXPECT_EQ(amz_date(0), "19700101T000000Z");
  EXPECT_EQ(amz_date(1369353600000), "20130524T000000Z");
  EXPECT_EQ(amz_date(1440938160999), "20150830T123600Z");
}

}  // namespace
}  // namespace fernhold::store::sigv4
