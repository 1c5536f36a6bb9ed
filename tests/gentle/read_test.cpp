/*
 * Runs `read` on real files in temporary folders and checks both what reaches the sink and what
 * comes back. A finished read, a file that changed meanwhile and content held elsewhere are
 * successful outcomes, while a refused file type, a link, a missing file or a failing sink gives
 * an error. The tests step into the middle of a read through two hooks: the placement is asked
 * before the file is opened, and the sink runs as blocks arrive. Swapping or altering the file
 * inside a hook makes races repeatable without threads.
 */
#include "gentle/read.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "platform/content.h"
#include "testing/temp_dir.h"

namespace fernhold::gentle {
namespace {

using fernhold::testing::pseudo_random;
using fernhold::testing::TempDir;
using fernhold::testing::write_file;

// Collects blocks and can act on the file or fail at a chosen block.
class ProbeSink final : public Sink {
 public:
  // Called after the block is stored, with the number of blocks so far, so the first call gets 1.
  std::function<void(size_t block)> on_block;
  // Number of blocks accepted before the failure; the default is never reached.
  size_t fail_at = SIZE_MAX;
  std::vector<size_t> sizes;
  std::string data;

  util::Result<void> write_all(util::ByteView block) override {
    // Checked before anything is stored, so a refused block leaves no trace in `sizes` or `data`.
    if (sizes.size() == fail_at) return util::fail(util::Error::from_errno(ENOSPC));
    sizes.push_back(block.size());
    data.append(util::as_text(block));
    if (on_block) on_block(sizes.size());
    return {};
  }
};

void set_mtime(const std::filesystem::path& p, int64_t sec, int64_t nsec) {
  // The first entry is the access time, the second the modification time.
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  // A failed ASSERT leaves this helper only; the calling test carries on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Content placement answered by a function of the status.
class PlacementBy final : public platform::ContentPlacement {
 public:
  explicit PlacementBy(std::function<bool(const platform::FileStatus&)> elsewhere)
      : elsewhere_(std::move(elsewhere)) {}
  bool elsewhere(const platform::FileStatus& status) const override { return elsewhere_(status); }

 private:
  std::function<bool(const platform::FileStatus&)> elsewhere_;
};

TEST(GentleRead, DeliversWholeContentInBoundedBlocks) {
  TempDir dir;
  // Sizes on both sides of the 8192-byte block limit, plus the empty file and a longer one.
  for (size_t n :
       {size_t{0}, size_t{1}, size_t{8191}, size_t{8192}, size_t{8193}, size_t{100'000}}) {
    SCOPED_TRACE(n);
    auto path = dir / "f.bin";
    std::string content = pseudo_random(n, n + 1);
    write_file(path, content);
    set_mtime(path, 1'600'000'000, 123'456'789);
    ProbeSink sink;
    auto r = read(path, sink);
    ASSERT_TRUE(r) << r.error().message();
    // The outcome carries the byte count and the modification time to the nanosecond, hence the
    // uneven time set above.
    EXPECT_EQ(*r, (Outcome{Outcome::Complete{n, {1'600'000'000, 123'456'789}}}));
    EXPECT_EQ(sink.data, content);
    // Division rounded up: 8192 bytes make one block, 8193 make two, and an empty file never
    // reaches the sink.
    EXPECT_EQ(sink.sizes.size(), (n + 8191) / 8192);
    for (size_t s : sink.sizes)
      EXPECT_LE(s, 8192u);
  }
}

TEST(GentleRead, HashSinkMatchesTheContent) {
  TempDir dir;
  std::string content = pseudo_random(20'000);
  write_file(dir / "f", content);
  // The 20,000 bytes arrive as several blocks, yet must hash the same as in one piece.
  HashSink sink;
  ASSERT_TRUE(read(dir / "f", sink));
  EXPECT_EQ(sink.hasher.finalize(), util::blake3::hash(util::as_bytes(content)));
}

struct ChangeCase {
  const char* name;
  std::function<void(const std::filesystem::path&)> change;
};

TEST(GentleRead, ChangeDuringReadIsReported) {
  const ChangeCase cases[] = {
      {"grows",
       [](const std::filesystem::path& p) {
         // Grows the file from 24576 to 24580 bytes while it is being read.
         std::ofstream(p, std::ios::binary | std::ios::app) << "more";
       }},
      {"shrinks", [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 100); }},
      {"rewritten in place, same size, new time",
       [](const std::filesystem::path& p) {
         // Opened without O_TRUNC, so the size stays at 24576 and only the bytes and the time
         // differ.
         int fd = ::open(p.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "XXXX", 4, 0), 4);
         ::close(fd);
         set_mtime(p, 1'700'000'000, 1);
       }},
      {"only the time moves",
       [](const std::filesystem::path& p) { set_mtime(p, 1'500'000'000, 7); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir / "f";
    // Three full blocks, so a change made after the first still has two blocks of reading ahead of
    // it.
    write_file(path, pseudo_random(3 * 8192));
    set_mtime(path, 1'600'000'000, 0);
    ProbeSink sink;
    sink.on_block = [&](size_t block) {
      if (block == 1) c.change(path);
    };
    auto r = read(path, sink);
    ASSERT_TRUE(r) << r.error().message();
    // A change is an outcome, not an error. The last case moves the time backwards, so looking
    // only for a later time would miss it.
    EXPECT_TRUE(r->is<Outcome::Changed>());
  }
}

TEST(GentleRead, SinkErrorStopsTheRead) {
  TempDir dir;
  write_file(dir / "f", pseudo_random(5 * 8192));
  ProbeSink sink;
  // The first block is taken and the second refused; the sink's own error must come back from
  // `read`.
  sink.fail_at = 1;
  auto r = read(dir / "f", sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), std::errc::no_space_on_device);
  EXPECT_EQ(sink.sizes, std::vector<size_t>{8192});
}

TEST(GentleRead, MissingFileIsNotFoundError) {
  TempDir dir;
  ProbeSink sink;
  auto r = read(dir / "absent", sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), std::errc::no_such_file_or_directory);
}

TEST(GentleRead, SymbolicLinkIsNotFollowed) {
  TempDir dir;
  write_file(dir / "target", "secret");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  ProbeSink sink;
  auto r = read(dir / "link", sink);
  ASSERT_FALSE(r);
  // This is ELOOP, the code POSIX gives when open with O_NOFOLLOW meets a link.
  EXPECT_EQ(r.error().code(), std::errc::too_many_symbolic_link_levels);
  EXPECT_TRUE(sink.data.empty());
}

TEST(GentleRead, PipesSocketsDevicesAndDirectoriesAreRefusedWithoutBlocking) {
  TempDir dir;
  // On Linux, opening a pipe for both reading and writing does not wait for a peer, so the open
  // below returns at once.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A pipe with a writer that never writes nor closes: a blocking read would hang.
  int writer = ::open((dir / "fifo").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);

  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (dir / "sock").string();
  // Strictly less, so the zeroed address keeps a terminating zero after the path.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  // Binding creates the socket's entry in the folder; nobody needs to listen, as only the file
  // type matters.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  std::filesystem::create_directory(dir / "sub");
  // /dev/zero never reaches an end, so reading it like a file would not finish.
  for (std::filesystem::path p :
       {dir / "fifo", dir / "sock", dir / "sub", std::filesystem::path("/dev/zero")}) {
    SCOPED_TRACE(p.string());
    ProbeSink sink;
    auto r = read(p, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Errc::not_regular_file);
    EXPECT_EQ(r.error().message(), "not a regular file");
    EXPECT_TRUE(sink.data.empty());
  }
  ::close(writer);
  ::close(sock);
}

// Points at a local of the test below, so it is valid only while that test runs.
std::filesystem::path* g_swap_path = nullptr;

TEST(GentleRead, FileSwappedForPipeAfterTheCheckIsRefused) {
  TempDir dir;
  auto path = dir / "f";
  write_file(path, "plain");
  std::filesystem::path swap = path;
  g_swap_path = &swap;
  // The probe runs between the status check and the open: the ideal moment
  // for a file to be replaced.
  PlacementBy swapping([](const platform::FileStatus&) {
    // The name must be free first, as mkfifo fails on an existing one.
    std::filesystem::remove(*g_swap_path);
    EXPECT_EQ(::mkfifo(g_swap_path->c_str(), 0600), 0);
    // Answering that the content is local lets the read go on to the open.
    return false;
  });
  ProbeSink sink;
  auto r = read(path, sink, swapping);
  ASSERT_FALSE(r);
  // The earlier status still described a regular file, so the refusal has to come from looking
  // again at what was opened. A plain blocking open would hang here, as the pipe has no writer.
  EXPECT_EQ(r.error().code(), Errc::not_regular_file);
}

TEST(GentleRead, ContentNotLocalIsNeverOpened) {
  TempDir dir;
  auto path = dir / "placeholder";
  write_file(path, "would start a download");
  std::filesystem::create_symlink(path, dir / "link");
  // The platform itself has no placeholders.
  {
    // Done before the watch is added, so this open is not among the events checked below.
    ProbeSink sink;
    EXPECT_TRUE(read(path, sink));
  }
  // 22 is the length of the text written above. A link's own size is the length of the path it
  // holds, so the answer for `link` depends on seeing the target's status.
  PlacementBy elsewhere([](const platform::FileStatus& st) { return st.size == 22; });

  int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  // The watch belongs to the file itself, so an open through the link would be noticed too.
  ASSERT_GE(::inotify_add_watch(in, path.c_str(), IN_OPEN), 0);
  for (auto p : {path, dir / "link"}) {
    ProbeSink sink;
    auto r = read(p, sink, elsewhere);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is<Outcome::Dataless>());
    EXPECT_TRUE(sink.data.empty());
  }
  char events[4096];
  // A non-blocking read of an empty event queue fails with EAGAIN, which shows that neither
  // attempt opened the file.
  EXPECT_EQ(::read(in, events, sizeof events), -1);
  EXPECT_EQ(errno, EAGAIN);
  ::close(in);
}

}  // namespace
}  // namespace fernhold::gentle
