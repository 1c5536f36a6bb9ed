/*
 * Picks the storage back end from the start of a location and hands it to the caller as an owned
 * Backend.
 */
#include "store/location.h"

#include "store/local.h"
#include "store/s3.h"

namespace fernhold::store::backend {

Result<std::unique_ptr<Backend>> open(std::string_view location,
                                      std::optional<S3Credentials> credentials) {
  if (location.starts_with("s3://")) {
    auto config = S3Config::parse(location.substr(5), std::move(credentials));
    if (!config) return fail(config.error());
    auto s3 = S3::create(std::move(*config));
    if (!s3) return fail(s3.error());
    return std::unique_ptr<Backend>(std::move(*s3));
  }
  if (location.starts_with("file://")) location.remove_prefix(7);
  return std::unique_ptr<Backend>(std::make_unique<Local>(std::string(location)));
}

}  // namespace fernhold::store::backend
