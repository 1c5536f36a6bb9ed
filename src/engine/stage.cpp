#include "engine/stage.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

#include "platform/self.h"
#include "util/hex.h"
#include "util/os_error.h"

namespace fernhold::engine {
namespace {

std::unexpected<std::error_code> last_error() {
  return std::unexpected(util::os_error(errno));
}

// `v` as 16 little-endian bytes, zero-extended.
void put_u128(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 16; ++i)
    out[i] = i < 8 ? static_cast<uint8_t>(v >> (8 * i)) : 0;
}

}  // namespace

// ---- TempFile ----

std::expected<TempFile, std::error_code> TempFile::create(std::filesystem::path path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  return TempFile(std::move(path), fd);
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TempFile::~TempFile() {
  discard();
}

void TempFile::discard() {
  // Nothing to delete once moved from. A failed deletion leaves a file the
  // next start removes.
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(std::exchange(fd_, -1));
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
  return util::to_hex(util::ByteView(h.data(), 8)) + ".stage";
}

util::Result<Stage> Stage::create(bool upload, uint64_t size,
                                  const std::filesystem::path& staging) {
  if (!upload) return Stage(HashOnly{});
  if (size <= kStageInMemory) {
    util::Bytes buffer;
    buffer.reserve(size);
    return Stage(std::move(buffer));
  }
  std::error_code ec;
  std::filesystem::create_directories(staging, ec);
  if (ec) return util::fail(util::Error::from_code(ec));
  auto file = TempFile::create(staging / spool_name());
  if (!file) return util::fail(util::Error::from_code(file.error()));
  return Stage(std::move(*file));
}

std::expected<void, std::error_code> Stage::write_all(util::ByteView block) {
  hasher_.update(block);
  if (auto* buffer = std::get_if<util::Bytes>(&content_)) {
    buffer->insert(buffer->end(), block.begin(), block.end());
  } else if (auto* file = std::get_if<TempFile>(&content_)) {
    return util::write_all(file->fd(), block);
  }
  return {};
}

Stage::Form Stage::form() const {
  if (std::holds_alternative<util::Bytes>(content_)) return Form::InMemory;
  if (std::holds_alternative<TempFile>(content_)) return Form::Spooled;
  return Form::HashOnly;
}

std::optional<util::ByteView> Stage::in_memory() const {
  if (auto* buffer = std::get_if<util::Bytes>(&content_)) return util::ByteView(*buffer);
  return std::nullopt;
}

const std::filesystem::path* Stage::spool_path() const {
  if (auto* file = std::get_if<TempFile>(&content_)) return &file->path();
  return nullptr;
}

store::Result<void> Stage::upload(store::Writer& writer, const store::writer::Meta& meta) && {
  // Whatever happens below, the spool file goes with this local.
  Content content = std::move(content_);
  if (auto* buffer = std::get_if<util::Bytes>(&content)) {
    auto added = writer.add_file(meta, store::writer::Content::Buffer{*buffer});
    if (!added) return std::unexpected(std::move(added.error()));
    return {};
  }
  auto* file = std::get_if<TempFile>(&content);
  if (!file) return {};
  if (::lseek(file->fd(), 0, SEEK_SET) != 0) {
    return std::unexpected(store::Error::io(util::os_error(errno)));
  }
  const int fd = file->fd();
  store::chunk::Reader read =
      [fd](std::span<uint8_t> out) -> std::expected<size_t, std::error_code> {
    for (;;) {
      ssize_t n = ::read(fd, out.data(), out.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return last_error();
    }
  };
  auto added = writer.add_file(meta, store::writer::Content::Reader{std::move(read)});
  if (!added) return std::unexpected(std::move(added.error()));
  return {};
}

void Stage::clean(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    // A plain file deletion: a subdirectory is left as it is.
    ::unlink(it->path().c_str());
  }
}

// ---- HashingFile ----

std::expected<void, std::error_code> HashingFile::write_all(util::ByteView block) {
  hasher_.update(block);
  return util::write_all(file_.get(), block);
}

// ---- whole-file reads ----

namespace sync {

std::optional<util::Bytes> read_all(const std::filesystem::path& path) {
  gentle::BytesSink sink;
  auto outcome = gentle::read(path, sink);
  if (!outcome || !outcome->is<gentle::Outcome::Complete>()) return std::nullopt;
  return std::move(sink.data);
}

std::optional<Hash> hash_file(const std::filesystem::path& path) {
  gentle::HashSink sink;
  auto outcome = gentle::read(path, sink);
  if (!outcome || !outcome->is<gentle::Outcome::Complete>()) return std::nullopt;
  return sink.hasher.finalize();
}

}  // namespace sync

}  // namespace fernhold::engine
