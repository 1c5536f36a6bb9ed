#pragma once

// The storage back end for a vault in a folder on a disk.

#include <filesystem>
#include <string_view>
#include <system_error>

#include "store/backend.h"

namespace fernhold::store {

// Each key is a file below the root, its "/"-separated parts becoming path
// components. Holds no state but the root, so concurrent calls meet only in
// the file system: every write goes to its own temporary file first and is
// published whole by a rename.
//
// Keys are taken literally and never normalised: a key that is empty, begins
// with "/" or has an empty, "." or ".." part would name a file elsewhere than
// its own path below the root, and is refused before the disk is touched.
class Local : public Backend {
 public:
  // The root need not exist yet: a new vault's `make_ready` creates it.
  // Once made, a missing root (a disk not mounted) fails every write and
  // listing rather than reading as an empty vault.
  explicit Local(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

  [[nodiscard]] Result<void> make_ready() override;
  [[nodiscard]] Result<void> put(std::string_view key, ByteView data) override;
  [[nodiscard]] Result<Bytes> get(std::string_view key) override;
  // A range reaching past the end of the object is an `Io` error; a shorter
  // answer is never returned.
  [[nodiscard]] Result<Bytes> get_range(std::string_view key, uint64_t offset,
                                        uint64_t len) override;
  // Whether the key names a regular file (a symbolic link is followed); a
  // missing path or a refused key is false, any other failure an `Io` error.
  [[nodiscard]] Result<bool> exists(std::string_view key) override;
  [[nodiscard]] Result<void> remove(std::string_view key) override;
  // Walks only the folder the prefix names up to its last "/". Only a missing
  // folder lists as empty: any other failure fails the listing, since callers
  // (cleanup above all) act on what a listing does not show. Keys containing
  // ".tmp-" are hidden: they are writes under way or abandoned.
  [[nodiscard]] Result<std::vector<std::string>> list(std::string_view prefix) override;
  // The folders directly below the root (symbolic links are not folders).
  [[nodiscard]] Result<std::vector<std::string>> folders() override;

 private:
  std::filesystem::path root_;
};

// The path an object is written to before the rename that publishes it: its
// last extension replaced by "tmp-" and `digits` ("keys/master.json" becomes
// "keys/master.tmp-…"; a name without an extension gains ".tmp-…").
std::filesystem::path local_temp_path(const std::filesystem::path& path, std::string_view digits);

namespace backend {

// A failed read of an object: a missing file is `NotFound` carrying the key,
// anything else `Io`.
Error not_found(std::error_code ec, std::string_view key);

}  // namespace backend
}  // namespace fernhold::store
