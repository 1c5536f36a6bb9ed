// Syncs a folder tree between two engines through a local vault, each engine
// in a process of its own, with real clocks and real watchers:
//
//   sync_folders SOURCE [--keep]
//
// Engine A runs on a copy of SOURCE, engine B on an empty folder. Prints the
// time until A has uploaded everything, the time until B's folder equals A's
// (same paths, sizes and contents), each engine's peak memory, the time for
// 100 edited files to reach B, the time for engine C, started on an empty
// folder once everything is in the vault, to equal A, and the time for A,
// restarted on its unchanged folder, to be idle again. The copy and its
// hashes are made before any clock starts. With --keep the scratch folder stays.
//
// `sync_folders --again SCRATCH [RUNS]` measures only the restart, RUNS times
// (default 1), on the scratch folder a run with --keep left behind.
// `sync_folders --join SCRATCH [RUNS]` measures only a join like C's, RUNS
// times, on such a scratch folder.
//
// `sync_folders --engine ROOT STATE VAULT DEVICE NAME` is one engine: it reads
// the vault's master key (hex) from its first input line and runs until its
// input ends.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "child.h"
#include "devfilter/classifier.h"
#include "devfilter/walk.h"
#include "engine/engine.h"
#include "engine/state/state.h"
#include "platform/self.h"
#include "store/location.h"
#include "store/repo.h"
#include "util/blake3.h"
#include "util/clock.h"
#include "util/hex.h"
#include "util/random.h"

namespace {

namespace fs = std::filesystem;
using namespace fernhold;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using util::blake3::Digest;

constexpr int kHashThreads = 4;
constexpr size_t kEdits = 100;
// How long one phase may take before the run gives up.
constexpr auto kPhaseLimit = 3600s;
constexpr auto kPollEvery = 100ms;

// Unwinds to main, so that the engines are told to stop and the scratch
// folder goes.
[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error(what);
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// ---- one engine ----

int engine_main(int argc, char** argv) {
  if (argc != 7) die("usage: sync_folders --engine ROOT STATE VAULT DEVICE NAME");
  const std::string name = argv[6];
  std::string key_hex;
  if (!std::getline(std::cin, key_hex)) die("no key on the input");
  store::Key key{};
  if (auto r = util::from_hex_into(key_hex, key); !r) die("bad key: " + r.error().to_string());
  auto backend = store::backend::open(argv[4], std::nullopt);
  if (!backend) die(backend.error().to_string());
  auto repo = store::Repo::open_with_key(std::move(*backend), store::MasterKey(key));
  key.fill(0);
  if (!repo) die(repo.error().to_string());

  engine::Config config(argv[2]);
  config.state_path = argv[3];
  config.upload = engine::Upload{argv[5], name, *repo};
  auto stop = std::make_shared<util::StopSignal>();
  // The parent closes our input to end the run.
  std::thread([stop] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    stop->stop();
  }).detach();

  // Errors go to the standard error, at most a few of them.
  auto errors = std::make_shared<size_t>(0);
  auto result = engine::run(std::move(config), stop, [name, errors](const engine::Activity& a) {
    engine::LogEntry e = a.log_entry();
    if (e.kind != "error") return;
    if (++*errors <= 20)
      std::fprintf(stderr, "engine %s: %s: %s\n", name.c_str(), e.path.c_str(), e.detail.c_str());
  });
  if (*errors > 20) std::fprintf(stderr, "engine %s: %zu errors in all\n", name.c_str(), *errors);
  if (!result) die(fmt::format("engine {}: {}", name, result.error().to_string()));
  return 0;
}

// ---- trees ----

struct Entry {
  uint64_t size = 0;
  Digest hash{};
};
using Tree = std::unordered_map<std::string, Entry>;
// Relative path -> size; a path that is neither file nor folder has the
// greatest size, so that it never matches a file.
using Sizes = std::unordered_map<std::string, uint64_t>;

Sizes sizes_of(const fs::path& root) {
  Sizes out;
  std::error_code ec;
  const size_t skip = root.native().size() + 1;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    auto type = it->symlink_status(ec).type();
    if (type == fs::file_type::directory) continue;
    uint64_t size = UINT64_MAX;
    if (type == fs::file_type::regular) {
      size = it->file_size(ec);
      if (ec) {
        // Gone while we looked: the tree is not settled.
        ec.clear();
        size = UINT64_MAX - 1;
      }
    }
    out.emplace(it->path().native().substr(skip), size);
  }
  return out;
}

