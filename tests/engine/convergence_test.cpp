// Three computers change their copies of one folder at random while their
// engines sync through one vault whose calls fail now and then. Once the
// changes stop and every engine is quiet, the three folders hold the same
// files, and every content any of them captured is still in a folder (as the
// file or a conflict copy) or can be restored from the vault's history. The
// same holds when engines end abruptly and start again between the changes,
// when users race the engines (a folder moved out of the synced folder just
// as a received file is written into it), and when two computers' engines
// are killed at any moment, in processes of their own.
//
// Each seed is one run; CI runs a few. FERNHOLD_CONVERGENCE_SEEDS asks for
// more: "N" (seeds 1 to N), "A-B", or a list "A,B,C".

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/computers_testing.h"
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
using testing::Computer;
using testing::engine_quiet;
using testing::files_of;
using testing::run_pass;
using testing::start_engine;
using testing::write_stamped;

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

// The seeds asked for, else `defaults`.
std::vector<uint64_t> seeds(std::vector<uint64_t> defaults) {
  std::vector<uint64_t> out;
  auto text = platform::system_env()->var("FERNHOLD_CONVERGENCE_SEEDS");
  if (!text || text->empty()) return defaults;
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

// The paths where two folders' files differ, one a line: "+" only in the
// first, "-" only in the second, "~" in both with other contents.
std::string differences(const std::map<std::string, std::string>& have,
                        const std::map<std::string, std::string>& want) {
  std::string out;
  for (auto& [path, content] : have) {
    auto it = want.find(path);
    if (it == want.end()) {
      out += fmt::format("+ {} ({} bytes)\n", path, content.size());
    } else if (it->second != content) {
      out += fmt::format("~ {} ({} bytes, not {})\n", path, content.size(), it->second.size());
    }
  }
  for (auto& [path, content] : want)
    if (!have.contains(path)) out += fmt::format("- {} ({} bytes)\n", path, content.size());
  return out;
}

std::string hash_hex(std::string_view content) {
  return util::to_hex(util::blake3::hash(util::as_bytes(content)));
}

// Hex hash -> a version with that content, of every live version the state
// databases recorded or the vault lists.
std::map<std::string, std::optional<store::FileVersion>> captured_by(
    const std::vector<fs::path>& states, const store::Catalog& catalog) {
  std::map<std::string, std::optional<store::FileVersion>> out;
  for (const fs::path& state : states) {
    testing::RawDb db(state);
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

// Fails unless every captured content is in one of the folders or can be
// read back from the vault.
void expect_nothing_lost(const std::vector<fs::path>& roots, const std::vector<fs::path>& states,
                         const store::Repo& repo, const std::string& trace) {
  std::set<std::string> in_folders;
  for (const fs::path& root : roots)
    for (auto& [path, content] : files_of(root))
      in_folders.insert(hash_hex(content));
  auto catalog = repo.catalog();
  ASSERT_TRUE(catalog) << catalog.error().to_string();
  for (auto& [hash, version] : captured_by(states, *catalog)) {
    if (in_folders.contains(hash)) continue;
    ASSERT_TRUE(version) << "content " << hash << " was captured but is neither in a folder nor "
                         << "in the vault\n"
                         << trace;
    store::Fetcher fetch(repo, *catalog, std::span(&*version, 1));
    auto content = fetch.read(*version);
    EXPECT_TRUE(content) << version->path << ": " << content.error().to_string() << "\n" << trace;
  }
}

// "title:" and the lines below it, indented, for a failure's message.
std::string listed(std::string_view title, const std::vector<std::string>& lines) {
  std::string out = fmt::format("{}:\n", title);
  for (const std::string& line : lines)
    out += "  " + line + "\n";
  return out;
}

// A line for each error, conflict and merge reported, but for the injected
// faults' own reports.
std::optional<std::string> notable(int computer, const Activity& a) {
  LogEntry e = a.log_entry();
  if (e.detail.find("injected fault") != std::string::npos) return std::nullopt;
  if (e.kind != "error" && e.kind != "conflict" && e.kind != "merged") return std::nullopt;
  return fmt::format("{} {} [{}] {}", computer, e.kind, e.path, e.detail);
}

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
      c.place(dir_.path(), i);
      open(c);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  // Starts the computer's engine, again and again while the vault's faults
  // keep it from starting, as its runner does.
  void open(Computer& c) {
    const int i = static_cast<int>(&c - computers_.data());
    for (int attempt = 0;; ++attempt) {
      auto failed = start_engine(
          c, clock_, sleeper_, std::make_unique<store::testing::RecordingBackend>(faults_, calls_),
          [this, i](const Activity& a) {
            if (auto line = notable(i, a)) log_.push_back(*line);
          });
      if (!failed) return;
      ASSERT_LT(attempt, 50) << *failed;
    }
  }

  // The computer's engine ends without finishing its uploads and starts
  // again: its queued uploads, and the writer's events it had not taken
  // in, are dropped.
  void restart(Computer& c) {
    c.watcher.reset();
    c.engine.reset();
    open(c);
  }

  // One pass of every engine, as its run loop makes it, then the clock
  // moves on.
  void tick(util::Millis by) {
    for (Computer& c : computers_)
      run_pass(c);
    clock_->advance(by);
  }

  bool quiet(Computer& c) { return engine_quiet(*c.engine); }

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

  void write(Computer& c, const std::string& rel, const std::string& content) {
    write_stamped(c.root / rel, content, mtime_ns_);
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

  // A new file, which must be in the folders at the end unless a user
  // changes it.
  void create(Computer& c, const std::string& rel) {
    const std::string content = text();
    write(c, rel, content);
    keep(rel, content);
  }
  void create(Computer& c) { create(c, new_path()); }
  void edit(Computer& c, const std::string& rel) {
    const std::string old = fernhold::testing::read_file(c.root / rel);
    let_go(rel, old);
    write(c, rel, edited(old));
  }

  // Files made by a user and not changed, moved or removed by one since,
  // path -> content: each content must be in the folders at the end, under
  // its path or another (a conflict copy's). An edit is not kept this way,
  // since it may merge with another computer's edit of the file.
  void keep(const std::string& rel, const std::string& content) {
    std::lock_guard lock(kept_mutex_);
    kept_[rel] = content;
  }
  // A user changed, moved or removed the file at `rel`, which held `content`
  // on that computer.
  void let_go(const std::string& rel, const std::string& content) {
    std::lock_guard lock(kept_mutex_);
    kept_.erase(rel);
    std::erase_if(kept_, [&](const auto& entry) { return entry.second == content; });
  }
  // The same for every file under the folder `dir` of a computer's folder.
  void let_go_under(const fs::path& root, std::string_view dir) {
    for (auto& [path, content] : files_of(root / dir))
      let_go(fmt::format("{}/{}", dir, path), content);
  }

  // One random step; what it did, for the failure message.
  std::string step() {
    Computer& c = computers_[pick(kComputers)];
    Computer& other = computers_[(&c - computers_.data() + 1 + pick(kComputers - 1)) % kComputers];
    // Users racing the engines take steps of their own; with restarts,
    // about one step in four is one.
    const size_t races = races_ ? 1 : 0;
    const size_t kind = pick(10 + races + (restarts_ ? 3 : 0));
    if (kind >= 10 + races) {
      restart(c);
      return fmt::format("restart {}", c.device);
    }
    if (kind == 10) return move_away_as_files_arrive(c, other);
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
      let_go(*rel, fernhold::testing::read_file(c.root / *rel));
      fs::remove(c.root / *rel);
      return fmt::format("delete {} on {}", *rel, c.device);
    }
    if (kind < 7) {
      let_go(*rel, fernhold::testing::read_file(c.root / *rel));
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
    let_go_under(c.root, dir);
    fs::remove_all(c.root / dir);
    std::vector<std::string> inside;
    for (auto& path : files_here(other))
      if (path.starts_with(fmt::format("{}/", dir))) inside.push_back(path);
    if (inside.empty() || chance(0.3)) {
      // Unknown to the computer that removed the folder: it stays.
      create(other, fmt::format("{}/n{}.txt", dir, ++names_));
    } else {
      edit(other, inside[pick(inside.size())]);
    }
    return fmt::format("delete {} on {} while {} changes in it", dir, c.device, other.device);
  }

  // A folder moved out of the synced folder on one computer just as a file
  // made on the other is written into it there.
  std::string move_away_as_files_arrive(Computer& c, Computer& other) {
    const std::string dir(kDirs[1 + pick(kDirs.size() - 1)]);
    const fs::path away = dir_ / fmt::format("away{}", ++names_);
    const std::string made = fmt::format("{}/n{}.txt", dir, ++names_);
    // The files in the folder then go with it; the one arriving is not
    // there yet, and stays.
    c.engine->before_publish = [this, root = c.root, dir, made, away,
                                armed = true](std::string_view path) mutable {
      if (!armed || path != made) return;
      armed = false;
      let_go_under(root, dir);
      std::error_code ec;
      fs::rename(root / dir, away, ec);
    };
    create(other, made);
    return fmt::format("move {} out of {} as a file from {} arrives in it", dir, c.device,
                       other.device);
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
  // Whether the steps include restarts of an engine, and users racing the
  // engines.
  bool restarts_ = false;
  bool races_ = false;
  std::vector<std::string> log_;
  std::map<std::string, std::string> kept_;
  // The move-away step's hook lets files go on a publishing thread.
  std::mutex kept_mutex_;

  void run_and_check();
};

void Convergence::run_and_check() {
  start();
  if (HasFatalFailure()) return;
  // Up to a fifth of the vault's calls fail.
  faults_->fail_share(std::uniform_real_distribution<double>(0, 0.2)(rng_), GetParam());

  std::vector<std::string> steps;
  for (int i = 0; i < kSteps; ++i) {
    steps.push_back(step());
    if (HasFatalFailure()) return;
    for (size_t t = pick(10); t > 0; --t)
      tick(kStepTick);
  }
  faults_->clear();
  int stable = 0;
  for (int t = 0; t < kConvergeTicks && stable < kStableTicks; ++t) {
    tick(kSettleTick);
    stable = converged() ? stable + 1 : 0;
  }
  auto trace = [&] { return listed("steps", steps) + listed("reported", log_); };

  // The vault is whole throughout: nothing may be reported as damaged, not
  // even for a moment.
  for (const std::string& line : log_)
    EXPECT_EQ(line.find("damaged"), std::string::npos) << line << "\n" << trace();

  auto first = files_of(computers_[0].root);
  for (int i = 0; i < kComputers; ++i) {
    EXPECT_TRUE(quiet(computers_[i])) << "computer " << i << "\n" << trace();
    EXPECT_EQ(files_of(computers_[i].root), first) << "computer " << i << "\n" << trace();
  }

  std::set<std::string> contents;
  for (auto& [path, content] : first)
    contents.insert(content);
  for (auto& [path, content] : kept_)
    EXPECT_TRUE(contents.contains(content)) << path << " was made and never changed, but is in no "
                                            << "folder\n"
                                            << trace();

  std::vector<fs::path> roots, states;
  for (Computer& c : computers_) {
    roots.push_back(c.root);
    states.push_back(c.state_path);
  }
  expect_nothing_lost(roots, states, *vault_.repo, trace());
}

TEST_P(Convergence, FoldersEndEqualAndNothingCapturedIsLost) {
  run_and_check();
}

TEST_P(Convergence, EnginesEndingWithoutFinishingAndStartingAgain) {
  restarts_ = true;
  run_and_check();
}

TEST_P(Convergence, UsersRacingTheEngines) {
  races_ = true;
  run_and_check();
}

// Besides the first three, seeds that once ended with the folders apart: 60,
// 175 and 322 meet one vector with two contents and taken copy names.
INSTANTIATE_TEST_SUITE_P(Seeds, Convergence, ::testing::ValuesIn(seeds({1, 2, 3, 60, 175, 322})));

// ---- engines killed at any moment ----

// Rounds in which both engines run in child processes until killed.
constexpr int kKillRounds = 10;
// Each computer changes files of its own folder only, so nothing conflicts.
constexpr std::array<std::string_view, 2> kAreas = {"a", "b"};

class Kills : public ::testing::TestWithParam<uint64_t> {
 protected:
  // How a child's engine ends: at a vault call, just before or just after
  // it is made, or after a time.
  struct Death {
    uint64_t at_call = 0;
    bool before_call = false;
    std::chrono::milliseconds after{0};
  };

  Kills() : rng_(GetParam()) {
    for (int i = 0; i < 2; ++i)
      computers_[i].place(dir_.path(), i);
  }

  ~Kills() override {
    for (Computer& c : computers_) {
      if (!c.engine) continue;
      c.engine->finish_uploads();
      c.watcher.reset();
      c.engine.reset();
    }
  }

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // Mostly short texts; now and then a few MiB that do not compress.
  std::string content() {
    if (pick(8) == 0) {
      std::string out(1 + pick(3 << 20), '\0');
      for (char& ch : out)
        ch = static_cast<char>(rng_());
      return out;
    }
    return fmt::format("{}\n{}", ++names_,
                       std::string(pick(20'000), static_cast<char>('a' + pick(26))));
  }

  void write(Computer& c, const std::string& rel, const std::string& data) {
    write_stamped(c.root / rel, data, mtime_ns_);
    expected_[rel] = data;
  }

  // One random change in computer i's folder, made while its engine is
  // down: in files of its own, unless the files are shared. What it did.
  std::string change(int i) {
    Computer& c = computers_[i];
    const std::string area(kAreas[i]);
    std::vector<std::string> mine;
    if (shared_) {
      for (auto& [path, data] : files_of(c.root))
        mine.push_back(path);
    } else {
      for (auto& [path, data] : expected_)
        if (path.starts_with(area + "/")) mine.push_back(path);
    }
    const size_t kind = mine.empty() ? 0 : pick(6);
    if (kind < 2) {
      std::string rel = fmt::format("{}/{}f{}", area, pick(2) ? "deep/" : "", ++names_);
      write(c, rel, content());
      return "create " + rel;
    }
    const std::string rel = mine[pick(mine.size())];
    if (kind < 4) {
      write(c, rel, content());
      return "rewrite " + rel;
    }
    if (kind < 5) {
      fs::remove(c.root / rel);
      expected_.erase(rel);
      return "delete " + rel;
    }
    std::string to = fmt::format("{}/moved{}", area, ++names_);
    fs::rename(c.root / rel, c.root / to);
    expected_[to] = expected_[rel];
    expected_.erase(rel);
    return fmt::format("rename {} to {}", rel, to);
  }

  // Runs computer i's engine in a child process, one pass per second of its
  // clock, until it is killed.
  pid_t spawn(int i, int64_t start_ms, const Death& death) {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent gone before the line above never sends that signal.
    if (::getppid() != parent) ::_exit(3);
    // The child never returns into the test.
    try {
      run_child(i, start_ms, death);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "computer %d: %s\n", i, e.what());
    }
    ::_exit(3);
  }

  // In the child: the engine kills its own process at the death's vault
  // call, if it has one; else the parent kills it in time.
  [[noreturn]] void run_child(int i, int64_t start_ms, const Death& death) {
    Computer& c = computers_[i];
    auto clock = std::make_shared<util::ManualClock>(start_ms);
    auto faults = std::make_shared<store::testing::FaultyBackend>(
        std::make_shared<store::Local>(vault_.dir.path()));
    if (death.at_call > 0) {
      auto die = [](const store::testing::Call&) { ::kill(::getpid(), SIGKILL); };
      store::testing::Match m{"", "*", death.at_call, 1};
      if (death.before_call) {
        faults->before(m, die);
      } else {
        faults->after(m, die);
      }
    }
    const int log = ::open((dir_ / "reported").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    auto failed = start_engine(c, clock, std::make_shared<testing::ClockSleeper>(clock),
                               std::make_unique<store::testing::RecordingBackend>(faults, calls_),
                               [i, log](const Activity& a) {
                                 if (auto line = notable(i, a)) {
                                   line->push_back('\n');
                                   (void)!::write(log, line->data(), line->size());
                                 }
                               });
    if (failed) {
      std::fprintf(stderr, "computer %d did not start: %s\n", i, failed->c_str());
      ::_exit(3);
    }
    for (;;) {
      run_pass(c);
      clock->advance(1s);
    }
  }

  // Both engines run in child processes, each until its death.
  void round(int64_t start_ms) {
    std::array<pid_t, 2> pids{};
    std::array<std::chrono::steady_clock::time_point, 2> deadline;
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 2; ++i) {
      Death death;
      if (pick(2) == 0) {
        death.at_call = 1 + pick(80);
        death.before_call = pick(2) == 0;
        // A child that never gets so far is killed after a while.
        death.after = 2s;
      } else {
        death.after = std::chrono::milliseconds(1 + pick(600));
      }
      deaths_.push_back(fmt::format(
          "{}: {}", i,
          death.at_call > 0
              ? fmt::format("{} call {}", death.before_call ? "before" : "after", death.at_call)
              : fmt::format("after {} ms", death.after.count())));
      pids[i] = spawn(i, start_ms, death);
      ASSERT_GT(pids[i], 0);
      deadline[i] = began + death.after;
    }
    // Both are watched at once, so that each dies at its own time.
    std::array<std::optional<int>, 2> status;
    while (!status[0] || !status[1]) {
      for (int i = 0; i < 2; ++i) {
        if (status[i]) continue;
        int st = 0;
        const pid_t done = ::waitpid(pids[i], &st, WNOHANG);
        if (done == pids[i]) {
          status[i] = st;
        } else if (done < 0) {
          ADD_FAILURE() << "waitpid: " << std::strerror(errno);
          status[i] = 0;
        } else if (std::chrono::steady_clock::now() >= deadline[i]) {
          ::kill(pids[i], SIGKILL);
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(WIFSIGNALED(*status[i]) && WTERMSIG(*status[i]) == SIGKILL)
          << "computer " << i << "'s engine ended by itself: " << *status[i];
    }
  }

  // What both folders must end with: the files made, or with shared files
  // whatever the first folder holds.
  std::map<std::string, std::string> wanted() {
    return shared_ ? files_of(computers_[0].root) : expected_;
  }

  // Whether both engines are quiet and no file was written since the last
  // look: every write here gives the file another inode or time. The
  // contents are compared once, at the end, since large files cost.
  bool settled() {
    bool quiet = true;
    std::vector<std::tuple<std::string, off_t, int64_t, ino_t>> stamps;
    for (Computer& c : computers_) {
      quiet = quiet && engine_quiet(*c.engine);
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(c.root, ec); !ec && it != fs::end(it);
           it.increment(ec)) {
        struct stat st;
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        stamps.emplace_back(it->path().string(), st.st_size,
                            int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                            st.st_ino);
      }
    }
    std::ranges::sort(stamps);
    const bool same = stamps == last_stamps_;
    last_stamps_ = std::move(stamps);
    return quiet && same;
  }

  fernhold::testing::TempDir dir_{fernhold::testing::memory_temp_parent()};
  store::testing::TestVault vault_{"pass", 0x11, fernhold::testing::memory_temp_parent()};
  std::shared_ptr<store::testing::Recording> calls_ = std::make_shared<store::testing::Recording>();
  std::array<Computer, 2> computers_;
  std::mt19937_64 rng_;
  int64_t mtime_ns_ = 1'700'000'000'000'000'000;
  int names_ = 0;
  // Whether the computers change each other's files too, so that their
  // edits conflict; else each changes only files of its own.
  bool shared_ = false;
  // Relative path -> content that both folders must end with, when the
  // computers change only files of their own.
  std::map<std::string, std::string> expected_;
  std::vector<std::string> deaths_;
  std::vector<std::tuple<std::string, off_t, int64_t, ino_t>> last_stamps_;

  void run_and_check();
};

void Kills::run_and_check() {
  std::vector<std::string> steps;
  for (int n = 0; n < 40; ++n)
    steps.push_back(change(static_cast<int>(pick(2))));
  if (HasFatalFailure()) return;
  const int64_t start_ms = 1'700'000'000'000;
  for (int r = 0; r < kKillRounds; ++r) {
    // A computer's clock goes on from one run to the next.
    round(start_ms + r * 3'600'000);
    if (HasFatalFailure()) return;
    for (size_t n = pick(6); n > 0; --n)
      steps.push_back(change(static_cast<int>(pick(2))));
    if (HasFatalFailure()) return;
  }

  // The last run, here, is not killed.
  auto clock = std::make_shared<util::ManualClock>(start_ms + kKillRounds * 3'600'000);
  std::vector<std::string> reported;
  for (int i = 0; i < 2; ++i) {
    auto failed = start_engine(computers_[i], clock, std::make_shared<testing::ClockSleeper>(clock),
                               vault_.backend(), [&reported, i](const Activity& a) {
                                 if (auto line = notable(i, a)) reported.push_back(*line);
                               });
    ASSERT_FALSE(failed) << *failed;
  }
  int stable = 0;
  for (int t = 0; t < kConvergeTicks && stable < kStableTicks; ++t) {
    for (Computer& c : computers_)
      run_pass(c);
    clock->advance(kSettleTick);
    stable = settled() ? stable + 1 : 0;
  }

  std::vector<std::string> reported_by_children;
  if (fs::exists(dir_ / "reported")) {
    const std::string text = fernhold::testing::read_file(dir_ / "reported");
    for (size_t at = 0; at < text.size();) {
      const size_t end = std::min(text.find('\n', at), text.size());
      reported_by_children.push_back(text.substr(at, end - at));
      at = end + 1;
    }
  }
  const std::string trace = listed("steps", steps) + listed("deaths", deaths_) +
                            listed("reported before", reported_by_children) +
                            listed("reported in the last run", reported);

  EXPECT_EQ(trace.find("damaged"), std::string::npos) << trace;
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(engine_quiet(*computers_[i].engine)) << "computer " << i << "\n" << trace;
    EXPECT_EQ(differences(files_of(computers_[i].root), wanted()), "") << "computer " << i << "\n"
                                                                       << trace;
  }
  expect_nothing_lost({computers_[0].root, computers_[1].root},
                      {computers_[0].state_path, computers_[1].state_path}, *vault_.repo, trace);
}

// Engines killed at vault calls and at random times, in the middle of
// uploading, polling and writing received files, start again and go on:
// both folders end with exactly the files made, without conflict copies or
// temporary files, and every content captured can still be read.
TEST_P(Kills, EnginesKilledAnywhereStartAgainAndLoseNothing) {
  run_and_check();
}

// The same with edits of one file on both computers: the folders end equal,
// and every content captured is in them or can be read.
TEST_P(Kills, ConflictingEditsOfKilledEnginesConverge) {
  shared_ = true;
  run_and_check();
}

INSTANTIATE_TEST_SUITE_P(Seeds, Kills, ::testing::ValuesIn(seeds({1, 2, 3})));

}  // namespace
}  // namespace fernhold::engine
