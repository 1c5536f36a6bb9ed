// Three computers change their copies of one folder at random while their
// engines sync through one vault whose calls fail now and then. Once the
// changes stop and every engine is quiet, the three folders hold the same
// files, and every content any of them captured is still in a folder (as the
// file or a conflict copy) or can be restored from the vault's history.
//
// Each seed is one run; CI runs a few. FERNHOLD_CONVERGENCE_SEEDS asks for
// more: "N" (seeds 1 to N), "A-B", or a list "A,B,C".

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_testing.h"
#include "engine/vault_testing.h"
#include "platform/inotify.h"
#include "platform/user_env.h"
#include "store/restore.h"
#include "util/blake3.h"
#include "util/hex.h"

namespace fernhold::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kComputers = 3;
constexpr int kSteps = 30;
// Simulated time a tick moves the clock on while the changes are made, and
// afterwards: every engine runs one pass per tick.
constexpr auto kStepTick = 1s;
constexpr auto kSettleTick = 5s;
// How long the folders must stay the same, with every engine quiet, before
// they count as converged: longer than the slowest poll (60 s) and the
// longest settler back-off (60 s) together.
constexpr int kStableTicks = 30;
// Ticks the engines get to converge after the last change (an hour).
constexpr int kConvergeTicks = 720;
constexpr std::array<std::string_view, 4> kDirs = {"", "src", "src/deep", "docs"};

std::vector<uint64_t> seeds() {
  std::vector<uint64_t> out;
  auto text = platform::system_env()->var("FERNHOLD_CONVERGENCE_SEEDS");
  // Besides the first three, seeds that once ended with the folders apart:
  // 60, 175 and 322 meet one vector with two contents and taken copy names.
  if (!text || text->empty()) return {1, 2, 3, 60, 175, 322};
  auto number = [](std::string_view s) {
    uint64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
  };
  if (auto dash = text->find('-'); dash != std::string::npos) {
    for (uint64_t s = number(std::string_view(*text).substr(0, dash)),
                  e = number(std::string_view(*text).substr(dash + 1));
         s <= e; ++s)
      out.push_back(s);
  } else if (text->find(',') != std::string::npos) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      out.push_back(number(rest.substr(0, comma)));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  } else {
    for (uint64_t s = 1; s <= number(*text); ++s)
      out.push_back(s);
  }
  return out;
}

// Relative path -> content of every file under a folder.
std::map<std::string, std::string> files_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory()) continue;
    out[fs::relative(it->path(), root).generic_string()] =
        it->is_regular_file() ? fernhold::testing::read_file(it->path()) : "(not a file)";
  }
  return out;
}

std::string hash_hex(std::string_view content) {
  return util::to_hex(util::blake3::hash(util::as_bytes(content)));
}

struct Computer {
  std::string device;
  fs::path root;
  fs::path state_path;
  std::optional<Engine> engine;
  std::unique_ptr<platform::Watcher> watcher;
  std::optional<util::Receiver<Change>> changes;
};

class Convergence : public ::testing::TestWithParam<uint64_t> {
 protected:
  Convergence() : rng_(GetParam()) {}

  ~Convergence() override {
    faults_->clear();
    for (Computer& c : computers_) {
      if (!c.engine) continue;
      c.engine->finish_uploads();
      c.watcher.reset();
      c.engine.reset();
    }
  }

  void start() {
    for (int i = 0; i < kComputers; ++i) {
      Computer& c = computers_[i];
      c.device = std::string(16, static_cast<char>('a' + i));
      c.root = dir_ / fmt::format("folder{}", i);
      c.state_path = dir_ / fmt::format("state{}", i) / "state.db";
      fs::create_directories(c.root);
      Config config(c.root);
      config.state_path = c.state_path;
      config.clock = clock_;
      config.sleeper = sleeper_;
      auto repo = store::Repo::open_with_key(
          std::make_unique<store::testing::RecordingBackend>(faults_, calls_),
          store::MasterKey(store::testing::test_key(0x11)));
      ASSERT_TRUE(repo) << repo.error().to_string();
      config.upload = Upload{c.device, fmt::format("computer {}", i), *repo};
      auto opened = Engine::open(std::move(config), [this, i](const Activity& a) {
        LogEntry e = a.log_entry();
        // The injected faults' own reports are left out.
        if (e.detail.find("injected fault") != std::string::npos) return;
        if (e.kind == "error" || e.kind == "conflict" || e.kind == "merged")
          log_.push_back(fmt::format("{} {} [{}] {}", i, e.kind, e.path, e.detail));
      });
      ASSERT_TRUE(opened) << opened.error().to_string();
      c.engine.emplace(std::move(*opened));
      auto [sender, receiver] = util::channel<Change>();
      auto watcher = platform::start_watching(c.root, std::move(sender));
      ASSERT_TRUE(watcher) << watcher.error().to_string();
      c.watcher = std::move(*watcher);
      c.changes.emplace(std::move(receiver));
      ASSERT_TRUE(c.engine->start_remote());
      c.engine->scan(c.root, false);
      c.engine->apply_inbox();
      c.engine->resend_unuploaded();
    }
  }

