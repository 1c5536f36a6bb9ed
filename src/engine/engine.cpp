#include "engine/engine.h"

#include <fmt/format.h>

#include <string>
#include <system_error>
#include <unordered_set>

#include "engine/paths.h"
#include "engine/stage.h"

namespace fernhold::engine {
namespace {

constexpr std::string_view kWatcherStopped = "the watcher stopped; is the folder still there?";
constexpr std::string_view kInUse =
    "another Fernhold is syncing this folder: its state database is in use";

util::Error db_failure(const DbError& e) {
  return util::Error(e.message());
}

// Forgets what the state database knew of another vault: read positions,
// queued versions, first-seen times of condemned packs and every recorded
// file, which the first scan captures again. The version history stays, but
// the new vault's history must be read into it again. Runs when the folder
// is connected for the first time or to another vault.
util::Result<void> adopt_vault(State& state, const std::string& repo_id) {
  auto known = state.meta("repo_id");
  if (!known) return util::fail(db_failure(known.error()));
  if (*known == repo_id) return {};
  if (auto r = state.forget_vault(); !r) return util::fail(db_failure(r.error()));
  if (auto r = state.delete_meta("versions_ready"); !r) return util::fail(db_failure(r.error()));
  if (auto r = state.set_meta("repo_id", repo_id); !r) return util::fail(db_failure(r.error()));
  return {};
}

}  // namespace

std::chrono::nanoseconds loop_wait(Instant now, std::optional<Instant> wakeup) {
  if (!wakeup) return kMaxWait;
  if (*wakeup <= now) return std::chrono::nanoseconds::zero();
  return std::min<std::chrono::nanoseconds>(*wakeup - now, kMaxWait);
}

Engine::Engine(Config& config, State opened, OnActivity callback)
    : root(std::move(config.root)),
      state_path(std::move(config.state_path)),
      state(std::move(opened)),
      staging(state_path.parent_path() / "staging"),
      classifier(root),
      settler(config.settle),
      commit_every(config.commit_every),
      finish_wait(config.finish_wait),
      poll_every(config.poll_every),
      journal_part(config.journal_part),
      follow_wait(config.follow_wait),
      fetch_every(config.fetch_every),
      maintenance_block(config.maintenance_block),
      clock(std::move(config.clock)),
      sleeper(std::move(config.sleeper)),
      upload(std::move(config.upload)),
      on_activity(std::move(callback)),
      last_activity(clock->steady()),
      read_file(std::move(config.read_file)) {}

util::Result<Engine> Engine::open(Config config, OnActivity on_activity) {
  std::error_code ec;
  if (!std::filesystem::is_directory(config.root, ec)) {
    return util::fail(util::Error(fmt::format("{} is not a folder", config.root.string()),
                                  std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  // The database makes its folder, as its opening does.
  auto opened = State::open(config.state_path);
  if (!opened) return util::fail(db_failure(opened.error()));
  // Another engine on this state database would write the same device's
  // journal and clean its staging: a second start of the application in
  // another environment, say.
  std::filesystem::path lock_path = config.state_path;
  lock_path += ".lock";
  auto lock = platform::FileLock::try_acquire(lock_path);
  if (!lock) return util::fail(std::move(lock.error()));
  if (!*lock) return util::fail(util::Error(std::string(kInUse)));
  Stage::clean(config.state_path.parent_path() / "staging");
  if (config.upload) {
    if (auto r = adopt_vault(*opened, config.upload->repo->repo_id()); !r) {
      return util::fail(std::move(r.error()));
    }
  }
  auto queued = opened->inbox_len();
  if (!queued) return util::fail(db_failure(queued.error()));

  Engine engine(config, std::move(*opened), std::move(on_activity));
  engine.state_lock = std::move(*lock);
  engine.inbox_len = *queued;
  return engine;
}

std::filesystem::path Engine::abs(std::string_view rel_path) const {
  if (rel_path.empty()) return root;
  return root / rel_path;
}

std::optional<std::string> Engine::rel(const std::filesystem::path& path) const {
  return relative_text(root, path);
}

void Engine::pass(const platform::Watcher& watcher) {
  cover_unwatched(watcher);
  run_rescans();
  apply_inbox();
  capture_due();
  pump_uploads();
  poll_if_due();
  maintain();
  write_status(false);
}

void take_burst(Engine& engine, Change first, platform::ChangeReceiver& changes) {
  // A burst costs one pass, not one pass per change. A change is handled by
  // what the disk holds when it is looked at, so the burst is taken before
  // anything in it is looked at, and the same change again in it is looked
  // at once (a written file is reported for its data, its time and its
  // close); a change made while the burst was taken is looked at with it.
  std::vector<Change> burst;
  std::unordered_set<std::string> seen;
  auto take = [&](Change c) {
    std::string key = c.path.native();
    key += static_cast<char>('0' + static_cast<int>(c.kind));
    if (seen.insert(std::move(key)).second) burst.push_back(std::move(c));
  };
  take(std::move(first));
  for (size_t i = 0; i < kDrainMax; ++i) {
    auto more = changes.try_receive();
    if (!more) break;
    take(std::move(*more));
  }
  for (Change& c : burst)
    engine.on_change(std::move(c));
}

util::Result<void> run(Config config, std::shared_ptr<util::StopSignal> stop,
                       OnActivity on_activity) {
  platform::StartWatch start_watch = std::move(config.watch);
  auto opened = Engine::open(std::move(config), std::move(on_activity));
  if (!opened) return util::fail(std::move(opened.error()));
  Engine& engine = *opened;
  engine.stop_flag = stop;

  auto [sender, changes] = util::channel<Change>();
  if (!start_watch) return util::fail(util::Error("no file-system watcher to start"));
  auto watcher = start_watch(engine.root, std::move(sender));
  if (!watcher) return util::fail(std::move(watcher.error()));
  if (auto r = engine.start_remote(); !r) return util::fail(std::move(r.error()));

  // Catching up runs to its end even when a stop comes meanwhile.
  engine.scan(engine.root, false);
  engine.apply_inbox();
  engine.resend_unuploaded();

  auto stop_sequence = [&] {
    engine.finish_uploads();
    engine.write_status(true);
  };
  for (;;) {
    if (stop->stopped()) {
      stop_sequence();
      return {};
    }
    engine.pass(**watcher);

    auto first = changes.receive_for(loop_wait(engine.now(), engine.settler.next_wakeup()));
    if (first) {
      take_burst(engine, std::move(*first), changes);
    } else if (first.error() == util::Empty::closed) {
      stop_sequence();
      return util::fail(util::Error(std::string(kWatcherStopped)));
    }
  }
}

}  // namespace fernhold::engine
