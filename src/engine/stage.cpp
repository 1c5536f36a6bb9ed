/*
 * Hashes a file's content block by block and, when it is to be uploaded, keeps it in memory or in
 * a spool file. A stage is created, filled through write_all, asked for its digest and then spent
 * by upload, which gives the writer the buffer or a fresh read of the spool. The spool file
 * belongs to a TempFile inside the stage's variant, so moving the stage moves the duty to delete
 * it. The functions at the end read whole files and yield a result only for a complete read.
 */
#include "engine/stage.h"

#include <array>
#include <chrono>
#include <memory>
#include <utility>

#include "platform/self.h"
#include "util/hex.h"

namespace fernhold::engine {
namespace {

// `v` as 16 little-endian bytes, zero-extended.
void put_u128(uint8_t* out, uint64_t v) {
  // The upper eight bytes are set without shifting, as a shift by 64 or more is undefined. The
  // value 0x0102 becomes 02 01 and fourteen zero bytes.
  for (int i = 0; i < 16; ++i)
    out[i] = i < 8 ? static_cast<uint8_t>(v >> (8 * i)) : 0;
}

}  // namespace

// ---- TempFile ----

util::Result<TempFile> TempFile::create(std::filesystem::path path) {
  auto file =
      platform::open_for_writing(path, {.existing = platform::OpenForWriting::Existing::refuse,
                                        .links = platform::Links::no_follow});
  // No TempFile exists until the open has succeeded, so a refused path is not deleted: the file
  // there belongs to someone else.
  if (!file) return util::fail(std::move(file.error()));
  return TempFile(std::move(path), std::move(*file));
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // The file held so far must go before its path is overwritten, or nothing would delete it. The
    // check for self-assignment keeps an object from deleting its own file.
    discard();
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
  }
  return *this;
}

TempFile::~TempFile() {
  discard();
}

// Ownership is read from the descriptor, not from the path, whose value after a move is
// unspecified.
void TempFile::discard() {
  // Nothing to delete once moved from. A failed deletion leaves a file the
  // next start removes.
  if (!file_) return;
  (void)platform::remove_file(path_);
  file_.reset();
}

// ---- Stage ----

std::string spool_name() {
  // A clock before 1970 counts as 0: the process id still tells two
  // programs apart.
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  std::array<uint8_t, 32> seed{};
  put_u128(seed.data(), ns > 0 ? static_cast<uint64_t>(ns) : 0);
  put_u128(seed.data() + 16, static_cast<uint64_t>(platform::process_id()));
  Hash h = util::blake3::hash(seed);
  // The name depends on the clock reading and process id alone. The same pair gives the same name,
  // which TempFile::create refuses while the first file exists.
  return util::to_hex(util::ByteView(h.data(), 8)) + ".stage";
}

util::Result<Stage> Stage::create(bool upload, uint64_t size,
                                  const std::filesystem::path& staging) {
  // Returning here leaves the staging directory uncreated when nothing will be uploaded.
  if (!upload) return Stage(HashOnly{});
  // The size only picks the form: 33554432 bytes stay in memory and one more is spooled. write_all
  // does not check it, so a file that grows meanwhile keeps its form.
  if (size <= kStageInMemory) {
    util::Bytes buffer;
    buffer.reserve(size);
    return Stage(std::move(buffer));
  }
  std::error_code ec;
  std::filesystem::create_directories(staging, ec);
  if (ec) return util::fail(util::Error::from_code(ec));
  auto file = TempFile::create(staging / spool_name());
  if (!file) return util::fail(std::move(file.error()));
  return Stage(std::move(*file));
}

util::Result<void> Stage::write_all(util::ByteView block) {
  // The block enters the hash before it is stored, so after a failed write the digest covers bytes
  // the spool file may lack.
  hasher_.update(block);
  if (auto* buffer = std::get_if<util::Bytes>(&content_)) {
    buffer->insert(buffer->end(), block.begin(), block.end());
  } else if (auto* file = std::get_if<TempFile>(&content_)) {
    return platform::write_all(file->file(), block);
  }
  return {};
}

Stage::Form Stage::form() const {
  if (std::holds_alternative<util::Bytes>(content_)) return Form::InMemory;
  if (std::holds_alternative<TempFile>(content_)) return Form::Spooled;
  return Form::HashOnly;
}

// The view points into the stage's own buffer: a further write_all may reallocate it, and upload
// takes it away.
std::optional<util::ByteView> Stage::in_memory() const {
  if (auto* buffer = std::get_if<util::Bytes>(&content_)) return util::ByteView(*buffer);
  return std::nullopt;
}

// The pointer leads into the stage and is good only while the stage keeps its spool file; upload
// moves that out.
const std::filesystem::path* Stage::spool_path() const {
  if (auto* file = std::get_if<TempFile>(&content_)) return &file->path();
  return nullptr;
}

store::Result<void> Stage::upload(store::Writer& writer, const store::writer::Meta& meta) && {
  // Whatever happens below, the spool file goes with this local.
  Content content = std::move(content_);
  // The buffer stays in the local until add_file has returned.
  if (auto* buffer = std::get_if<util::Bytes>(&content)) {
    auto added = writer.add_file(meta, store::writer::Content::Buffer{*buffer});
    if (!added) return std::unexpected(std::move(added.error()));
    return {};
  }
  auto* file = std::get_if<TempFile>(&content);
  // A hash-only stage succeeds without calling the writer.
  if (!file) return {};
  // The spool is read through a descriptor of its own, from the start.
  auto reading = platform::open_for_reading(file->path(), {.links = platform::Links::no_follow});
  if (!reading)
    return std::unexpected(store::Error::io(reading.error().code(), reading.error().to_string()));
  // Copies of this reader share one descriptor, and with it the read position; it lives until the
  // last copy is gone.
  store::chunk::Reader read = [fd = std::make_shared<platform::Fd>(std::move(*reading))](
                                  std::span<uint8_t> out) { return platform::read_some(*fd, out); };
  auto added = writer.add_file(meta, store::writer::Content::Reader{std::move(read)});
  if (!added) return std::unexpected(std::move(added.error()));
  return {};
}

// Entries are deleted whatever their name, so this must run before any live stage spools into the
// directory. A directory that is missing or cannot be opened is simply left.
void Stage::clean(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    // A plain file deletion: a subdirectory is left as it is, and a file
    // that cannot go is left for the next clean.
    (void)platform::remove_file(it->path());
  }
}

// ---- HashingFile ----

util::Result<void> HashingFile::write_all(util::ByteView block) {
  // The digest covers the blocks passed here, not bytes the file already held or that are written
  // through file() directly.
  hasher_.update(block);
  return platform::write_all(file_, block);
}

// ---- whole-file reads ----

namespace sync {

// A failed read and one that ended other than complete both give nothing, and the part already
// collected is dropped with the sink.
std::optional<util::Bytes> read_all(const std::filesystem::path& path) {
  gentle::BytesSink sink;
  auto outcome = gentle::read(path, sink);
  if (!outcome || !outcome->is<gentle::Outcome::Complete>()) return std::nullopt;
  return std::move(sink.data);
}

std::optional<Hash> hash_file(const std::filesystem::path& path) {
  gentle::HashSink sink;
  auto outcome = gentle::read(path, sink);
  // The hasher may hold only part of the file at this point, so the outcome is checked before the
  // hash is taken.
  if (!outcome || !outcome->is<gentle::Outcome::Complete>()) return std::nullopt;
  return sink.hasher.finalize();
}

}  // namespace sync

}  // namespace fernhold::engine