  // One pass of every engine, as its run loop makes it, then the clock
  // moves on.
  void tick(util::Millis by) {
    for (Computer& c : computers_) {
      while (auto change = c.changes->try_receive())
        c.engine->on_change(std::move(*change));
      c.engine->pass(*c.watcher);
    }
    clock_->advance(by);
  }

  bool quiet(Computer& c) {
    Engine& e = *c.engine;
    StatusValues s = e.status_values();
    if (s.pending != "0" || s.upload_queue != "0" || s.inbox != "0") return false;
    if (!e.in_flight.empty()) return false;
    auto waiting = e.state.not_uploaded();
    return waiting && waiting->empty();
  }

  bool converged() {
    for (Computer& c : computers_)
      if (!quiet(c)) return false;
    auto first = files_of(computers_[0].root);
    for (int i = 1; i < kComputers; ++i)
      if (files_of(computers_[i].root) != first) return false;
    return true;
  }

  // ---- random changes ----

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  std::string text() {
    std::string out;
    for (size_t i = 0, n = 1 + pick(8); i < n; ++i)
      out += fmt::format("line {} {}\n", i, rng_() % 1000);
    return out;
  }
  // The file's text with one line changed, or a line added.
  std::string edited(const std::string& old) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < old.size();) {
      size_t end = old.find('\n', at);
      if (end == std::string::npos) end = old.size() - 1;
      lines.push_back(old.substr(at, end + 1 - at));
      at = end + 1;
    }
    std::string fresh = fmt::format("edit {}\n", rng_() % 100000);
    if (lines.empty() || chance(0.3)) {
      lines.insert(lines.begin() + static_cast<ptrdiff_t>(pick(lines.size() + 1)), fresh);
    } else {
      lines[pick(lines.size())] = fresh;
    }
    std::string out;
    for (auto& l : lines)
      out += l;
    return out;
  }

  // Writes a file with a modification time of its own: the steps come
  // faster than the file system's clock moves on.
  void write(Computer& c, const std::string& rel, const std::string& content) {
    fernhold::testing::write_file(c.root / rel, content);
    ++mtime_ns_;
    struct timespec times[2] = {{0, UTIME_OMIT},
                                {mtime_ns_ / 1'000'000'000, mtime_ns_ % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (c.root / rel).c_str(), times, 0), 0);
  }

  std::vector<std::string> files_here(Computer& c) {
    std::vector<std::string> out;
    for (auto& [path, content] : files_of(c.root))
      out.push_back(path);
    return out;
  }
  std::optional<std::string> any_file(Computer& c) {
    auto files = files_here(c);
    if (files.empty()) return std::nullopt;
    return files[pick(files.size())];
  }
  std::string new_path() {
    std::string_view dir = kDirs[pick(kDirs.size())];
    std::string name = fmt::format("f{}.txt", ++names_);
    return dir.empty() ? name : fmt::format("{}/{}", dir, name);
  }

  void create(Computer& c) { write(c, new_path(), text()); }
  void edit(Computer& c, const std::string& rel) {
    write(c, rel, edited(fernhold::testing::read_file(c.root / rel)));
  }

  // One random step; what it did, for the failure message.
  std::string step() {
    Computer& c = computers_[pick(kComputers)];
    Computer& other = computers_[(&c - computers_.data() + 1 + pick(kComputers - 1)) % kComputers];
    const size_t kind = pick(10);
    auto rel = any_file(c);
    if (kind < 3 || !rel) {
      create(c);
      return fmt::format("create on {}", c.device);
    }
    if (kind < 5) {
      edit(c, *rel);
      return fmt::format("edit {} on {}", *rel, c.device);
    }
    if (kind < 6) {
      fs::remove(c.root / *rel);
      return fmt::format("delete {} on {}", *rel, c.device);
    }
    if (kind < 7) {
      std::string to = new_path();
      fs::create_directories((c.root / to).parent_path());
      fs::rename(c.root / *rel, c.root / to);
      return fmt::format("rename {} to {} on {}", *rel, to, c.device);
    }
    if (kind < 9) {
      // The same file changed on two computers between polls.
      if (!fs::exists(other.root / *rel)) return "nothing";
      edit(c, *rel);
      edit(other, *rel);
      return fmt::format("edit {} on {} and {}", *rel, c.device, other.device);
    }
    // A folder deleted on one computer while another changes a file in it.
    std::string_view dir = kDirs[1 + pick(kDirs.size() - 1)];
    if (!fs::is_directory(c.root / dir) || !fs::is_directory(other.root / dir)) return "nothing";
    fs::remove_all(c.root / dir);
    std::vector<std::string> inside;
    for (auto& path : files_here(other))
      if (path.starts_with(fmt::format("{}/", dir))) inside.push_back(path);
    if (inside.empty() || chance(0.3)) {
      write(other, fmt::format("{}/n{}.txt", dir, ++names_), text());
    } else {
      edit(other, inside[pick(inside.size())]);
    }
    return fmt::format("delete {} on {} while {} changes in it", dir, c.device, other.device);
  }

  // ---- what was captured ----

  // Hex hash -> a version with that content, of every live version any
  // computer recorded or the vault lists.
  std::map<std::string, std::optional<store::FileVersion>> captured(const store::Catalog& catalog) {
    std::map<std::string, std::optional<store::FileVersion>> out;
    for (Computer& c : computers_) {
      testing::RawDb db(c.state_path);
      for (auto& row : db.rows("SELECT hash FROM versions WHERE deleted = 0"))
        out.emplace(row[0], std::nullopt);
      for (auto& row : db.rows("SELECT hex(hash) FROM files WHERE deleted = 0")) {
        std::string hex = row[0];
        std::transform(hex.begin(), hex.end(), hex.begin(), ::tolower);
        out.emplace(hex, std::nullopt);
      }
    }
    for (auto [version, replaced] : catalog.all())
      if (!version->deleted) out[version->hash] = *version;
    return out;
  }

  fernhold::testing::TempDir dir_{fernhold::testing::memory_temp_parent()};
  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>();
  std::shared_ptr<testing::ClockSleeper> sleeper_ = std::make_shared<testing::ClockSleeper>(clock_);
  store::testing::TestVault vault_{"pass", 0x11, fernhold::testing::memory_temp_parent()};
  std::shared_ptr<store::testing::FaultyBackend> faults_ =
      std::make_shared<store::testing::FaultyBackend>(vault_.local);
  std::shared_ptr<store::testing::Recording> calls_ = std::make_shared<store::testing::Recording>();
  std::array<Computer, kComputers> computers_;
  std::mt19937_64 rng_;
  int64_t mtime_ns_ = 1'700'000'000'000'000'000;
  int names_ = 0;
  std::vector<std::string> log_;
};

TEST_P(Convergence, FoldersEndEqualAndNothingCapturedIsLost) {
  start();
  if (HasFatalFailure()) return;
  // Up to a fifth of the vault's calls fail.
  faults_->fail_share(std::uniform_real_distribution<double>(0, 0.2)(rng_), GetParam());

  std::vector<std::string> steps;
  for (int i = 0; i < kSteps; ++i) {
    steps.push_back(step());
    for (size_t t = pick(10); t > 0; --t)
      tick(kStepTick);
  }
  faults_->clear();
  int stable = 0;
  for (int t = 0; t < kConvergeTicks && stable < kStableTicks; ++t) {
    tick(kSettleTick);
    stable = converged() ? stable + 1 : 0;
  }
  auto trace = [&] {
    std::string out = "steps:\n";
    for (auto& s : steps)
      out += "  " + s + "\n";
    out += "reported:\n";
    for (auto& l : log_)
      out += "  " + l + "\n";
    return out;
  };

  // The vault is whole throughout: nothing may be reported as damaged, not
  // even for a moment.
  for (const std::string& line : log_)
    EXPECT_EQ(line.find("damaged"), std::string::npos) << line << "\n" << trace();

  auto first = files_of(computers_[0].root);
  for (int i = 0; i < kComputers; ++i) {
    EXPECT_TRUE(quiet(computers_[i])) << "computer " << i << "\n" << trace();
    EXPECT_EQ(files_of(computers_[i].root), first) << "computer " << i << "\n" << trace();
  }

  std::set<std::string> in_folders;
  for (Computer& c : computers_)
    for (auto& [path, content] : files_of(c.root))
      in_folders.insert(hash_hex(content));
  auto catalog = vault_.repo->catalog();
  ASSERT_TRUE(catalog) << catalog.error().to_string();
  for (auto& [hash, version] : captured(*catalog)) {
    if (in_folders.contains(hash)) continue;
    ASSERT_TRUE(version) << "content " << hash << " was captured but is neither in a folder nor "
                         << "in the vault\n"
                         << trace();
    store::Fetcher fetch(*vault_.repo, *catalog, std::span(&*version, 1));
    auto content = fetch.read(*version);
    EXPECT_TRUE(content) << version->path << ": " << content.error().to_string() << "\n" << trace();
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, Convergence, ::testing::ValuesIn(seeds()));

}  // namespace
}  // namespace fernhold::engine
