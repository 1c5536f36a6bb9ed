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
// say). Contents are flushed to disk before the name that publishes them:
// one file at a time by `TempFile::publish`, or many at once by a
// `FileBatch`, which is what writers of many files use (a flush per file
// costs far more than writing a small one).
//
// Callers: store restore, and the engine's apply (which checks its target
// again with `stat` just before `publish`, and puts conflict copies in place
// with `Replace::No`, never over an existing file). An object is used by one
// thread at a time; any number of them, in any processes, may work on one
// folder at once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
class FileBatch;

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

  // Removes the single name `name` here: a file (or link, never followed),
  // or with `folder` an empty folder. False when nothing has the name.
  [[nodiscard]] util::Result<bool> remove(std::string_view name, bool folder) const;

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
  // Starts writing what was written out to disk and returns at once; a
  // failure shows when the file is flushed. `FileBatch::add` does it too,
  // so that a writer on another thread may do it first.
  void start_writeback() const;

  // Flushes the contents to disk, then gives the file the single name
  // `name` in its folder. With `Replace::No`, false when something already
  // has the name (which is left as it was); with `Replace::Yes` a file there
  // is replaced in one step, while a folder there makes it fail. The
  // temporary is gone afterwards, published or not; it fails with ENOENT
  // when the folder was removed since the file was begun.
  [[nodiscard]] util::Result<bool> publish(std::string_view name, Replace how);

  // What the single name `name` is in the folder this file is for.
  util::Result<Entry> stat(std::string_view name) const;

 private:
  friend class Folder;
  friend class FileBatch;
  TempFile(Fd dir, Fd file, std::string name)
      : dir_(std::move(dir)), file_(std::move(file)), name_(std::move(name)) {}

  Fd dir_;
  Fd file_;
  std::string name_;      // empty while unnamed
  bool flushed_ = false;  // by a batch, since the last write through it
};

// Many files published with one flush instead of one each.
//
// A writer writes each file whole into a `TempFile` and hands it to `add`,
// adding until `full` (or until it has no more). One `flush` then puts the
// contents of every file added on disk, after which the writer `publish`es
// each file in turn, checking whatever it must just before each one (a
// stop, a target changed meanwhile by someone else: `stat`), and `clear`s
// the batch for the next files. A failed flush publishes nothing.
//
//   FileBatch batch;
//   while (more && !batch.full()) batch.add(write_next()) ...;
//   batch.flush() ...;
//   for (i ...) batch.publish(i, name_i, Replace::No) ...;
//   batch.clear();
//   ... more rounds ...
//   batch.flush() ...;  // the names on disk too
//
// A name never appears before its contents are on disk: a file published
// without a flush since it was added is flushed on its own first. The names
// themselves (the folder entries) are put on disk by the next `flush`, so a
// writer calls `flush` once more after its last `publish`; until then a
// crash may lose names, never give a name without its contents. Where one
// syncfs writes all of a file system (ext4, xfs, btrfs, f2fs on Linux 5.8 and
// later, which report write errors through it) a flush is one syncfs for
// each file system, else an fsync for each file and each folder.
//
// What is not published when the batch is cleared or dropped vanishes
// (unnamed temporaries) or is removed (named ones; after a crash,
// `Folder::remove_stale_temporaries`). The batch holds at most
// `2 * limits.files` descriptors: two for each file not yet published and
// one for each folder (or file system) whose entries are not yet on disk;
// `full` says when the next file would pass that, and `add` refuses it.
// Whatever the limits say, a batch takes at most a quarter of the
// descriptors the process may open. One thread at a time.
struct BatchLimits {
  size_t files = 256;
  // Once this much is added the batch is full, whatever the number of files.
  uint64_t bytes = uint64_t{64} << 20;
};

class FileBatch {
 public:
  explicit FileBatch(BatchLimits limits = {});
  // Waits for a flush under way; then as `clear`.
  ~FileBatch();
  FileBatch(const FileBatch&) = delete;
  FileBatch& operator=(const FileBatch&) = delete;

  // Takes a file whose contents are written and starts writing them out.
  // Its index for `publish` and `stat` is the number of files added before
  // it since the batch was last cleared. Refused (and the file dropped) when
  // the batch is `full`.
  [[nodiscard]] util::Result<void> add(TempFile file);
  // With `more_files` holding `more_bytes` added besides: whether the batch
  // would then be full.
  bool full(size_t more_files = 0, uint64_t more_bytes = 0) const;
  // Files added and not yet cleared, published or not.
  size_t size() const { return files_.size(); }

  // Puts on disk the contents of every file added and the folder entries of
  // every file published since the last flush. After a failure nothing may
  // be published (`publish` refuses) until the batch is cleared.
  // After `start_flush`, waits for that flush and gives its outcome.
  [[nodiscard]] util::Result<void> flush();
  // Begins `flush` on a thread of its own and returns at once, so that the
  // writer can write the next batch meanwhile. Until `flush` has returned,
  // the batch must not be touched otherwise.
  void start_flush();

  // `TempFile::publish` for the file at `index`, at most once each.
  [[nodiscard]] util::Result<bool> publish(size_t index, std::string_view name, Replace how);
  // `TempFile::stat` for the file at `index`, while it is not published.
  util::Result<Entry> stat(size_t index, std::string_view name) const;

  // Waits for a flush under way and drops the files not published; folder
  // entries still to be flushed are kept for the next `flush`.
  void clear();

 private:
  struct FileSystem {
    uint64_t device = 0;
    bool whole = false;  // one syncfs puts all of it on disk
  };
  struct Added {
    std::optional<TempFile> file;  // empty once published
    FileSystem fs;
  };
  struct Published {
    Fd folder;
    FileSystem fs;
    uint64_t inode = 0;
  };

  util::Result<void> flush_now();
  size_t descriptors() const;

  size_t max_descriptors_;
  uint64_t max_bytes_;
  uint64_t bytes_ = 0;
  std::vector<Added> files_;
  size_t open_ = 0;                   // files not yet published
  std::vector<Published> published_;  // folders whose entries are not on disk yet
  std::vector<FileSystem> known_;     // looked at once each
  bool failed_ = false;               // the last flush failed
  std::thread flusher_;
  util::Result<void> outcome_;  // what the flusher found, read once it has ended
};

}  // namespace fernhold::platform