std::optional<Digest> hash_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  util::blake3::Hasher h;
  // One buffer per hashing thread, not one per file.
  thread_local std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    h.update(std::span(buf).first(static_cast<size_t>(n)));
  }
  ::close(fd);
  return h.finalize();
}

// Hashes the files on several threads; a file that cannot be read gets none.
std::vector<std::optional<Digest>> hash_all(const fs::path& root,
                                            const std::vector<std::string>& paths) {
  std::vector<std::optional<Digest>> out(paths.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kHashThreads; ++t) {
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < paths.size();)
        out[i] = hash_file(root / paths[i]);
    });
  }
  for (auto& t : threads)
    t.join();
  return out;
}

Tree tree_of(const fs::path& root) {
  Sizes sizes = sizes_of(root);
  std::vector<std::string> paths;
  for (auto& [p, size] : sizes)
    if (size < UINT64_MAX - 1) paths.push_back(p);
  auto hashes = hash_all(root, paths);
  Tree out;
  for (size_t i = 0; i < paths.size(); ++i)
    if (hashes[i]) out.emplace(paths[i], Entry{sizes[paths[i]], *hashes[i]});
  return out;
}

// Whether `root` holds exactly the expected files: the paths and sizes
// first, then the contents of `to_hash` (every file when empty).
bool equals(const Tree& expected, const fs::path& root, const std::vector<std::string>& to_hash) {
  Sizes sizes = sizes_of(root);
  if (sizes.size() != expected.size()) return false;
  for (auto& [path, size] : sizes) {
    auto it = expected.find(path);
    if (it == expected.end() || it->second.size != size) return false;
  }
  std::vector<std::string> paths = to_hash;
  if (paths.empty())
    for (auto& [path, entry] : expected)
      paths.push_back(path);
  auto hashes = hash_all(root, paths);
  for (size_t i = 0; i < paths.size(); ++i)
    if (!hashes[i] || *hashes[i] != expected.at(paths[i]).hash) return false;
  return true;
}

// ---- the run ----

struct Engines {
  fs::path self, vault;
  std::string key_hex;

  bench::Child start(const fs::path& root, const fs::path& state, std::string_view device,
                     std::string_view name) {
    std::vector<std::string> argv;
    // Heap profiles of the engines, one file per engine and run, in that
    // folder; the peak memory printed then is the profiler's too.
    if (const char* dir = std::getenv("FERNHOLD_BENCH_HEAPTRACK"); dir && *dir)
      argv = {"/usr/bin/heaptrack", "-o", (fs::path(dir) / (std::string(name) + ".%p")).string()};
    for (std::string arg : {self.string(), std::string("--engine"), root.string(), state.string(),
                            vault.string(), std::string(device), std::string(name)})
      argv.push_back(std::move(arg));
    bench::Child c = bench::Child::spawn(argv);
    c.say(key_hex);
    return c;
  }
};

// Polls `done` until it holds; dies when a child ended or the phase took
// too long. Returns when it held.
Clock::time_point wait_until(const char* what, std::vector<bench::Child*> children,
                             const std::function<bool()>& done) {
  const auto give_up = Clock::now() + kPhaseLimit;
  for (;;) {
    auto at = Clock::now();
    if (done()) return at;
    for (bench::Child* c : children)
      if (!c->alive()) die(fmt::format("an engine ended while waiting for {}", what));
    if (Clock::now() > give_up) die(fmt::format("gave up waiting for {}", what));
    std::this_thread::sleep_for(kPollEvery);
  }
}

