#pragma once

// Where a captured file's content goes while the careful reader reads it:
// every byte is hashed on the way and, when the folder syncs with a vault,
// kept for the writer: small files in memory, larger ones in a spool file in
// the staging directory beside the state database. Without a vault only the
// hash is made. Stages live on the engine thread only; a spool file lives as
// long as its stage, and `clean` at the next start removes what a crash left.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>

#include "engine/state/state.h"
#include "gentle/read.h"
#include "platform/files.h"
#include "store/writer.h"
#include "util/blake3.h"
#include "util/bytes.h"
#include "util/error.h"

namespace fernhold::engine {

// Content up to this size is kept in memory; larger content is spooled.
inline constexpr uint64_t kStageInMemory = 32 * 1024 * 1024;

// A spool file: deleted, then closed, when dropped.
class TempFile {
 public:
  // Creates `path`, which must not exist (`file_exists`), open for writing.
  [[nodiscard]] static util::Result<TempFile> create(std::filesystem::path path);
  TempFile(TempFile&& other) noexcept = default;
  TempFile& operator=(TempFile&& other) noexcept;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }
  const platform::Fd& file() const { return file_; }

 private:
  TempFile(std::filesystem::path path, platform::Fd file)
      : path_(std::move(path)), file_(std::move(file)) {}
  void discard();

  std::filesystem::path path_;
  platform::Fd file_;
};

class Stage final : public gentle::Sink {
 public:
  enum class Form { HashOnly, InMemory, Spooled };

  // The stage for a file of `size` bytes as classified: hash only without a
  // vault (`upload` false), else in memory up to `kStageInMemory` bytes and
  // spooled above. A spool file is created in `staging`, which is made when
  // missing.
  [[nodiscard]] static util::Result<Stage> create(bool upload, uint64_t size,
                                                  const std::filesystem::path& staging);

  Stage(Stage&&) noexcept = default;
  Stage& operator=(Stage&&) noexcept = default;

  // Hashes the block and keeps it as the form says; a spool file's write
  // error ends the read.
  [[nodiscard]] util::Result<void> write_all(util::ByteView block) override;

  // The BLAKE3 hash of everything written.
  Hash digest() const { return hasher_.finalize(); }
  Form form() const;
  // The content, when it is held in memory.
  std::optional<util::ByteView> in_memory() const;
  // The spool file, when there is one.
  const std::filesystem::path* spool_path() const;

  // Hands the content to the writer as the version `meta` describes:
  // nothing for a hash-only stage, the buffer, or the spool file read from
  // its start. The stage is spent; a spool file is deleted whatever the
  // result.
  [[nodiscard]] store::Result<void> upload(store::Writer& writer,
                                           const store::writer::Meta& meta) &&;

  // Deletes the files a previous run left in the staging directory.
  // Subdirectories stay; nothing here fails, as a leftover only costs space.
  static void clean(const std::filesystem::path& dir);

 private:
  struct HashOnly {};
  using Content = std::variant<HashOnly, util::Bytes, TempFile>;
  explicit Stage(Content content) : content_(std::move(content)) {}

  util::blake3::Hasher hasher_;
  Content content_;
};

// The name of a new spool file: 16 hex digits from the wall clock and the
// process id, and ".stage".
std::string spool_name();

// Writes into an open file while hashing what it writes.
class HashingFile final : public gentle::Sink {
 public:
  explicit HashingFile(platform::Fd file) : file_(std::move(file)) {}

  [[nodiscard]] util::Result<void> write_all(util::ByteView block) override;
  Hash digest() const { return hasher_.finalize(); }
  platform::Fd& file() { return file_; }

 private:
  util::blake3::Hasher hasher_;
  platform::Fd file_;
};

namespace sync {

// The whole content of a file read with the careful reader; nothing when the
// read did not complete (it changed meanwhile, its content is not here, or
// it could not be read).
std::optional<util::Bytes> read_all(const std::filesystem::path& path);
// The file's BLAKE3 hash, on the same terms.
std::optional<Hash> hash_file(const std::filesystem::path& path);

}  // namespace sync

}  // namespace fernhold::engine
