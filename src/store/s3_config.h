#pragma once

// The settings of an S3 bucket as an "s3://bucket/prefix?region=...&endpoint=..."
// location gives them, and the key pair to reach it with.

#include <optional>
#include <string>
#include <string_view>

#include "store/error.h"

namespace fernhold::store {

// An access key pair the user typed in. Never written into a vault or a log.
struct S3Credentials {
  std::string access_key_id;
  std::string secret_access_key;

  friend bool operator==(const S3Credentials&, const S3Credentials&) = default;
};

// A parsed "s3://" location.
struct S3Config {
  std::string bucket;  // never empty
  // The vault's folder in the bucket, without leading or trailing "/"; empty
  // for the bucket's top.
  std::string prefix;
  std::string region = "us-east-1";
  // Taken verbatim from the location; none means the region's standard one.
  std::optional<std::string> endpoint;
  std::optional<S3Credentials> credentials;

  // Parses the text after "s3://". Fails with `Backend` for a missing bucket
  // name or an unknown option.
  [[nodiscard]] static Result<S3Config> parse(std::string_view text,
                                              std::optional<S3Credentials> credentials);
};

}  // namespace fernhold::store