// A state database once its engine has made it.
class StateReader {
 public:
  explicit StateReader(fs::path path) : path_(std::move(path)) {}
  engine::State* get() {
    if (!state_) {
      std::error_code ec;
      if (!fs::exists(path_, ec)) return nullptr;
      auto s = engine::State::open_existing(path_);
      if (!s) return nullptr;
      state_.emplace(std::move(*s));
    }
    return &*state_;
  }

 private:
  fs::path path_;
  std::optional<engine::State> state_;
};

// The files of `tree` that the engine behind `reader` syncs.
Tree synced_by(StateReader& reader, const Tree& tree) {
  Tree out;
  auto live = reader.get()->live_under("");
  if (!live) die(live.error().to_string());
  for (auto& [path, stamp] : *live)
    if (auto it = tree.find(path); it != tree.end()) out.insert(*it);
  return out;
}

// Whether the engine has nothing left to do: its status, written after
// `since_ms`, shows no pending path, no queued upload and an empty inbox,
// and every live file is confirmed uploaded.
bool idle(StateReader& reader, int64_t since_ms, bool need_files) {
  engine::State* s = reader.get();
  if (!s) return false;
  auto status = s->status();
  if (!status) return false;
  auto value = [&](const char* key) {
    auto it = status->find(key);
    return it == status->end() ? std::string() : it->second;
  };
  const std::string heartbeat = value("heartbeat_ms");
  if (heartbeat.empty() || std::stoll(heartbeat) < since_ms) return false;
  if (value("pending") != "0" || value("upload_queue") != "0" || value("inbox") != "0")
    return false;
  auto backlog = s->backlog();
  if (!backlog || backlog->count != 0) return false;
  if (!need_files) return true;
  auto totals = s->totals();
  return totals && totals->count > 0;
}

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const char* passphrase() {
  const char* pass = std::getenv("FERNHOLD_BENCH_PASSPHRASE");
  return pass && *pass ? pass : "bench passphrase";
}

// Engine A again on its unchanged folder: seconds until it is idle, and its
// peak RSS in KiB.
std::pair<double, long> restart_a(Engines& engines, const fs::path& a, const fs::path& state_a) {
  StateReader reader_a(state_a);
  ::sync();
  const int64_t restart_ms = wall_ms();
  const auto t = Clock::now();
  bench::Child again = engines.start(a, state_a, "aaaaaaaaaaaaaaaa", "a");
  const auto idle_again =
      wait_until("A's restart", {&again}, [&] { return idle(reader_a, restart_ms, true); });
  const long rss = again.peak_kib();
  again.wait();
  return {seconds(idle_again - t), rss};
}

// The engines of the scratch folder a run with --keep left behind.
Engines kept_engines(const fs::path& tmp) {
  auto self = platform::executable_path();
  if (!self) die(self.error().to_string());
  Engines engines{*self, tmp / "vault", {}};
  auto backend = store::backend::open(engines.vault.string(), std::nullopt);
  if (!backend) die(backend.error().to_string());
  auto repo = store::Repo::open(std::move(*backend), passphrase());
  if (!repo) die(repo.error().to_string());
  engines.key_hex = util::to_hex((*repo)->master());
  return engines;
}

int again_main(int argc, char** argv) {
  if (argc < 3 || argc > 4) die("usage: sync_folders --again SCRATCH [RUNS]");
  const fs::path tmp = fs::absolute(argv[2]);
  const int runs = argc == 4 ? std::atoi(argv[3]) : 1;
  Engines engines = kept_engines(tmp);
  for (int i = 0; i < runs; ++i) {
    auto [secs, rss] = restart_a(engines, tmp / "a", tmp / "state-a" / "state.db");
    std::printf("A idle again %.2f s (peak RSS %.1f MiB)\n", secs,
                static_cast<double>(rss) / 1024.0);
    std::fflush(stdout);
  }
  return 0;
}

