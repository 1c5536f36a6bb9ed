#pragma once

// Files that hold secrets: readable by their owner only from the first byte
// on, and replaced whole or not at all.

#include <filesystem>

#include "util/bytes.h"
#include "util/error.h"

namespace fernhold::platform {

// New content written beside the target, not yet in place. Dropping it
// without `publish` removes the temporary file and leaves the target as it
// was.
class StagedFile {
 public:
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();

  // Where the content waits.
  const std::filesystem::path& temp_path() const { return temp_; }
  // Moves the content over the target and flushes the folder, so that the
  // new name survives a crash.
  [[nodiscard]] util::Result<void> publish() &&;

 private:
  friend util::Result<StagedFile> stage_private_file(const std::filesystem::path&, util::ByteView);
  StagedFile(std::filesystem::path target, std::filesystem::path temp)
      : target_(std::move(target)), temp_(std::move(temp)) {}

  std::filesystem::path target_;
  std::filesystem::path temp_;
};

// Writes `data` to a new temporary sibling of `path`, created with
// permission bits 0600, and flushes it to disk.
[[nodiscard]] util::Result<StagedFile> stage_private_file(const std::filesystem::path& path,
                                                          util::ByteView data);

// Stages and publishes: afterwards `path` holds `data` with permission bits
// 0600; after a crash it holds either its old content or the new one. For
// the secrets file, saved recovery keys and saved setup texts.
[[nodiscard]] util::Result<void> write_private_file(const std::filesystem::path& path,
                                                    util::ByteView data);

}  // namespace fernhold::platform
