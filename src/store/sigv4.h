#pragma once

// AWS Signature Version 4 in its S3 form: the path is encoded once, as it is
// sent, and never normalised ("a/../b" is an object name, not a path to
// resolve). Pure functions, so that every step can be checked against
// published examples.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/bytes.h"

namespace fernhold::store::sigv4 {

// A key pair with an optional session token. Nothing here ever prints it.
struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty: none
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  // The request path exactly as sent: already percent-encoded.
  std::string path;
  // Query parameters, not encoded; order does not matter.
  Pairs query;
  // Headers as sent, names in any case, repeated names allowed. Every header
  // given here is signed; "host" must be among them.
  Pairs headers;
  // Hex SHA-256 of the body.
  std::string payload_hash;
};

// Percent-encodes every byte but the RFC 3986 unreserved characters
// (A-Z a-z 0-9 - . _ ~) with uppercase hex digits; "/" is kept when
// `keep_slash` (paths) and encoded otherwise (query names and values).
std::string uri_encode(std::string_view text, bool keep_slash);

// The query in canonical form: names and values encoded, pairs sorted by
// name, then value; "name=" for an empty value. Also the form that is sent.
std::string canonical_query(const Pairs& query);

struct Canonical {
  std::string request;         // the canonical request text
  std::string signed_headers;  // "host;x-amz-date"
};
Canonical canonical_request(const Request& request);

// `amz_date` is the request time as "20130524T000000Z".
std::string string_to_sign(std::string_view amz_date, std::string_view region,
                           std::string_view service, std::string_view canonical_request);

// Hex HMAC of the string to sign under the key derived from the secret.
std::string signature(std::string_view secret_access_key, std::string_view amz_date,
                      std::string_view region, std::string_view service,
                      std::string_view string_to_sign);

// The whole Authorization header value. The request must already carry the
// x-amz-date header (and x-amz-security-token when the credentials hold one).
std::string authorization(const Request& request, const Credentials& credentials,
                          std::string_view region, std::string_view service,
                          std::string_view amz_date);

// "20130524T000000Z" for a time in milliseconds since the Unix epoch.
std::string amz_date(int64_t unix_ms);

std::string sha256_hex(util::ByteView data);
inline std::string sha256_hex(std::string_view text) {
  return sha256_hex(util::as_bytes(text));
}

}  // namespace fernhold::store::sigv4
