#pragma once

// A lock that serialises one step across the processes of one user.

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/files.h"
#include "util/error.h"

namespace fernhold::platform {

// Holds an exclusive advisory lock on a file until dropped. The lock goes
// with the process, so a crash never leaves it taken.
class FileLock {
 public:
  // Creates the file (mode 0600) and its missing parent folders (mode 0700)
  // when needed, then waits until no other holder has the lock.
  [[nodiscard]] static util::Result<FileLock> acquire(const std::filesystem::path& path);
  // The same without waiting: none when another holder has the lock.
  [[nodiscard]] static util::Result<std::optional<FileLock>> try_acquire(
      const std::filesystem::path& path);

  // Replaces the locked file's content, e.g. to tell the processes that
  // find the lock taken where its holder listens.
  [[nodiscard]] util::Result<void> write(std::string_view text);

 private:
  static util::Result<std::optional<FileLock>> take(const std::filesystem::path& path, bool wait);
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace fernhold::platform
