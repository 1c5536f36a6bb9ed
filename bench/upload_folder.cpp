// Uploads a folder tree into a vault (a folder or an s3:// location) as new
// versions of one device and prints the throughput and the peak memory:
//
//   FERNHOLD_BENCH_PASSPHRASE=... upload_folder SOURCE VAULT
//
// VAULT is created when it holds no vault yet. Walking, reading and hashing
// are the caller's work and run on threads of their own; everything the
// writer does runs on the one thread that owns it and on its upload thread.

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/user_env.h"
#include "store/location.h"
#include "store/repo.h"
#include "store/writer.h"
#include "util/blake3.h"
#include "util/hex.h"
#include "util/random.h"

namespace {

namespace fs = std::filesystem;
using namespace fernhold;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each reader reads files into a ring of its own, which the writer frees in
// the order the reader filled it: file bytes never go through the allocator.
constexpr size_t kRing = 4 << 20;
// Larger files are hashed by the reader and read again by the writer.
constexpr size_t kInRing = kRing / 2;
constexpr int kReaders = 4;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "upload_folder: %s\n", what.c_str());
  std::exit(1);
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Paths from the walking thread, taken one at a time by the readers. Plain
// strings: a path object keeps a list of its components as well.
class Paths {
 public:
  void add(std::string p) {
    std::lock_guard lock(mu_);
    paths_.push_back(std::move(p));
    if (waiting_) more_.notify_all();
  }
  void done() {
    std::lock_guard lock(mu_);
    done_ = true;
    more_.notify_all();
  }
  std::optional<std::string> next() {
    std::unique_lock lock(mu_);
    ++waiting_;
    more_.wait(lock, [&] { return !paths_.empty() || done_; });
    --waiting_;
    if (paths_.empty()) return std::nullopt;
    std::string p = std::move(paths_.front());
    paths_.pop_front();
    return p;
  }

 private:
  std::mutex mu_;
  std::condition_variable more_;
  std::deque<std::string> paths_;
  int waiting_ = 0;
  bool done_ = false;
};

// Space for one reader's files, handed out and given back first in first out.
class Ring {
 public:
  Ring() : buf_(std::make_unique_for_overwrite<uint8_t[]>(kRing)) {}

  // `n` contiguous bytes (at most kInRing), waiting until the writer has
  // given back enough.
  uint8_t* take(size_t n) {
    std::unique_lock lock(mu_);
    size_t at;
    while (!fits(n, at)) {
      wanted_ = n;
      freed_.wait(lock);
    }
    starts_.push_back(at);
    head_ = at + n;
    return buf_.get() + at;
  }
  // Gives back the oldest region handed out.
  void give_back() {
    std::lock_guard lock(mu_);
    starts_.pop_front();
    if (starts_.empty()) head_ = 0;
    wake_taker();
  }
  // Gives back the newest region, which its reader could not fill; the older
  // ones still wait for the writer.
  void give_back_newest() {
    std::lock_guard lock(mu_);
    head_ = starts_.back();
    starts_.pop_back();
    if (starts_.empty()) head_ = 0;
    wake_taker();
  }

 private:
  void wake_taker() {
    size_t at;
    if (wanted_ && fits(wanted_, at)) {
      wanted_ = 0;
      freed_.notify_one();
    }
  }
  // Where `n` bytes fit between the newest region and the oldest one.
  bool fits(size_t n, size_t& at) const {
    if (starts_.empty()) return at = 0, true;
    size_t tail = starts_.front();
    if (head_ >= tail) {
      if (kRing - head_ >= n) return at = head_, true;
      return n < tail && (at = 0, true);
    }
    return tail - head_ > n && (at = head_, true);
  }

  std::unique_ptr<uint8_t[]> buf_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::deque<size_t> starts_;
  size_t head_ = 0;
  size_t wanted_ = 0;
};

struct Prepared {
  std::string path;  // relative to the source
  std::string full;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  std::array<uint8_t, 32> hash{};
  Ring* ring = nullptr;  // none: the writer reads the file again as a stream
  const uint8_t* bytes = nullptr;
};

// Prepared files from the readers to the writer, which takes whatever is
// ready in one go.
class Ready {
 public:
  explicit Ready(int readers) : readers_(readers) {}

  void push(Prepared p) {
    std::lock_guard lock(mu_);
    ready_.push_back(std::move(p));
    if (taker_waiting_) work_.notify_one();
  }
  void reader_done() {
    std::lock_guard lock(mu_);
    --readers_;
    work_.notify_one();
  }
  // False once everything has been taken.
  bool take(std::deque<Prepared>& out) {
    std::unique_lock lock(mu_);
    taker_waiting_ = true;
    work_.wait(lock, [&] { return !ready_.empty() || readers_ == 0; });
    taker_waiting_ = false;
    out.swap(ready_);
    return !out.empty();
  }

 private:
  std::mutex mu_;
  std::condition_variable work_;
  std::deque<Prepared> ready_;
  int readers_;
  bool taker_waiting_ = false;
};

