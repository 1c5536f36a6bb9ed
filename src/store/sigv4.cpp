/*
 * Computes the Authorization header value of Signature V4. `authorization` reduces the request to
 * a canonical text, puts that text's hash into a string to sign, and signs the string with a key
 * derived from the secret, day, region and service. The functions share no state. The server
 * repeats the computation from what it receives, so the request sent must match the `Request`
 * signed here, byte for byte where the canonical form does not normalise it.
 */
#include "store/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "util/ascii.h"
#include "util/hex.h"

namespace fernhold::store::sigv4 {
namespace {

using Digest = std::array<uint8_t, 32>;

// The 32-byte result can serve as the key of a further call, which is how `signature` chains them.
Digest hmac(util::ByteView key, std::string_view message) {
  Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len);
  return out;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Leading and trailing blanks dropped, inner runs of blanks made one space.
std::string trim_all(std::string_view value) {
  std::string out;
  bool pending_space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      // A blank is only noted here and written once another character follows, so trailing blanks
      // never reach `out`; leading ones are dropped because `out` is still empty. " a \t b "
      // becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Plain char may be signed, and a byte above 127 would then give a negative index into `kHex`.
    // As unsigned, 0xC3 becomes "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string canonical_query(const Pairs& query) {
  Pairs encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query)
    encoded.emplace_back(uri_encode(name, false), uri_encode(value, false));
  // Sorting has to follow the encoding, which can change the order: ":" sorts after "0", but its
  // encoded form "%3A" sorts before it.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    out += name;
    out.push_back('=');
    out += value;
  }
  return out;
}

Canonical canonical_request(const Request& request) {
  // Repeated headers join their values with commas, in the order given.
  std::map<std::string, std::string> headers;
  // The map sorts by lowercased name, as the canonical form demands, and one loop over it builds
  // both the header block and the signed list, so the two always agree.
  for (const auto& [name, value] : request.headers) {
    auto [it, fresh] = headers.try_emplace(util::ascii::lowered(name), trim_all(value));
    if (!fresh) it->second += "," + trim_all(value);
  }
  Canonical out;
  std::string header_block;
  for (const auto& [name, value] : headers) {
    header_block += fmt::format("{}:{}\n", name, value);
    if (!out.signed_headers.empty()) out.signed_headers.push_back(';');
    out.signed_headers += name;
  }
  // Each header line already ends in a newline, so the one after the block leaves the required
  // blank line. The path goes in as given and must already be encoded.
  out.request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, request.path,
                            canonical_query(request.query), header_block, out.signed_headers,
                            request.payload_hash);
  return out;
}

std::string string_to_sign(std::string_view amz_date, std::string_view region,
                           std::string_view service, std::string_view canonical_request) {
  return fmt::format("AWS4-HMAC-SHA256\n{}\n{}/{}/{}/aws4_request\n{}", amz_date,
                     amz_date.substr(0, 8), region, service, sha256_hex(canonical_request));
}

std::string signature(std::string_view secret_access_key, std::string_view amz_date,
                      std::string_view region, std::string_view service,
                      std::string_view string_to_sign) {
  std::string seed = fmt::format("AWS4{}", secret_access_key);
  // Each step keys the next, in the same order as the scope in `string_to_sign`: day, region,
  // service, terminator. Another order would give a key the server does not derive.
  Digest key = hmac(util::as_bytes(seed), amz_date.substr(0, 8));
  key = hmac(key, region);
  key = hmac(key, service);
  key = hmac(key, "aws4_request");
  // A plain memset of memory not read again may be optimised away; this call is not. The derived
  // key is needed for one more HMAC, so it is wiped after that.
  OPENSSL_cleanse(seed.data(), seed.size());
  Digest sig = hmac(key, string_to_sign);
  OPENSSL_cleanse(key.data(), key.size());
  return util::to_hex(sig);
}

std::string authorization(const Request& request, const Credentials& credentials,
                          std::string_view region, std::string_view service,
                          std::string_view amz_date) {
  Canonical canonical = canonical_request(request);
  std::string to_sign = string_to_sign(amz_date, region, service, canonical.request);
  return fmt::format(
      "AWS4-HMAC-SHA256 Credential={}/{}/{}/{}/aws4_request, SignedHeaders={}, Signature={}",
      credentials.access_key_id, amz_date.substr(0, 8), region, service, canonical.signed_headers,
      signature(credentials.secret_access_key, amz_date, region, service, to_sign));
}

// Whole seconds in UTC, as the "Z" states: 1999 ms ends in "T000001Z". The first eight characters
// are the day that the scope and key derivation cut out.
std::string amz_date(int64_t unix_ms) {
  std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string sha256_hex(util::ByteView data) {
  Digest out{};
  SHA256(data.data(), data.size(), out.data());
  return util::to_hex(out);
}

}  // namespace fernhold::store::sigv4
