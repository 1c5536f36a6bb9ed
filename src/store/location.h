#pragma once

// Vault locations: "s3://bucket/prefix?region=...&endpoint=..." for a bucket
// of an S3-compatible store; "file://path" or a plain path for a folder.

#include <memory>
#include <optional>
#include <string_view>

#include "store/backend.h"
#include "store/error.h"
#include "store/s3_config.h"

namespace fernhold::store::backend {

// The back end a location names: `S3` for "s3://" (nothing is contacted
// yet), otherwise `Local` rooted at the path with any "file://" removed (the
// credentials are dropped; nothing is created).
[[nodiscard]] Result<std::unique_ptr<Backend>> open(std::string_view location,
                                                    std::optional<S3Credentials> credentials);

}  // namespace fernhold::store::backend
