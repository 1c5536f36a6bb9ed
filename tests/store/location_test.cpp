#include "store/location.h"

#include <gtest/gtest.h>

#include "store/local.h"
#include "store/s3.h"

namespace fernhold::store {
namespace {

TEST(S3Location, Grammar) {
  struct Case {
    const char* text;
    const char* bucket;
    const char* prefix;
    const char* region;
    std::optional<std::string> endpoint;
  };
  const Case cases[] = {
      {"bucket", "bucket", "", "us-east-1", std::nullopt},
      {"bucket/", "bucket", "", "us-east-1", std::nullopt},
      {"bucket//team/projects//?region=eu-central-1&&endpoint=", "bucket", "team/projects",
       "eu-central-1", ""},
      {"bucket?region=a&region=b", "bucket", "", "b", std::nullopt},
      {"b/p?endpoint=http://127.0.0.1:9000/x?y=z", "b", "p", "us-east-1",
       "http://127.0.0.1:9000/x?y=z"},
      {"b/a%20b?region=", "b", "a%20b", "", std::nullopt},
      {"b?&&", "b", "", "us-east-1", std::nullopt},
      {"b/x?endpoint=a=b", "b", "x", "us-east-1", "a=b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = S3Config::parse(c.text, std::nullopt);
    ASSERT_TRUE(config) << config.error().to_string();
    EXPECT_EQ(config->bucket, c.bucket);
    EXPECT_EQ(config->prefix, c.prefix);
    EXPECT_EQ(config->region, c.region);
    EXPECT_EQ(config->endpoint, c.endpoint);
    EXPECT_FALSE(config->credentials);
  }
}

TEST(S3Location, GrammarErrors) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "storage: an s3:// location needs a bucket name"},
      {"/p", "storage: an s3:// location needs a bucket name"},
      {"?region=x", "storage: an s3:// location needs a bucket name"},
      {"bucket?Region=x", "storage: unknown s3:// option `Region=x`"},
      {"bucket?profile", "storage: unknown s3:// option `profile`"},
      {"bucket?region=a&profile=work&endpoint=x", "storage: unknown s3:// option `profile=work`"},
      {"bucket?region", "storage: unknown s3:// option `region`"},
  };
  for (const Case& c : cases) {
    auto config = S3Config::parse(c.text, std::nullopt);
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error().kind(), Error::Kind::Backend);
    EXPECT_EQ(config.error().to_string(), c.message);
  }
}

TEST(S3Location, CredentialsTravelWithTheConfig) {
  S3Credentials creds{"AKID", "secret"};
  auto config = S3Config::parse("bucket/vault", creds);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->credentials, creds);
}

TEST(BackendOpen, S3LocationsOpenWithoutContactingAnything) {
  // Nothing listens on the endpoint: opening must not try it.
  auto backend =
      backend::open("s3://bucket/team?endpoint=http://127.0.0.1:1", S3Credentials{"a", "b"});
  ASSERT_TRUE(backend) << backend.error().to_string();
  EXPECT_NE(dynamic_cast<S3*>(backend->get()), nullptr);

  auto bad = backend::open("s3://?region=x", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "storage: an s3:// location needs a bucket name");
}

TEST(BackendOpen, OtherLocationsAreFolders) {
  struct Case {
    const char* location;
    const char* root;
  };
  const Case cases[] = {{"file:///Volumes/Disk/Vault", "/Volumes/Disk/Vault"},
                        {"/Volumes/Disk/Vault", "/Volumes/Disk/Vault"},
                        {"relative/vault", "relative/vault"},
                        {"file://", ""},
                        {"", ""},
                        {"S3://bucket", "S3://bucket"}};
  for (const Case& c : cases) {
    // Credentials given with a folder are dropped; nothing is created.
    auto backend = backend::open(c.location, S3Credentials{"a", "b"});
    ASSERT_TRUE(backend) << c.location;
    auto* local = dynamic_cast<Local*>(backend->get());
    ASSERT_NE(local, nullptr) << c.location;
    EXPECT_EQ(local->root(), c.root);
  }
}

TEST(BackendOpen, EndpointsThatAreNotAddressesAreRefused) {
  const char* bad[] = {
      "", "ftp://host", "http://", "https://host/a b", "https://host?x=1", "https://host#frag"};
  for (const char* endpoint : bad) {
    S3Config config{"bucket", "", "us-east-1", endpoint, S3Credentials{"a", "b"}};
    auto s3 = S3::create(config);
    ASSERT_FALSE(s3) << endpoint;
    EXPECT_EQ(s3.error().kind(), Error::Kind::Backend);
    EXPECT_TRUE(s3.error().payload().starts_with("invalid s3:// endpoint")) << s3.error().payload();
  }
  // A password in the endpoint is never repeated back, whatever else is wrong.
  for (const char* endpoint :
       {"https://user:hunter2@host", "ftp://user:hunter2@host", "user:hunter2@host/a b"}) {
    S3Config config{"bucket", "", "us-east-1", endpoint, std::nullopt};
    auto s3 = S3::create(config);
    ASSERT_FALSE(s3) << endpoint;
    EXPECT_EQ(s3.error().to_string().find("hunter2"), std::string::npos) << s3.error().to_string();
  }

  for (const char* endpoint : {"http://127.0.0.1:9000", "HTTPS://minio.local/s3/", "host:9000"}) {
    S3Config good{"bucket", "", "us-east-1", endpoint, std::nullopt};
    EXPECT_TRUE(S3::create(good)) << endpoint;
  }
}

}  // namespace
}  // namespace fernhold::store
