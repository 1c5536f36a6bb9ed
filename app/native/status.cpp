/*
 * Builds the status records from each folder's settings entry, its runner and its state database,
 * and turns them into JSON. overview_of calls folder_status once per folder, then overall_state
 * reduces the results to one state by rank. folder_status reads the database's status table once
 * and takes the counters, busy lines and repositories from that copy; metadata, backlog and totals
 * are separate queries. activity and repos open the databases on their own. The only object kept
 * between calls is the constant one behind Host::system.
 */
#include "app/native/status.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <system_error>

#include "engine/config.h"
#include "engine/state/state.h"
#include "util/json.h"
#include "util/lines.h"
#include "util/utf8.h"

namespace fernhold::app::status {
namespace fs = std::filesystem;
namespace json = util::json;
using Table = std::map<std::string, std::string>;

namespace {

// Absent stays absent. A present value is made valid UTF-8, because nlohmann's serialiser by
// default throws on anything else.
std::optional<std::string> lossy(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  return util::lossy_utf8(*bytes);
}

// The path's last component as text; none for "/", "." or a path ending in
// "..". A trailing "/" or "." component does not count.
std::optional<std::string> last_component(const fs::path& path) {
  std::optional<fs::path> last;
  for (const fs::path& part : path) {
    // Iterating a path with a trailing "/" yields an empty last element, so "/srv/docs/" gives
    // "docs" only because empty parts are skipped.
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (!last || *last == ".." || *last == path.root_directory()) return std::nullopt;
  return util::lossy_utf8(last->native());
}

// A status value as an unsigned decimal number: none when the key is
// missing or the text is anything else (empty, signed, blanks, too large).
std::optional<uint64_t> number_of(const Table& table, const std::string& key) {
  auto it = table.find(key);
  if (it == table.end() || it->second.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : it->second) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so n * 10 + digit cannot wrap. The maximum is
    // 18446744073709551615: with n at 1844674407370955161 a digit of 5 still passes, as (max - 5)
    // / 10 equals n, while for a 6 the quotient is one smaller and the text is refused.
    if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Missing and malformed text both count as 0 here. Where that difference must show, as for the
// vault sizes, number_of is used directly.
uint64_t counter(const Table& table, const std::string& key) {
  return number_of(table, key).value_or(0);
}

// Compares b with the room left above a, so the sum is computed only when it fits.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// Stops at the first field that cannot be read. The error travels through read_repo to repos_in,
// which then gives no repositories at all.
json::Result<RepoDevice> read_device(const json::Value& v) {
  auto o = json::Object::of(v, "repository device");
  if (!o) return std::unexpected(o.error());
  RepoDevice d;
  auto device = o->str("device");
  if (!device) return std::unexpected(device.error());
  d.device = std::move(*device);
  auto branch = o->nullable_str("branch");
  if (!branch) return std::unexpected(branch.error());
  d.branch = std::move(*branch);
  auto head = o->str("head");
  if (!head) return std::unexpected(head.error());
  d.head = std::move(*head);
  auto state = o->str("state");
  if (!state) return std::unexpected(state.error());
  d.state = std::move(*state);
  auto note = o->str("note");
  if (!note) return std::unexpected(note.error());
  d.note = std::move(*note);
  return d;
}

json::Result<RepoStatus> read_repo(const json::Value& v) {
  auto o = json::Object::of(v, "repository");
  if (!o) return std::unexpected(o.error());
  RepoStatus r;
  auto repo = o->str("repo");
  if (!repo) return std::unexpected(repo.error());
  r.repo = std::move(*repo);
  // The pointers lead into r, so the loop below fills three of its fields in place.
  const std::pair<std::string_view, std::optional<std::string>*> nullable_texts[] = {
      {"branch", &r.branch}, {"head", &r.head}, {"busy", &r.busy}};
  for (auto [key, field] : nullable_texts) {
    auto text = o->nullable_str(key);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  auto devices = o->array_or_empty<RepoDevice>("devices", read_device);
  if (!devices) return std::unexpected(devices.error());
  r.devices = std::move(*devices);
  auto held = o->find("held");
  if (!held) return std::unexpected(held.error());
  // An empty inner value is no error: held then keeps its default of 0.
  if (*held) {
    auto n = json::as_u64(**held, "held");
    if (!n) return std::unexpected(n.error());
    r.held = *n;
  }
  auto why = o->array_or_empty<std::string>(
      "heldWhy", [](const json::Value& item) { return json::as_string(item, "heldWhy"); });
  if (!why) return std::unexpected(why.error());
  r.held_why = std::move(*why);
  return r;
}

// The repositories in a status table; empty when "repos" is missing or
// unreadable in any part.
std::vector<RepoStatus> repos_in(const Table& table) {
  auto it = table.find("repos");
  if (it == table.end()) return {};
  auto doc = json::parse(it->second);
  if (!doc || doc->type() != json::Value::Type::Array) return {};
  std::vector<RepoStatus> out;
  out.reserve(doc->size());
  for (const json::Value item : doc->items()) {
    auto repo = read_repo(item);
    // One bad entry discards those already read, so callers get the whole list or none, not a
    // shortened list that looks complete.
    if (!repo) return {};
    out.push_back(std::move(*repo));
  }
  return out;
}

// The order overall_state goes by. The lowest rank is 1, above the 0 that overall_state starts
// from, so the first folder replaces its initial value.
int rank(FolderState state) {
  switch (state) {
    case FolderState::error:
      return 4;
    case FolderState::syncing:
    case FolderState::starting:
      return 3;
    case FolderState::paused:
      return 2;
    case FolderState::synced:
      break;
  }
  return 1;
}

// Both branches are spelled out as JSON values because the conditional needs one common type.
nlohmann::ordered_json nullable(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json nullable(const std::optional<uint64_t>& n) {
  return n ? nlohmann::ordered_json(*n) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string_view text(FolderState state) {
  switch (state) {
    case FolderState::synced:
      return "synced";
    case FolderState::syncing:
      return "syncing";
    case FolderState::starting:
      return "starting";
    case FolderState::paused:
      return "paused";
    case FolderState::error:
      return "error";
  }
  // Reached only by a value outside the enumeration. Leaving out a default case lets compilers
  // warn when a new state is not handled.
  return "error";
}

fs::path Host::state_path(const fs::path& folder) const {
  return engine::default_state_path(folder, *env);
}

// Built on the first call, which the language makes thread-safe, and kept until the program ends,
// so the reference stays valid when used as a default argument.
const Host& Host::system() {
  static const Host host{util::SystemClock::shared(), platform::system_env()};
  return host;
}

// Gathers the counts first and decides the state last, because the idle test needs them. With an
// open database the order of precedence is paused, then a living runner with a fresh heartbeat,
// then starting, then error; a paused folder therefore hides a recorded failure. A database that
// exists but cannot be opened comes before all of these and gives "error" even for a paused
// folder.
FolderStatus folder_status(const fs::path& folder, bool paused, bool alive,
                           std::optional<std::string> failure, bool full, const Host& host) {
  FolderStatus s;
  s.path = util::lossy_utf8(folder.native());
  s.name = last_component(folder).value_or(s.path);

  const fs::path file = host.state_path(folder);
  std::error_code ec;
  // The overload with an error code does not throw. A path that cannot be examined, for want of
  // permission say, is handled like a missing database.
  if (const fs::file_status st = fs::status(file, ec); ec || !fs::exists(st)) {
    // The engine never ran here. A runner that failed before it made the
    // database (the folder is missing, say) still shows its failure.
    if (paused) {
      s.state = FolderState::paused;
    } else if (failure) {
      s.state = FolderState::error;
      s.error = util::lossy_utf8(*failure);
    } else {
      // alive is not consulted here, so a folder just added shows as starting even before its
      // runner is up.
      s.state = FolderState::starting;
    }
    return s;
  }

  auto state = engine::State::open_existing(file);
  // The counts keep their defaults on this return, so zeros beside this error do not mean that
  // nothing is waiting.
  if (!state) {
    s.state = FolderState::error;
    s.error = util::lossy_utf8(state.error().to_string());
    return s;
  }
  // A failed read gives an empty table. Its heartbeat then counts as 0, so the folder cannot come
  // out as synced by mistake.
  const Table table = state->status().value_or(Table{});
  // meta gives a result that holds an optional; value_or folds a failed read into "absent".
  s.device = lossy(state->meta("device_name").value_or(std::nullopt));
  if (auto location = state->meta("repo_location").value_or(std::nullopt)) {
    s.vault = display_location(util::lossy_utf8(*location));
  }
  s.pending = counter(table, "pending");
  s.incoming = counter(table, "inbox");
  if (auto hot = table.find("hot"); hot != table.end()) {
    for (std::string_view line : util::split_lines(hot->second)) {
      s.busy.push_back(util::lossy_utf8(line));
    }
  }
  // Without a vault the backlog stays at 0. The idle test below requires uploading_files to be 0,
  // so a folder with no vault could otherwise stay at "syncing".
  if (s.vault) {
    const engine::Totals backlog = state->backlog().value_or(engine::Totals{});
    s.uploading_files = backlog.count;
    s.uploading_bytes = backlog.bytes;
  }
  if (full) {
    const engine::Totals totals = state->totals().value_or(engine::Totals{});
    s.tracked_files = totals.count;
    s.tracked_bytes = totals.bytes;
    if (auto copies = state->conflict_copies()) s.conflicts = copies->size();
    // Kept as optionals so that an unknown size reaches the interface as null rather than as a
    // size of 0.
    s.vault_stored_bytes = number_of(table, "vault_stored_bytes");
    s.vault_live_bytes = number_of(table, "vault_live_bytes");
    const std::vector<RepoStatus> repos = repos_in(table);
    s.repos = repos.size();
    for (const RepoStatus& repo : repos) {
      s.held = saturating_add(s.held, repo.held);
      // Counts repositories, not devices: two held devices in one repository add 1.
      if (std::ranges::any_of(repo.devices,
                              [](const RepoDevice& d) { return d.state == "held"; })) {
        ++s.repos_attention;
      }
    }
  }

  // Missing or malformed text gives 0 and a number beyond the int64_t range turns negative; the
  // test for > 0 below refuses both.
  const auto heartbeat = static_cast<int64_t>(counter(table, "heartbeat_ms"));
  // A heartbeat 44999 ms old is still fresh, one 45000 ms old is not. alive is needed as well,
  // because a runner that has just ended leaves a recent heartbeat behind. While both hold, a
  // recorded failure is ignored.
  if (paused) {
    s.state = FolderState::paused;
  } else if (heartbeat > 0 && alive && host.clock->now_ms() - heartbeat < kStaleHeartbeatMs) {
    // Compared one by one: a sum could wrap around to 0.
    const bool idle = s.pending == 0 && s.incoming == 0 && counter(table, "upload_queue") == 0 &&
                      s.uploading_files == 0;
    s.state = idle ? FolderState::synced : FolderState::syncing;
  } else if (alive && !failure) {
    s.state = FolderState::starting;
  } else {
    // Either the runner is not alive, or it is alive without a fresh heartbeat and has a recorded
    // failure. The fixed text serves the first case when no failure was recorded.
    s.state = FolderState::error;
    s.error = failure ? util::lossy_utf8(*failure) : std::string(kEngineStopped);
  }
  return s;
}

FolderState overall_state(const std::vector<FolderStatus>& folders) {
  FolderState overall = FolderState::synced;
  int best = 0;
  for (const FolderStatus& folder : folders) {
    // With >= the later of two equal ranks wins: starting then syncing gives syncing, and the
    // reverse order gives starting, as both rank 3.
    if (int r = rank(folder.state); r >= best) {
      best = r;
      overall = folder.state;
    }
  }
  return overall;
}

// Folders are read one after another, each from its own database, so the overview is not a
// snapshot of a single moment.
Overview overview_of(const std::vector<FolderConfig>& folders, const Runners& runners, bool full,
                     const Host& host) {
  Overview overview;
  overview.folders.reserve(folders.size());
  for (const FolderConfig& folder : folders) {
    const bool alive = runners.is_running(folder.path);
    overview.folders.push_back(
        folder_status(folder.path, folder.paused, alive, runners.failure(folder.path), full, host));
  }
  overview.state = overall_state(overview.folders);
  return overview;
}

std::string display_location(std::string_view location) {
  constexpr std::string_view kS3 = "s3://";
  if (!location.starts_with(kS3)) return std::string(location);
  std::string_view rest = location.substr(kS3.size());
  const size_t question = rest.find('?');
  // Without a "?" question is npos, and substr then takes all of the rest.
  std::string_view bucket = rest.substr(0, question);
  while (bucket.ends_with('/'))
    bucket.remove_suffix(1);

  std::optional<std::string_view> endpoint;
  if (question != std::string_view::npos) {
    std::string_view query = rest.substr(question + 1);
    for (;;) {
      const size_t amp = query.find('&');
      std::string_view param = query.substr(0, amp);
      if (param.starts_with("endpoint=")) {
        endpoint = param.substr(std::string_view("endpoint=").size());
        break;
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  if (!endpoint) return std::string(bucket) + " on AWS S3";
  std::string_view host = *endpoint;
  while (host.starts_with("https://"))
    host.remove_prefix(8);
  while (host.starts_with("http://"))
    host.remove_prefix(7);
  while (host.ends_with('/'))
    host.remove_suffix(1);
  return std::string(bucket) + " on " + std::string(host);
}

// Asks every folder for up to limit rows, because the newest ones may all lie in one folder, and
// cuts only after sorting. With limit 2 and times 9, 8 in one folder and 7, 1 in another, four
// rows are merged and 9, 8 remain.
std::vector<FeedItem> activity(const std::vector<FolderConfig>& folders, uint64_t limit,
                               const Host& host) {
  std::vector<FeedItem> feed;
  if (limit == 0) return feed;
  for (const FolderConfig& folder : folders) {
    auto state = engine::State::open_existing(host.state_path(folder.path));
    if (!state) continue;
    auto rows = state->recent(limit);
    if (!rows) continue;
    const std::string label = last_component(folder.path).value_or("");
    for (engine::LogLine& row : *rows) {
      feed.push_back(FeedItem{label, row.at_ms, util::lossy_utf8(row.kind),
                              util::lossy_utf8(row.path), util::lossy_utf8(row.detail)});
    }
  }
  // The sort must be stable: rows of equal time otherwise lose the order of the folders and of the
  // rows within each.
  std::ranges::stable_sort(feed, std::ranges::greater{}, &FeedItem::at_ms);
  // The cast loses nothing, since limit is known here to be smaller than a size_t value.
  if (feed.size() > limit) feed.resize(static_cast<size_t>(limit));
  return feed;
}

std::vector<RepoStatus> repos(const fs::path& folder, const Host& host) {
  auto state = engine::State::open_existing(host.state_path(folder));
  if (!state) return {};
  return repos_of(*state);
}

// Takes an open database, so a caller that already has one need not open it a second time.
std::vector<RepoStatus> repos_of(engine::State& state) {
  auto table = state.status();
  if (!table) return {};
  return repos_in(*table);
}

// ordered_json keeps insertion order, so the order of these assignments is the key order the
// interface receives. Starting from an empty object drops whatever j held before.
void to_json(nlohmann::ordered_json& j, const FolderStatus& s) {
  j = nlohmann::ordered_json::object();
  j["path"] = s.path;
  j["name"] = s.name;
  j["device"] = nullable(s.device);
  j["vault"] = nullable(s.vault);
  j["state"] = text(s.state);
  j["error"] = nullable(s.error);
  j["pending"] = s.pending;
  j["uploadingFiles"] = s.uploading_files;
  j["uploadingBytes"] = s.uploading_bytes;
  j["incoming"] = s.incoming;
  j["trackedFiles"] = s.tracked_files;
  j["trackedBytes"] = s.tracked_bytes;
  j["busy"] = s.busy;
  j["conflicts"] = s.conflicts;
  j["vaultStoredBytes"] = nullable(s.vault_stored_bytes);
  j["vaultLiveBytes"] = nullable(s.vault_live_bytes);
  j["repos"] = s.repos;
  j["held"] = s.held;
  j["reposAttention"] = s.repos_attention;
}

// Assigning the vector makes the library call the FolderStatus overload for each element. It finds
// it by argument-dependent lookup, so these functions must stay in the namespace of their types.
void to_json(nlohmann::ordered_json& j, const Overview& overview) {
  j = nlohmann::ordered_json::object();
  j["folders"] = overview.folders;
  j["state"] = text(overview.state);
}

void to_json(nlohmann::ordered_json& j, const RepoDevice& d) {
  j = nlohmann::ordered_json::object();
  j["device"] = d.device;
  j["branch"] = nullable(d.branch);
  j["head"] = d.head;
  j["state"] = d.state;
  j["note"] = d.note;
}

void to_json(nlohmann::ordered_json& j, const RepoStatus& r) {
  j = nlohmann::ordered_json::object();
  j["repo"] = r.repo;
  j["branch"] = nullable(r.branch);
  j["head"] = nullable(r.head);
  j["busy"] = nullable(r.busy);
  j["devices"] = r.devices;
  j["held"] = r.held;
  j["heldWhy"] = r.held_why;
}

void to_json(nlohmann::ordered_json& j, const FeedItem& item) {
  j = nlohmann::ordered_json::object();
  j["folder"] = item.folder;
  j["atMs"] = item.at_ms;
  j["kind"] = item.kind;
  j["path"] = item.path;
  j["detail"] = item.detail;
}

}  // namespace fernhold::app::status
