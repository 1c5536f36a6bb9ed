// The vault link: connecting at start, the chunk map, the one-time backfill
// of the version history, and polling the other devices' journals.

#include <fmt/format.h>

#include <algorithm>

#include "engine/engine.h"
#include "store/catalog.h"
#include "util/json.h"

namespace fernhold::engine {
namespace {

using namespace std::chrono_literals;

// How much the poll interval stretches once the folder has been idle this
// long.
constexpr std::chrono::seconds kIdle{120};
constexpr std::chrono::seconds kLongIdle{1800};
constexpr int kIdleFactor = 3;
constexpr int kLongIdleFactor = 6;

constexpr std::string_view kJournal = "journal";
constexpr std::string_view kVersionsReady = "versions_ready";
constexpr std::string_view kDeviceNames = "device_names";
constexpr std::string_view kRecordingHistory = "recording the version history";
// Shown for a device whose record gives no name.
constexpr size_t kShortId = 8;

std::string names_json(const std::map<std::string, std::string, std::less<>>& names) {
  util::json::Writer w;
  w.begin_object();
  for (const auto& [id, name] : names)
    w.key(id).string(name);
  w.end_object();
  return w.take();
}

}  // namespace

util::Result<void> Engine::start_remote() {
  if (!upload) return {};
  Upload link = std::move(*upload);
  upload.reset();
  author = link.device_id;
  device_name = link.device_name;
  vault = link.repo;
  // A rename since the link was opened is already in the database.
  if (auto saved = state.meta("device_name"); saved && *saved && !(*saved)->empty()) {
    device_name = std::move(**saved);
  }

  if (auto r = vault->register_device(author, device_name); !r) {
    report(Activity::Error{"", fmt::format("registering this device: {}", r.error().to_string())});
  }
  auto started = store::Writer::start(vault, author, {}, {clock, sleeper});
  if (!started) return util::fail(util::Error(started.error().to_string()));
  // Chunks in committed packs are trusted only while condemned packs are
  // listed at least this often; housekeeping does the listing.
  started->require_recent_cleanup(maintenance_block.policy.orphan_grace / 2);
  writer.emplace(std::move(*started));

  read_index_afresh();
  backfill_history();
  poll_now();

  maintain::Job job;
  job.device_id = author;
  job.device_name = device_name;
  job.state_path = state_path;
  job.root = root;
  job.follow_wait = follow_wait;
  job.fetch_every = fetch_every;
  job.compact_after = maintenance_block.compact_after;
  job.cleanup_check_every = maintenance_block.cleanup_check_every;
  job.cleanup_every = maintenance_block.cleanup_every;
  job.compact_every = maintenance_block.compact_every;
  job.policy = maintenance_block.policy;
  job.repo = vault;
  job.clock = clock;
  job.sleeper = sleeper;
  maintenance.emplace(maintain::Maintenance::start(std::move(job)));
  return {};
}

void Engine::backfill_history() {
  if (auto ready = state.meta(kVersionsReady); ready && *ready) return;

  // A new folder has nothing the vault's history could complete.
  auto cursors = state.has_versions();
  if (!cursors || !*cursors) {
    auto totals = state.totals();
    if (!totals || totals->count == 0) {
      reported_ok(state.set_meta(kVersionsReady, "1"), kRecordingHistory);
      return;
    }
  }

  auto catalog = vault->catalog();
  if (!catalog) {
    report(Activity::Error{
        "", fmt::format("reading the version history: {}", catalog.error().to_string())});
    return;
  }
  auto all = catalog->all();
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.first->at_ms < b.first->at_ms; });

  if (!reported_ok(state.begin(), kRecordingHistory)) return;
  for (const auto& [version, replaced] : all) {
    std::optional<Superseded> superseded;
    if (replaced) superseded = Superseded{replaced->replaced_ms, replaced->by};
    if (auto r = state.version_seen(*version, superseded); !r) {
      // What was recorded stays; the next start records the rest.
      reported_ok(state.commit(), kRecordingHistory);
      report(Activity::Error{version->path, r.error().message()});
      return;
    }
  }
  // Unless the history is in, the next start records it again.
  if (!reported_ok(state.commit(), kRecordingHistory)) return;

  if (auto window = store::gc::undo_window(*vault, maintenance_block.policy.undo_override)) {
    reported_ok(state.prune_versions(store::gc::window_start(now_ms(), *window)),
                "pruning the version history");
  }
  reported_ok(state.set_meta(kVersionsReady, "1"), kRecordingHistory);
}

void Engine::poll_if_due() {
  if (!vault) return;
  if (!last_poll) return poll_now();
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(since(now(), last_activity));
  const int factor = idle >= kLongIdle ? kLongIdleFactor : idle >= kIdle ? kIdleFactor : 1;
  if (since(now(), *last_poll) >= poll_every * factor) poll_now();
}

