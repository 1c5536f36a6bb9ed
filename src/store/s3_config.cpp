/*
 * Cuts a location at its first "?" into address and options, then the address at its first "/"
 * into bucket and prefix, and lets the options overwrite the defaults of the `S3Config` it
 * returns.
 */
#include "store/s3_config.h"

#include <fmt/format.h>

namespace fernhold::store {

Result<S3Config> S3Config::parse(std::string_view text, std::optional<S3Credentials> credentials) {
  std::string_view address = text, options;
  if (auto q = text.find('?'); q != std::string_view::npos) {
    address = text.substr(0, q);
    options = text.substr(q + 1);
  }

  S3Config config;
  std::string_view prefix;
  if (auto slash = address.find('/'); slash != std::string_view::npos) {
    config.bucket = address.substr(0, slash);
    prefix = address.substr(slash + 1);
    // Slashes go only from the two ends, so "b//x//y/" gives bucket "b" and prefix "x//y".
    while (!prefix.empty() && prefix.front() == '/')
      prefix.remove_prefix(1);
    while (!prefix.empty() && prefix.back() == '/')
      prefix.remove_suffix(1);
  } else {
    config.bucket = address;
  }
  config.prefix = prefix;
  if (config.bucket.empty()) return fail(Error::backend("an s3:// location needs a bucket name"));

  while (!options.empty()) {
    auto amp = options.find('&');
    std::string_view piece = options.substr(0, amp);
    // Without a further "&" the piece above took all the rest, so emptying `options` ends the
    // loop.
    options = amp == std::string_view::npos ? std::string_view{} : options.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    // The test for "=" matters: with `eq` at npos, `eq + 1` wraps to 0 and a bare "region" would
    // become its own value. A repeated option overwrites the earlier one.
    if (eq != std::string_view::npos && name == "region") {
      config.region = piece.substr(eq + 1);
    } else if (eq != std::string_view::npos && name == "endpoint") {
      config.endpoint = std::string(piece.substr(eq + 1));
    } else {
      return fail(Error::backend(fmt::format("unknown s3:// option `{}`", piece)));
    }
  }
  config.credentials = std::move(credentials);
  return config;
}

}  // namespace fernhold::store
