/*
 * Builds entries from a name and type already at hand, or from a path whose status is asked first
 * and passed to make().
 */
#include "devfilter/entry.h"

#include "util/utf8.h"

namespace fernhold::devfilter {

Entry Entry::make(std::string name, platform::FileType type, const platform::FileStatus* metadata) {
  Entry e;
  // Must come before the move below, which gives up `name`.
  e.display_name = util::lossy_utf8(name);
  e.name = std::move(name);
  e.is_dir = type == platform::FileType::directory;
  e.is_symlink = type == platform::FileType::symlink;
  // Without metadata a regular file keeps size 0.
  if (type == platform::FileType::regular && metadata) {
    e.size = metadata->size;
    e.mtime = metadata->modified;
  }
  return e;
}

Result<std::optional<Entry>> Entry::stat(const std::filesystem::path& path) {
  auto st = platform::status(path, platform::Links::no_follow);
  if (!st) {
    if (st.error().not_found()) return std::nullopt;
    return std::unexpected(std::move(st.error()));
  }
  return make(path.filename().native(), st->type, &*st);
}

}  // namespace fernhold::devfilter
