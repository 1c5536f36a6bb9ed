/*
 * Writes the content to a temporary sibling, flushes and closes it, then renames it over the
 * target, so that a reader finds the old or the new content whole. `StagedFile` carries the name
 * between the two steps: while `temp_` is non-empty, the object owns that file and its destructor
 * unlinks it.
 */
#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <utility>

#include "platform/files.h"
#include "util/hex.h"
#include "util/random.h"

namespace fernhold::platform {

namespace {

constexpr mode_t kOwnerOnly = 0600;

std::unexpected<util::Error> fail_errno() {
  return util::fail(util::Error::from_errno(errno));
}

// A hidden sibling with a random suffix: never a name another writer uses.
std::filesystem::path temp_sibling(const std::filesystem::path& path) {
  std::array<uint8_t, 6> suffix;
  util::random_bytes(suffix);
  // The same folder, since rename can't cross file systems.
  return path.parent_path() /
         fmt::format(".{}.tmp-{}", path.filename().string(), util::to_hex(suffix));
}

}  // namespace

// Empties the source's `temp_`, so that its destructor doesn't unlink the file this object now
// owns.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::exchange(other.temp_, {})) {}

StagedFile::~StagedFile() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

util::Result<void> StagedFile::publish() && {
  // Disarms the destructor; a failed rename is cleaned up here instead.
  std::filesystem::path temp = std::exchange(temp_, {});
  if (::rename(temp.c_str(), target_.c_str()) != 0) {
    auto e = util::Error::from_errno(errno);
    ::unlink(temp.c_str());
    return util::fail(std::move(e));
  }
  // The target is already replaced here, so an error no longer means the old content is in place.
  return flush_folder(target_.parent_path());
}

util::Result<StagedFile> stage_private_file(const std::filesystem::path& path,
                                            util::ByteView data) {
  std::filesystem::path temp = temp_sibling(path);
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kOwnerOnly));
  if (!fd) return fail_errno();
  // Owns the file from here on, so that each failure return below removes it.
  StagedFile staged(path, temp);
  // The umask can only take bits away; set exactly owner read and write.
  if (::fchmod(fd.get(), kOwnerOnly) != 0) return fail_errno();
  util::Result<void> done = write_all(fd, data);
  if (done) done = flush(fd);
  if (done) done = fd.close();
  if (!done) return util::fail(std::move(done.error()));
  return staged;
}

util::Result<void> write_private_file(const std::filesystem::path& path, util::ByteView data) {
  auto staged = stage_private_file(path, data);
  if (!staged) return util::fail(std::move(staged.error()));
  return std::move(*staged).publish();
}

}  // namespace fernhold::platform
