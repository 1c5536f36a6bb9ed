#pragma once

// Writing into a folder the user owns without ever touching anything outside
// it: restoring a copy of a vault, and the sync engine applying what other
// computers changed.
//
// A `Folder` is a folder held open by a handle. Every path given to it is
// relative to it and is walked one name at a time from the handle, never
// following a symbolic link: a path through a link is refused (ELOOP) rather
// than written through. Nothing is therefore created, replaced or removed
// outside the folder, whatever links it holds or gains while we work, and a
// folder renamed meanwhile is still reached through its handle.
//
// Files are written through temporaries that nothing of ours outlives: an
// unnamed file (O_TMPFILE) that gets a name only when it is published, where
// the file system has them; elsewhere a file ".~fh-<12 hex digits>.tmp"
// beside the target, locked by its writer for as long as the writer lives,
// which `remove_stale_temporaries` removes once its writer is gone (killed,
// say). Contents are flushed to disk before the name that publishes them.
//
// Callers: store restore, and the engine's apply (which checks its target
// again with `stat` just before `publish`, and puts conflict copies in place
// with `Replace::No`, never over an existing file). An object is used by one
// thread at a time; any number of them, in any processes, may work on one
// folder at once.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "util/bytes.h"
#include "util/error.h"

namespace fernhold::platform {

// How temporaries are made: unnamed where the file system has them, or
// always named (what file systems without unnamed files get; tests ask for
// it to reach that path).
enum class Temporaries { UnnamedWhereSupported, Named };

// What a name in a folder is, read without following a link.
struct Entry {
  enum class Type { None, File, Folder, Link, Other };
  Type type = Type::None;  // None: nothing has the name
  uint64_t size = 0;
  int64_t modified_ns = 0;
  uint64_t device = 0;
  uint64_t inode = 0;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The name of a new temporary: ".~fh-", 12 random lowercase hex digits, ".tmp".
std::string temp_name();
// Whether `name` has that form.
bool is_temp_name(std::string_view name);

class TempFile;

class Folder {
 public:
  // Opens the folder at `path` (links in `path` itself are followed: the
  // caller chose it), first making it and its missing ancestors when
  // `create`.
  [[nodiscard]] static util::Result<Folder> open(
      const std::filesystem::path& path, bool create,
      Temporaries temporaries = Temporaries::UnnamedWhereSupported);

  // The folder `relative` beneath this one ("a/b"; "" is this folder
  // itself), walked without following links; with `create`, missing
  // folders are made (mode 0777 before the umask). Fails with ELOOP when a
  // name on the way is a symbolic link ("a is a symbolic link, and links are
  // not followed"), ENOTDIR when it is not a folder, EINVAL for an absolute
  // path or an empty, "." or ".." name.
  [[nodiscard]] util::Result<Folder> folder(std::string_view relative, bool create) const;

  // What the single name `name` is here; `Type::None` when nothing is.
  [[nodiscard]] util::Result<Entry> stat(std::string_view name) const;

  // A new temporary for a file to be published here; ENOENT when this
  // folder has been removed since it was opened.
  [[nodiscard]] util::Result<TempFile> temp() const;

  // Renames `from` here to `to` in `dest` (single names). With
  // `Replace::No`, false and nothing changed when `to` exists.
  [[nodiscard]] util::Result<bool> rename(std::string_view from, const Folder& dest,
                                          std::string_view to, Replace how) const;

  // Removes the temporaries here whose writers are gone; the number removed.
  [[nodiscard]] util::Result<size_t> remove_stale_temporaries() const;

  const Fd& fd() const { return fd_; }

 private:
  Folder(Fd fd, Temporaries temporaries) : fd_(std::move(fd)), temporaries_(temporaries) {}

  Fd fd_;
  Temporaries temporaries_;
};

// A file being written for one folder. Dropped unpublished, it leaves
// nothing behind.
class TempFile {
 public:
  TempFile(TempFile&&) = default;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile();

  // Open for writing; position at the end of what was written.
  const Fd& fd() const { return file_; }
  [[nodiscard]] util::Result<void> write_all(util::ByteView data);

  // Flushes the contents to disk, then gives the file the single name
  // `name` in its folder. With `Replace::No`, false when something already
  // has the name (which is left as it was); with `Replace::Yes` a file there
  // is replaced in one step, while a folder there makes it fail. The
  // temporary is gone afterwards, published or not.
  [[nodiscard]] util::Result<bool> publish(std::string_view name, Replace how);

 private:
  friend class Folder;
  TempFile(Fd dir, Fd file, std::string name)
      : dir_(std::move(dir)), file_(std::move(file)), name_(std::move(name)) {}

  Fd dir_;
  Fd file_;
  std::string name_;  // empty while unnamed
};

}  // namespace fernhold::platform
