#pragma once

// Vault locations: "s3://bucket/prefix?region=...&endpoint=..." for a bucket
// of an S3-compatible store; "file://path" or a plain path for a folder.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/backend.h"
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

namespace backend {

// The back end a location names: `S3` for "s3://" (nothing is contacted
// yet), otherwise `Local` rooted at the path with any "file://" removed (the
// credentials are dropped; nothing is created).
[[nodiscard]] Result<std::unique_ptr<Backend>> open(std::string_view location,
                                                    std::optional<S3Credentials> credentials);

}  // namespace backend
}  // namespace fernhold::store
