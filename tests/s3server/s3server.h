#pragma once

// Back ends on the S3-compatible server that the test fixture started.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "store/s3.h"
#include "testing/temp_dir.h"
#include "util/hex.h"
#include "util/random.h"

namespace fernhold::testing {

inline constexpr char kS3Bucket[] = "fernhold-test";
inline const store::S3Credentials kS3ServerKeys{"S3RVER", "S3RVER"};

// "http://127.0.0.1:PORT" of the running server; empty (and the test failed)
// outside the fixture.
inline std::string s3server_endpoint() {
  const char* state = std::getenv("FERNHOLD_S3SERVER");
  if (!state) {
    ADD_FAILURE() << "FERNHOLD_S3SERVER is not set: run these tests through ctest, which starts "
                     "the S3 test server";
    return {};
  }
  std::string port = read_file(std::filesystem::path(state) / "port");
  while (!port.empty() && (port.back() == '\n' || port.back() == '\r'))
    port.pop_back();
  return "http://127.0.0.1:" + port;
}

// A folder name no other test uses, so that tests sharing the bucket never
// see each other's objects.
inline std::string unique_prefix(std::string_view label) {
  uint8_t r[6];
  util::random_bytes(r);
  return std::string(label) + "-" + util::to_hex(r);
}

// The location text of `prefix` in the test bucket.
inline std::string s3server_location(std::string_view prefix) {
  return "s3://" + std::string(kS3Bucket) + "/" + std::string(prefix) +
         "?endpoint=" + s3server_endpoint();
}

inline std::unique_ptr<store::S3> s3server_backend(std::string prefix,
                                                   store::S3Credentials keys = kS3ServerKeys,
                                                   std::string bucket = kS3Bucket) {
  store::S3Config config{std::move(bucket), std::move(prefix), "us-east-1", s3server_endpoint(),
                         std::move(keys)};
  auto s3 = store::S3::create(std::move(config));
  if (!s3) {
    ADD_FAILURE() << s3.error().to_string();
    return nullptr;
  }
  return std::move(*s3);
}

}  // namespace fernhold::testing
