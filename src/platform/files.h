#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace fernhold::platform {

// Renames `from` to `to` in one step unless `to` exists; then fails with
// EEXIST and changes nothing.
std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

}  // namespace fernhold::platform