bool read_all(int fd, uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, out + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// Reads and hashes one file; none when it cannot be read (it is skipped).
std::optional<Prepared> prepare(std::string_view source, std::string full, Ring& ring) {
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  Prepared p;
  p.path = full.substr(source.size() + 1);
  p.full = std::move(full);
  p.size = static_cast<uint64_t>(st.st_size);
  p.modified_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  bool ok = true;
  if (p.size <= kInRing) {
    uint8_t* at = ring.take(p.size);
    ok = read_all(fd, at, p.size);
    p.ring = &ring;
    p.bytes = at;
    p.hash = util::blake3::hash({at, p.size});
  } else {
    util::blake3::Hasher h;
    std::vector<uint8_t> buf(1 << 20);
    for (uint64_t left = p.size; ok && left > 0;) {
      size_t n = std::min<uint64_t>(left, buf.size());
      ok = read_all(fd, buf.data(), n);
      h.update(std::span(buf).first(n));
      left -= n;
    }
    p.hash = h.finalize();
  }
  ::close(fd);
  if (!ok) {
    if (p.ring) ring.give_back_newest();
    return std::nullopt;
  }
  return p;
}

store::writer::Content::Reader stream_of(int fd) {
  return {[fd](std::span<uint8_t> out) -> util::Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, out.data(), out.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return util::fail(util::Error::from_errno(errno));
    }
  }};
}

// VAULT is any vault location: a folder, or an s3:// location whose
// credentials come from the environment.
store::RepoPtr open_vault(const std::string& vault, const std::string& passphrase) {
  auto backend = store::backend::open(vault, std::nullopt);
  if (!backend) die(fmt::format("opening {}: {}", vault, backend.error().to_string()));
  auto exists = (*backend)->exists("config.json");
  if (!exists) die(fmt::format("opening {}: {}", vault, exists.error().to_string()));
  auto repo = *exists ? store::Repo::open(std::move(*backend), passphrase)
                      : store::Repo::init(std::move(*backend), passphrase);
  if (!repo) die(fmt::format("opening {}: {}", vault, repo.error().to_string()));
  return *repo;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) die("usage: upload_folder SOURCE VAULT");
  const std::string passphrase =
      platform::system_env()->var("FERNHOLD_BENCH_PASSPHRASE").value_or("");
  if (passphrase.empty()) die("set FERNHOLD_BENCH_PASSPHRASE");
  fs::path source = fs::absolute(argv[1]).lexically_normal();
  if (source.has_filename() == false) source = source.parent_path();
  std::string vault = argv[2];
  pthread_setname_np(pthread_self(), "writer");

  auto began = Clock::now();
  store::RepoPtr repo = open_vault(vault, passphrase);
  auto opened = Clock::now();

  std::array<uint8_t, 8> id;
  util::random_bytes(id);
  std::string device = util::to_hex(id);
  auto writer = store::Writer::start(repo, device);
  if (!writer) die(writer.error().to_string());

  Paths paths;
  std::thread walker([&] {
    pthread_setname_np(pthread_self(), "walk");
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(source, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (it->symlink_status(ec).type() == fs::file_type::regular) paths.add(it->path().string());
    }
    if (ec) die(fmt::format("walking {}: {}", source.string(), ec.message()));
    paths.done();
  });
  Ready ready(kReaders);
  std::vector<Ring> rings(kReaders);
  std::vector<std::thread> readers;
  for (Ring& ring : rings) {
    readers.emplace_back([&] {
      pthread_setname_np(pthread_self(), "reader");
      while (auto full = paths.next())
        if (auto p = prepare(source.native(), std::move(*full), ring)) ready.push(std::move(*p));
      ready.reader_done();
    });
  }

  uint64_t files = 0, bytes = 0, sealed = 0, failures = 0;
  Clock::duration adding{};
  auto count_failures = [&](const std::vector<store::writer::Event>& events) {
    for (const auto& e : events)
      failures += std::holds_alternative<store::writer::Failed>(e);
  };
  std::deque<Prepared> batch;
  while (ready.take(batch)) {
    for (Prepared& p : batch) {
      store::writer::Meta meta;
      meta.path = p.path;
      meta.size = p.size;
      meta.modified_ns = p.modified_ns;
      meta.hash = p.hash;
      meta.at_ms = store::now_ms();
      meta.vv = {{device, files + 1}};
      auto t = Clock::now();
      store::Result<uint64_t> added;
      if (p.ring) {
        added = writer->add_file(meta, store::writer::Content::Buffer{{p.bytes, p.size}});
        p.ring->give_back();
      } else {
        int fd = ::open(p.full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        added = writer->add_file(meta, stream_of(fd));
        ::close(fd);
      }
      adding += Clock::now() - t;
      if (!added) die(fmt::format("{}: {}", p.path, added.error().to_string()));
      sealed += *added;
      ++files;
      bytes += p.size;
      if (auto r = writer->maybe_commit(2s); !r) die(r.error().to_string());
      count_failures(writer->events());
    }
    batch.clear();
  }
  walker.join();
  for (auto& t : readers)
    t.join();
  auto handed = Clock::now();
  auto rest = writer->finish(std::chrono::hours(1));
  if (!rest) die(rest.error().to_string());
  count_failures(*rest);
  auto done = Clock::now();

  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  double secs = seconds(done - opened);
  std::printf("files        %llu\n", static_cast<unsigned long long>(files));
  std::printf("bytes        %llu\n", static_cast<unsigned long long>(bytes));
  std::printf("new, sealed at most %llu\n", static_cast<unsigned long long>(sealed));
  std::printf("open vault   %.3f s\n", seconds(opened - began));
  std::printf("hand-over    %.3f s (in add_file %.3f s)\n", seconds(handed - opened),
              seconds(adding));
  std::printf("seconds      %.3f\n", secs);
  std::printf("MB/s         %.1f\n", static_cast<double>(bytes) / 1e6 / secs);
  std::printf("peak RSS     %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  std::printf("failed tries %llu\n", static_cast<unsigned long long>(failures));
  return 0;
}
