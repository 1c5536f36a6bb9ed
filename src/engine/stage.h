#pragma once

// Where a captured file's content waits while it is read and hashed, before
// it goes to the vault writer.

#include <filesystem>

namespace fernhold::engine {

class Stage {
 public:
  // Deletes the files a previous run left in the staging directory.
  // Subdirectories stay; nothing here fails, as a leftover only costs space.
  static void clean(const std::filesystem::path& dir);
};

}  // namespace fernhold::engine