void Engine::poll_now() {
  last_poll = now();
  if (!vault) return;
  auto failed = [&](std::string_view message) {
    report(Activity::Error{"", fmt::format("sync: {}", message)});
  };

  // A device's damaged journal or index stays damaged: it is reported, and
  // the devices after it are still read. Any other failure ends the poll.
  auto damaged = [&](const store::Error& e) {
    if (!e.is(store::Error::Kind::Corrupt)) return false;
    failed(e.to_string());
    return true;
  };

  auto ids = vault->device_ids();
  if (!ids) return failed(ids.error().to_string());
  for (const std::string& id : *ids) {
    if (id == author) {
      if (own_index_changed) {
        own_index_changed = false;
        if (auto r = sync_index_of(*vault, id); !r) return failed(r.error().to_string());
      }
      continue;
    }
    if (!device_names.contains(id)) refresh_device_names();

    auto cursor = state.cursor(kJournal, id);
    if (!cursor) return failed(cursor.error().message());
    // Pieces are taken as they are read, each in a transaction of its own,
    // so memory holds one segment, or one piece of a checkpoint, at a time.
    bool indexed = false;
    uint64_t count = 0;
    std::optional<store::Error> index_failed;
    std::optional<DbError> take_failed;
    auto read = vault->read_changes(
        id, static_cast<uint64_t>(std::max<int64_t>(*cursor, 0)),
        [&](store::JournalPart& part) {
          if (!indexed) {
            // The new versions' chunks must be found when they are applied.
            indexed = true;
            if (auto r = sync_index_of(*vault, id); !r) {
              index_failed = std::move(r.error());
              return false;
            }
            inbox_due = 0;
          }
          if (auto r = take_segment(id, part.segment, part.last); !r) {
            take_failed = std::move(r.error());
            return false;
          }
          count += part.segment.files.size();
          return true;
        },
        journal_part);
    if (count > 0) {
      last_activity = now();
      report(Activity::Received{name_of(id), count});
    }
    if (index_failed) {
      if (damaged(*index_failed)) continue;
      return failed(index_failed->to_string());
    }
    if (take_failed) return failed(take_failed->message());
    if (!read) {
      if (damaged(read.error())) continue;
      return failed(read.error().to_string());
    }
  }
}

DbResult<void> Engine::take_segment(std::string_view device, const store::JournalSegment& segment,
                                    bool last) {
  // The rows of a segment and the cursor past it land together, so a stop
  // between segments leaves a position to go on from. A piece of a
  // checkpoint that is not its last leaves the cursor: a stop inside it
  // takes the checkpoint again from its start.
  auto step = [&]() -> DbResult<void> {
    if (auto r = state.begin(); !r) return r;
    for (const FileVersion& version : segment.files) {
      if (auto r = state.version_seen(version, std::nullopt); !r) return r;
      if (auto r = state.inbox_add(device, version); !r) return r;
    }
    for (const store::Replaced& replaced : segment.replaced) {
      if (auto r =
              state.version_seen(replaced.version, Superseded{replaced.replaced_ms, replaced.by});
          !r) {
        return r;
      }
    }
    for (const RepoHead& head : segment.repos) {
      if (auto r = state.set_repo_there(device, head); !r) return r;
    }
    if (!last) return state.commit();
    if (auto r = state.set_cursor(kJournal, device, static_cast<int64_t>(segment.seq)); !r) {
      return r;
    }
    return state.commit();
  };
  auto r = step();
  // Every write of a segment can be repeated, so the next poll takes the
  // whole segment again; no write lock outlives the failure.
  if (!r) reported_ok(state.rollback(), "sync: undoing a partly taken journal segment");
  return r;
}

void Engine::refresh_device_names() {
  auto devices = vault->devices();
  if (!devices) return;
  device_names.clear();
  for (auto& [id, info] : *devices)
    device_names.insert_or_assign(std::move(id), std::move(info.name));
  reported_ok(state.set_meta(kDeviceNames, names_json(device_names)), "recording device names");
}

std::string Engine::name_of(std::string_view device) const {
  if (auto it = device_names.find(device); it != device_names.end()) return it->second;
  return std::string(device.substr(0, kShortId));
}

store::Result<void> Engine::sync_index_of(const store::Repo& repo, std::string_view device,
                                          bool tell_writer) {
  auto seen = chunk_map.index_seen.find(device);
  auto segments = repo.index_after(device, seen == chunk_map.index_seen.end() ? 0 : seen->second);
  if (!segments) return store::fail(std::move(segments.error()));
  for (const auto& [seq, segment] : *segments) {
    std::vector<ChunkId> set = chunk_map.add(segment);
    if (writer && tell_writer) writer->learn(segment.pack, set);
  }
  if (!segments->empty()) {
    chunk_map.index_seen.insert_or_assign(std::string(device), segments->back().first);
  }
  return {};
}

Engine::IndexRead Engine::read_new_index(bool tell_writer) {
  auto failed = [&](const store::Error& e) {
    report(Activity::Error{"", fmt::format("sync: {}", e.to_string())});
  };
  auto ids = vault->device_ids();
  if (!ids) {
    failed(ids.error());
    return IndexRead::Failed;
  }
  IndexRead read = IndexRead::Whole;
  for (const std::string& id : *ids) {
    auto r = sync_index_of(*vault, id, tell_writer);
    if (r) continue;
    failed(r.error());
    // A damaged index stays damaged, so the devices after it are still read.
    if (!r.error().is(store::Error::Kind::Corrupt)) return IndexRead::Failed;
    read = IndexRead::Damaged;
  }
  return read;
}

void Engine::read_index_afresh() {
  if (!vault) return;
  const Instant listed = now();
  last_cleanup_check = listed;
  auto condemned = vault->condemned();
  if (!condemned) {
    report(Activity::Error{"", fmt::format("checking cleanup: {}", condemned.error().to_string())});
    return;
  }
  chunk_map = ChunkMap();
  // The writer takes the whole map at the end. Without a damaged device's
  // chunks it only stores them again.
  if (read_new_index(false) == IndexRead::Failed) return;
  if (writer) writer->index_read(chunk_map.locations(), *condemned, listed);
}

}  // namespace fernhold::engine
