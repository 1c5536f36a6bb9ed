#pragma once

// The storage interface over an S3-compatible object store, spoken directly
// over HTTP(S) with libcurl and signed with Signature V4.
//
// Every call runs its request on the calling thread with an easy handle
// taken from a small pool (handles keep their connections alive between
// calls), so any number of threads can use one back end at once; a call
// blocks until its request and any retries have ended. Failed requests
// (connection errors, 5xx, 429, a request timeout) are retried at most 4
// times with exponential back-off; every request has a connect timeout and a
// stall limit, so no call waits forever on a silent peer.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/user_env.h"
#include "store/backend.h"
#include "store/s3_config.h"
#include "store/sigv4.h"
#include "util/clock.h"

namespace fernhold::store {

// The key pair to use when a location gives none: AWS_ACCESS_KEY_ID and
// AWS_SECRET_ACCESS_KEY (with AWS_SESSION_TOKEN), else the profile
// AWS_PROFILE (default "default") of the shared credentials file
// (AWS_SHARED_CREDENTIALS_FILE, default ~/.aws/credentials).
std::optional<sigv4::Credentials> default_credentials(const platform::UserEnv& env);

namespace s3 {

// What an error reply's XML body names; empty texts where it names nothing
// or is not XML.
struct ErrorBody {
  std::string code, message;
};
ErrorBody parse_error(ByteView body);

// One page of a bucket listing (ListObjectsV2).
struct ListPage {
  std::vector<std::string> objects;   // the object names
  std::vector<std::string> prefixes;  // common prefixes, when grouped
  bool truncated = false;
  std::string next_token;  // continuation token of the next page
};
// Nothing when the body is not a listing.
std::optional<ListPage> parse_list_page(ByteView body);

}  // namespace s3

struct S3Options {
  // Waits between retries.
  std::shared_ptr<util::Sleeper> sleeper = util::RealSleeper::shared();
  // Request times for signing.
  std::shared_ptr<const util::Clock> clock = util::SystemClock::shared();
  // Where the default credentials are looked for.
  std::shared_ptr<const platform::UserEnv> env = platform::system_env();
  long connect_timeout_s = 30;
  // A transfer that moves nothing for this long is abandoned (and retried).
  long stall_timeout_s = 60;
};

class S3 final : public Backend {
 public:
  // Most retries of one request after its first attempt.
  static constexpr int kMaxRetries = 4;

  // Sets up the client; contacts nothing. Fails with `Backend` for an
  // endpoint that is not an http(s) address.
  [[nodiscard]] static Result<std::unique_ptr<S3>> create(S3Config config, S3Options options = {});
  ~S3() override;
  S3(const S3&) = delete;
  S3& operator=(const S3&) = delete;

  [[nodiscard]] Result<void> put(std::string_view key, ByteView data) override;
  [[nodiscard]] Result<Bytes> get(std::string_view key) override;
  [[nodiscard]] Result<Bytes> get_range(std::string_view key, uint64_t offset,
                                        uint64_t len) override;
  [[nodiscard]] Result<bool> exists(std::string_view key) override;
  [[nodiscard]] Result<void> remove(std::string_view key) override;
  [[nodiscard]] Result<std::vector<std::string>> list(std::string_view prefix) override;
  [[nodiscard]] Result<std::vector<std::string>> folders() override;
  [[nodiscard]] Result<std::vector<std::string>> list_after(std::string_view prefix,
                                                            std::string_view after) override;

  struct Impl;

 private:
  explicit S3(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fernhold::store