// Engine C on an empty folder joins the kept vault RUNS times: seconds
// until its folder equals A's.
int join_main(int argc, char** argv) {
  if (argc < 3 || argc > 4) die("usage: sync_folders --join SCRATCH [RUNS]");
  const fs::path tmp = fs::absolute(argv[2]);
  const int runs = argc == 4 ? std::atoi(argv[3]) : 1;
  Engines engines = kept_engines(tmp);
  StateReader reader_a(tmp / "state-a" / "state.db");
  Tree tree_a = tree_of(tmp / "a");
  Tree expected = synced_by(reader_a, tree_a);
  for (int i = 0; i < runs; ++i) {
    const fs::path c = tmp / "join", state_c = tmp / "state-join";
    fs::remove_all(c);
    fs::remove_all(state_c);
    fs::create_directories(c);
    ::sync();
    const auto t = Clock::now();
    bench::Child engine_c = engines.start(c, state_c / "state.db", "dddddddddddddddd", "d");
    const auto joined =
        wait_until("the join", {&engine_c}, [&] { return equals(expected, c, {}); });
    const auto [cpu_engine, cpu_all] = engine_c.cpu_seconds();
    engine_c.wait();
    std::printf("joins        %.2f s (CPU: engine thread %.2f s, all %.2f s)\n",
                seconds(joined - t), cpu_engine, cpu_all);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int bench_main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--engine") return engine_main(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "--again") return again_main(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "--join") return join_main(argc, argv);
  if (argc < 2 || argc > 3 || (argc == 3 && std::string_view(argv[2]) != "--keep"))
    die("usage: sync_folders SOURCE [--keep]");
  const bool keep = argc == 3;
  if (!fs::is_directory(argv[1])) die(std::string(argv[1]) + " is not a folder");
  // A link to the tree is followed: the copy holds the tree, not the link.
  const fs::path source = fs::canonical(argv[1]);
  auto self = platform::executable_path();
  if (!self) die(self.error().to_string());

  std::string pattern = (fs::temp_directory_path() / "sync-folders-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) die("no scratch folder");
  const fs::path tmp = pattern;
  struct Cleanup {
    fs::path dir;
    bool keep;
    ~Cleanup() {
      std::error_code ec;
      if (keep) {
        std::printf("kept         %s\n", dir.c_str());
      } else {
        fs::remove_all(dir, ec);
      }
    }
  } cleanup{tmp, keep};
  const fs::path a = tmp / "a", b = tmp / "b";

  // Everything before the first clock: the copy, its hashes, the vault.
  fs::copy(source, a, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::create_directories(b);
  Tree tree_a = tree_of(a);
  // Nothing would ever be uploaded, and the waits below would not end.
  size_t syncable = 0;
  devfilter::Classifier(a).walk(a, [&](const devfilter::Event& event) {
    if (std::holds_alternative<devfilter::Event::File>(event.value)) ++syncable;
  });
  if (syncable == 0) {
    die(fmt::format("no file under {} syncs: the ignore rules there (.gitignore) exclude them all",
                    source.string()));
  }
  uint64_t bytes = 0;
  for (auto& [p, e] : tree_a)
    bytes += e.size;

  Engines engines{*self, tmp / "vault", {}};
  store::Key key;
  util::random_bytes(key);
  engines.key_hex = util::to_hex(key);
  {
    fs::create_directories(engines.vault);
    auto backend = store::backend::open(engines.vault.string(), std::nullopt);
    if (!backend) die(backend.error().to_string());
    auto repo =
        store::Repo::init_with_key(std::move(*backend), store::MasterKey(key), passphrase());
    if (!repo) die(repo.error().to_string());
  }
  const fs::path state_a = tmp / "state-a" / "state.db", state_b = tmp / "state-b" / "state.db";
  StateReader reader_a(state_a);

  // The copy's own writes reach the disk before the clock starts: the
  // engines flush what they write, and would wait for them too.
  ::sync();

  // First full sync.
  const auto t0 = Clock::now();
  bench::Child engine_a = engines.start(a, state_a, "aaaaaaaaaaaaaaaa", "a");
  bench::Child engine_b = engines.start(b, state_b, "bbbbbbbbbbbbbbbb", "b");
  std::printf("files        %zu\n", tree_a.size());
  std::printf("bytes        %llu\n", static_cast<unsigned long long>(bytes));
  std::fflush(stdout);
  const auto uploaded =
      wait_until("A's upload", {&engine_a, &engine_b}, [&] { return idle(reader_a, 0, true); });
  std::printf("A uploaded   %.2f s\n", seconds(uploaded - t0));
  std::fflush(stdout);

  // What B must end up with: the files A syncs.
  Tree expected = synced_by(reader_a, tree_a);
  std::printf("synced files %zu\n", expected.size());
  const auto synced =
      wait_until("B's copy", {&engine_a, &engine_b}, [&] { return equals(expected, b, {}); });
  std::printf("B equals A   %.2f s\n", seconds(synced - t0));
  std::fflush(stdout);

  // 100 edits, spread over the tree.
  std::vector<std::string> paths;
  for (auto& [p, e] : expected)
    paths.push_back(p);
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> edited;
  for (size_t i = 0; i < kEdits && i < paths.size(); ++i)
    edited.push_back(paths[i * paths.size() / std::min(kEdits, paths.size())]);
  const auto t1 = Clock::now();
  for (const std::string& p : edited) {
    const std::string line = "/* edited */\n";
    int fd = ::open((a / p).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      die("editing " + p);
    ::close(fd);
  }
  for (const std::string& p : edited) {
    auto h = hash_file(a / p);
    if (!h) die("hashing " + p);
    expected[p] = Entry{fs::file_size(a / p), *h};
  }
  // When A has uploaded them, as far as its status shows: the rest is B's
  // poll and apply.
  const int64_t edited_ms = wall_ms();
  std::optional<Clock::time_point> edits_uploaded;
  const auto edits_there = wait_until("the edits", {&engine_a, &engine_b}, [&] {
    if (!edits_uploaded && idle(reader_a, edited_ms, true)) edits_uploaded = Clock::now();
    return equals(expected, b, edited);
  });
  if (edits_uploaded) {
    std::printf("100 edits    %.2f s (uploaded by A after %.2f s)\n", seconds(edits_there - t1),
                seconds(*edits_uploaded - t1));
  } else {
    std::printf("100 edits    %.2f s (A's status never showed them uploaded)\n",
                seconds(edits_there - t1));
  }
  std::fflush(stdout);
  if (!equals(expected, b, {})) die("B differs from A after the edits");

  const long rss_b = engine_b.peak_kib(), rss_a = engine_a.peak_kib();
  engine_b.wait();
  engine_a.wait();

  // A computer joining the vault that holds the tree: its first poll
  // receives everything.
  const fs::path c = tmp / "c";
  fs::create_directories(c);
  ::sync();
  const auto t2 = Clock::now();
  bench::Child engine_c = engines.start(c, tmp / "state-c" / "state.db", "cccccccccccccccc", "c");
  const auto joined = wait_until("C's copy", {&engine_c}, [&] { return equals(expected, c, {}); });
  const long rss_c = engine_c.peak_kib();
  const auto [cpu_engine, cpu_all] = engine_c.cpu_seconds();
  engine_c.wait();
  std::printf("C joins      %.2f s (CPU: engine thread %.2f s, all %.2f s; peak RSS %.1f MiB)\n",
              seconds(joined - t2), cpu_engine, cpu_all, static_cast<double>(rss_c) / 1024.0);
  std::fflush(stdout);

  auto [idle_again, rss_again] = restart_a(engines, a, state_a);

  std::printf("A peak RSS   %.1f MiB\n", static_cast<double>(rss_a) / 1024.0);
  std::printf("B peak RSS   %.1f MiB\n", static_cast<double>(rss_b) / 1024.0);
  std::printf("A idle again %.2f s (peak RSS %.1f MiB)\n", idle_again,
              static_cast<double>(rss_again) / 1024.0);
  return 0;
}

int main(int argc, char** argv) {
  try {
    return bench_main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sync_folders: %s\n", e.what());
    return 1;
  }
}
