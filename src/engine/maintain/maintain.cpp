#include "engine/maintain/maintain.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "platform/thread.h"

namespace fernhold::engine::maintain {
namespace {

// A stored time that reads as a signed decimal number, and nothing else.
std::optional<int64_t> parse_ms(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

bool cleans_up(const std::vector<std::pair<std::string, store::DeviceInfo>>& devices,
               std::string_view device, int64_t now_ms) {
  const int64_t since = now_ms - Upkeep::kRecentMs;
  const std::string* cleaner = nullptr;
  for (const auto& [id, info] : devices) {
    if (std::max(info.registered_ms, info.seen_ms) < since) continue;
    if (!cleaner || id < *cleaner) cleaner = &id;
  }
  return cleaner && *cleaner == device;
}

Upkeep::Upkeep(Job job, State state, NoteSender sender)
    : job_(std::move(job)),
      state_(std::move(state)),
      sender_(std::move(sender)),
      follower_(job_.root, job_.follow_wait, job_.fetch_every, job_.clock, job_.git) {}

Millis Upkeep::sleep_length() const {
  return std::min({job_.compact_every, job_.cleanup_every, Millis(2'000), job_.follow_wait});
}

void Upkeep::error(std::string_view context, std::string_view message) {
  sender_.send(Note{Activity::Error{"", fmt::format("{}: {}", context, message)}});
}

void Upkeep::pass() {
  follower_.run(*job_.repo, state_, sender_);
  auto now = job_.clock->steady();
  if (!last_compaction_ || now - *last_compaction_ >= job_.compact_every) {
    // Counted from the start of the attempt, so a failure waits too.
    last_compaction_ = now;
    compact();
  }
  cleanup();
}

void Upkeep::compact() {
  auto folded = store::gc::compact(*job_.repo, job_.device_id, job_.compact_after,
                                   job_.policy.undo_override, job_.clock->now_ms());
  if (!folded) return error("compacting the journal", folded.error().to_string());
  if (*folded) sender_.send(Note{Activity::Compacted{(*folded)->entries, (*folded)->deleted}});
}

void Upkeep::cleanup() {
  const store::Repo& repo = *job_.repo;
  const int64_t interval = job_.cleanup_every.count();
  std::optional<int64_t> last;
  // Failures of this local bookkeeping do not stop the step; they are told.
  auto stored = state_.meta(kLastCleanupKey);
  told("reading the time of the last cleanup", stored);
  if (stored && *stored) last = parse_ms(**stored);
  if (!last) {
    // A folder's first cleanup comes a little after the thread first runs.
    last = job_.clock->now_ms() - interval + std::min(interval, kFirstCleanupDelay.count());
    told("saving the time of the last cleanup",
         state_.set_meta(kLastCleanupKey, std::to_string(*last)));
  }
  if (job_.clock->now_ms() - *last < interval) return;
  // Before the work: a failing cleanup waits a whole interval too.
  told("saving the time of the last cleanup",
       state_.set_meta(kLastCleanupKey, std::to_string(job_.clock->now_ms())));

  if (auto window = store::gc::undo_window(repo, job_.policy.undo_override); !window) {
    error("version history", window.error().to_string());
  } else {
    told("pruning the version history",
         state_.prune_versions(store::gc::window_start(job_.clock->now_ms(), *window)));
    told("saving the version history's length",
         state_.set_meta(kHistoryDaysKey, std::to_string(window->count() / 86'400'000)));
  }

  // The name as renamed meanwhile, so that a rename is not undone until the
  // engine starts again.
  if (auto saved = state_.meta("device_name"); saved && *saved && !(*saved)->empty()) {
    job_.device_name = std::move(**saved);
  }
  if (auto r = repo.register_device(job_.device_id, job_.device_name); !r) {
    error("registering this device", r.error().to_string());
  }
  auto devices = repo.devices();
  if (!devices) return error("cleanup", devices.error().to_string());
  if (!cleans_up(*devices, job_.device_id, job_.clock->now_ms())) return;

  auto first_seen = state_.gc_seen();
  told("reading when condemned packs were first seen", first_seen);
  store::gc::FirstSeen seen = first_seen.value_or(store::gc::FirstSeen{});
  auto collected =
      store::gc::collect(repo, job_.device_id, job_.policy, seen, job_.clock->now_ms());
  // The run changes the map also when it fails part way.
  told("saving when condemned packs were first seen", state_.set_gc_seen(seen));
  if (!collected) return error("cleanup", collected.error().to_string());

  const std::string_view sizes = "saving the vault's sizes";
  told(sizes, state_.set_status("vault_stored_bytes", std::to_string(collected->stored_bytes)));
  told(sizes, state_.set_status("vault_live_bytes", std::to_string(collected->live_bytes)));
  told(sizes, state_.set_status("vault_checked_ms", std::to_string(job_.clock->now_ms())));
  uint64_t repacked = 0;
  for (const auto& [id, sealed] : collected->rescued)
    repacked += sealed.size();
  if (collected->condemned + collected->revived + collected->deleted > 0 || repacked > 0) {
    sender_.send(Note{Activity::Cleanup{collected->deleted, collected->deleted_bytes,
                                        collected->condemned, collected->revived, repacked,
                                        collected->stored_bytes, collected->live_bytes}});
  }
  if (!collected->rescued.empty()) {
    sender_.send(Note{Note::Repack{std::move(collected->rescued)}});
  }
}

void run(Job job, NoteSender sender, std::shared_ptr<util::StopSignal> stop) {
  if (!job.repo) return;
  auto state = State::open(job.state_path);
  if (!state) return;
  auto clock = job.clock;
  auto sleeper = job.sleeper;
  Upkeep upkeep(std::move(job), std::move(*state), std::move(sender));
  while (!stop->stopped()) {
    upkeep.pass();
    // Passes keep their rhythm from the end of the previous one; a stop
    // ends the sleep at once.
    auto due = clock->steady() + upkeep.sleep_length();
    for (;;) {
      if (stop->stopped()) return;
      auto now = clock->steady();
      if (now >= due) break;
      if (sleeper->sleep(std::chrono::ceil<Millis>(due - now), *stop)) return;
    }
  }
}

Maintenance Maintenance::start(Job job) {
  auto [sender, receiver] = util::channel<Note>();
  Maintenance m(std::move(receiver), std::make_shared<util::StopSignal>());
  try {
    // std::function wants a copyable body: the job is shared, moved out once.
    auto work = std::make_shared<Job>(std::move(job));
    m.thread_ = platform::start_thread(
        "maintenance", [work, sender = std::move(sender), stop = m.stop_, ended = m.ended_] {
          // What escapes is reported by the thread's guard; the engine simply
          // hears no more, and a stop finds the thread ended.
          struct Ending {
            util::StopSignal& ended;
            ~Ending() { ended.stop(); }
          } ending{*ended};
          run(std::move(*work), sender, stop);
        });
  } catch (const std::system_error&) {
    m.thread_.reset();
  }
  return m;
}

void Maintenance::stop() {
  if (!stop_) return;
  stop_->stop();
  if (thread_) {
    // An ended thread is joined at once; a busy one is let go with what it
    // owns and shares.
    if (ended_->wait_for(kStopWait)) {
      thread_->join();
    } else {
      thread_->detach();
    }
    thread_.reset();
  }
  stop_.reset();
  notes_.close();
}

Maintenance::~Maintenance() {
  stop();
}

}  // namespace fernhold::engine::maintain
