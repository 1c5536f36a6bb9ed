// Upload bookkeeping: what the writer did, and what it must be given again.
// A files row counts as uploaded only once the writer reports the journal
// segment holding its version stored. The loop never waits for the upload
// thread: it commits only when the writer's queue has room, and takes the
// writer's reports without waiting.

#include <fmt/format.h>

#include "engine/engine.h"
#include "util/hex.h"

namespace fernhold::engine {

void Engine::pump_uploads() {
  if (!writer) return;
  // A commit into a full queue would wait for the upload thread, which
  // waits for the vault for as long as it cannot be reached.
  if (!writer->queue_full()) {
    if (auto r = writer->maybe_commit(commit_every); !r) {
      report(Activity::Error{"", fmt::format("upload: {}", r.error().to_string())});
    }
  }
  record_uploads(writer->events());
}

void Engine::record_uploads(std::vector<store::writer::Event> events) {
  if (events.empty()) return;
  // Without a transaction each write commits on its own.
  const bool batched = reported_ok(state.begin(), "upload");
  for (store::writer::Event& event : events) {
    if (auto* failed = std::get_if<store::writer::Failed>(&event)) {
      uploads_failing = true;
      report(Activity::UploadRetry{std::move(failed->message), failed->attempt});
    } else if (auto* rejected = std::get_if<store::writer::Rejected>(&event)) {
      for (const RepoHead& head : rejected->repos)
        head_settled(head, false);
      for (const FileVersion& file : rejected->files) {
        in_flight.erase(file.path);
        reported_ok(state.clear_uploaded(file.path), "upload", file.path);
        resend(file.path);
      }
      report(Activity::UploadRetry{
          fmt::format("{} changes relied on data cleanup removed; uploading them again",
                      rejected->files.size()),
          0});
    } else {
      auto& committed = std::get<store::writer::Committed>(event);
      own_index_changed = true;
      uploads_failing = false;
      // A pack stored alone, without a journal segment, confirms no file.
      if (!committed.journal) continue;
      for (const RepoHead& head : committed.repos)
        head_settled(head, true);
      for (const FileVersion& file : committed.files) {
        // A newer version handed over since stays in flight.
        if (auto it = in_flight.find(file.path); it != in_flight.end() && it->second == file.vv) {
          in_flight.erase(it);
        }
        std::optional<Hash> hash;
        if (!file.deleted) hash = util::parse_hash(file.hash);
        if (auto r = state.mark_uploaded(file.path, hash, file.vv); !r) {
          report(Activity::Error{file.path, r.error().message()});
        }
        if (auto r = state.version_seen(file, std::nullopt); !r) {
          report(Activity::Error{file.path, r.error().message()});
        }
      }
      report(Activity::Uploaded{committed.seq, committed.files.size(), committed.pack_bytes});
    }
  }
  if (batched) reported_ok(state.commit(), "upload");
}

void Engine::resend_unuploaded() {
  if (!writer) return;
  auto rows = state.not_uploaded();
  if (!rows) {
    report(Activity::Error{"", rows.error().message()});
    return;
  }
  for (const auto& [path, deleted] : *rows)
    resend(path);
}

void Engine::resend(std::string_view path) {
  auto row = state.get(path);
  if (!row || !*row) return;
  if (!(*row)->deleted) {
    // Neither uploaded nor in flight, so capture reads the file and hands
    // it over again.
    settler.found(path, project_of(path), now());
  } else if (writer) {
    writer->remove(path, (*row)->origin.vv, (*row)->origin.at_ms);
  }
}

void Engine::finish_uploads() {
  if (maintenance) {
    maintenance->stop();
    maintenance.reset();
  }
  if (!writer) return;
  store::Writer spent = std::move(*writer);
  writer.reset();
  auto events = spent.finish(finish_wait);
  if (!events) {
    // What was not confirmed is sent again at the next start; what was is
    // recorded, so that it is not sent twice.
    report(Activity::Error{"", fmt::format("upload: {}", events.error().to_string())});
    record_uploads(spent.events());
    return;
  }
  record_uploads(std::move(*events));
}

}  // namespace fernhold::engine
