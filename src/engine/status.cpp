#include <fmt/format.h>

#include <chrono>

#include "engine/engine.h"

namespace fernhold::engine {
namespace {

// At most one write attempt in this time...
constexpr std::chrono::seconds kStatusEvery{1};
// ...and an unchanged status is written again (a new heartbeat) after this
// many whole seconds.
constexpr int64_t kHeartbeatSeconds = 15;

}  // namespace

void Engine::report(Activity activity) {
  LogEntry entry = activity.log_entry();
  // The activity still reaches the callback when its row cannot be written.
  (void)state.log(entry.kind, entry.path, entry.detail);
  if (on_activity) on_activity(activity);
}

void Engine::report_failed(const DbError& error, std::string_view what, std::string_view path) {
  report(Activity::Error{std::string(path), fmt::format("{}: {}", what, error.message())});
}

StatusValues Engine::status_values() const {
  std::string hot;
  for (const std::string& name : settler.hot_projects()) {
    if (!hot.empty()) hot += '\n';
    hot += name;
  }
  return StatusValues{
      root.string(),
      std::to_string(settler.pending_count()),
      std::to_string(writer ? writer->pending_files() : 0),
      std::to_string(inbox_len),
      std::move(hot),
  };
}

void Engine::write_status(bool final) {
  const Instant at = now();
  if (!final && last_status_try && since(at, *last_status_try) < kStatusEvery) return;
  last_status_try = at;

  StatusValues values = status_values();
  std::string heartbeat = "0";
  if (!final) {
    if (last_status && last_status->values == values &&
        std::chrono::duration_cast<std::chrono::seconds>(since(at, last_status->at)).count() <
            kHeartbeatSeconds) {
      return;
    }
    heartbeat = std::to_string(now_ms());
  }

  // A busy database keeps the previous values until a later pass gets
  // through; nothing here is worth a report.
  (void)state.begin();
  (void)state.set_status("root", values.root);
  (void)state.set_status("pending", values.pending);
  (void)state.set_status("upload_queue", values.upload_queue);
  (void)state.set_status("inbox", values.inbox);
  (void)state.set_status("hot", values.hot);
  (void)state.set_status("heartbeat_ms", heartbeat);
  (void)state.commit();
  last_status = WrittenStatus{at, std::move(values)};
}

}  // namespace fernhold::engine
