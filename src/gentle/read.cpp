#include "gentle/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/content.h"

namespace fernhold::gentle {
namespace {

constexpr size_t kBlock = 8192;

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "gentle"; }
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::not_regular_file:
        return "not a regular file";
    }
    return "unknown error";
  }
};

std::unexpected<std::error_code> last_error() {
  return std::unexpected(std::error_code(errno, std::system_category()));
}

FileTime mtime_of(const struct stat& st) {
  return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// Closes the descriptor on every path out of the read.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

const std::error_category& error_category() {
  static const Category category;
  return category;
}

std::expected<Outcome, std::error_code> read(const std::filesystem::path& path, Sink& sink) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return last_error();
  // A placeholder is judged before anything could open it.
  if (platform::content_not_local(st)) return Outcome{Outcome::Dataless{}};
  // Opening some devices has effects of its own; refuse before opening.
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(Errc::not_regular_file));

  // Non-blocking and without following links, so that whatever replaced the
  // file since the check above cannot block us; the check is repeated on
  // what was actually opened.
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return last_error();
  Fd fd(raw);

  struct stat at_open;
  if (::fstat(fd.get(), &at_open) != 0) return last_error();
  if (!S_ISREG(at_open.st_mode)) return std::unexpected(make_error_code(Errc::not_regular_file));

  std::array<uint8_t, kBlock> buf;
  uint64_t delivered = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    auto written = sink.write_all(util::ByteView(buf.data(), static_cast<size_t>(n)));
    if (!written) return std::unexpected(written.error());
    delivered += static_cast<uint64_t>(n);
  }

  struct stat at_end;
  if (::fstat(fd.get(), &at_end) != 0) return last_error();
  if (at_end.st_size != at_open.st_size) return Outcome{Outcome::Changed{}};
  if (mtime_of(at_end) != mtime_of(at_open)) return Outcome{Outcome::Changed{}};
  if (delivered != static_cast<uint64_t>(at_open.st_size)) return Outcome{Outcome::Changed{}};
  return Outcome{Outcome::Complete{static_cast<uint64_t>(at_open.st_size), mtime_of(at_open)}};
}

}  // namespace fernhold::gentle
