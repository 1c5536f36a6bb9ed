#include "gentle/read.h"

#include <array>

#include "platform/files.h"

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

std::unexpected<util::Error> not_regular() {
  return util::fail(util::Error::from_code(make_error_code(Errc::not_regular_file)));
}

}  // namespace

const std::error_category& error_category() {
  static const Category category;
  return category;
}

util::Result<Outcome> read(const std::filesystem::path& path, Sink& sink,
                           const platform::ContentPlacement& placement) {
  auto st = platform::status(path);
  if (!st) return util::fail(std::move(st.error()));
  // A placeholder is judged before anything could open it.
  if (placement.elsewhere(*st)) return Outcome{Outcome::Dataless{}};
  // Opening some devices has effects of its own; refuse before opening.
  if (!st->is_regular()) return not_regular();

  // Non-blocking and without following links, so that whatever replaced the
  // file since the check above cannot block us; the check is repeated on
  // what was actually opened.
  auto fd =
      platform::open_for_reading(path, {.links = platform::Links::no_follow, .nonblocking = true});
  if (!fd) return util::fail(std::move(fd.error()));

  auto at_open = platform::status(*fd);
  if (!at_open) return util::fail(std::move(at_open.error()));
  if (!at_open->is_regular()) return not_regular();

  std::array<uint8_t, kBlock> buf;
  uint64_t delivered = 0;
  for (;;) {
    auto n = platform::read_some(*fd, buf);
    if (!n) return util::fail(std::move(n.error()));
    if (*n == 0) break;
    auto written = sink.write_all(util::ByteView(buf.data(), *n));
    if (!written) return util::fail(std::move(written.error()));
    delivered += *n;
  }

  auto at_end = platform::status(*fd);
  if (!at_end) return util::fail(std::move(at_end.error()));
  if (at_end->size != at_open->size) return Outcome{Outcome::Changed{}};
  if (at_end->modified != at_open->modified) return Outcome{Outcome::Changed{}};
  if (delivered != at_open->size) return Outcome{Outcome::Changed{}};
  return Outcome{Outcome::Complete{at_open->size, at_open->modified}};
}

}  // namespace fernhold::gentle
