/*
 * Queues versions received from other devices until they have been dealt with, and stores journal
 * positions and repository heads. inbox_add keeps the queue free of superseded versions, and
 * inbox_ready hands out those that are due without removing them. The caller then ends each one
 * with inbox_done or postpones it with inbox_retry or inbox_hold. Held entries carry a reason and
 * can be made due early by inbox_wake_under.
 */
#include "engine/state/sql.h"
#include "engine/state/state.h"

namespace fernhold::engine {

namespace {

// Rows read first and examined afterwards, so that the examination may write.
struct QueuedRow {
  int64_t id;
  std::string version;
  // Left at 0 by inbox_add, which does not need it.
  int64_t attempts;
};

DbResult<bool> exists(DbResult<sql::Statement> st) {
  auto found = first_of(std::move(st), [](const sql::Statement& row) { return row.int64(0) != 0; });
  if (!found) return failed(found.error());
  return found->value_or(false);
}

// Whether two versions hold different contents: one live and one deleted,
// or two live ones with other hashes.
bool other_content(const FileVersion& a, const FileVersion& b) {
  // Two deletions count as equal, and so do two live versions when either one's hash is empty, as
  // there is nothing to compare.
  if (a.deleted != b.deleted) return true;
  return !a.deleted && !a.hash.empty() && !b.hash.empty() && a.hash != b.hash;
}

}  // namespace

DbResult<void> State::inbox_add(std::string_view device, const FileVersion& version) {
  auto queued =
      all_of(db_->query(state_sql::kInboxForPath, version.path), [](const sql::Statement& row) {
        return QueuedRow{row.int64(0), row.text(1), 0};
      });
  if (!queued) return failed(queued.error());
  for (const QueuedRow& row : *queued) {
    auto other = FileVersion::from_json(row.version);
    // A path differing only in letter case is another file's queue entry.
    if (!other || other->path != version.path) continue;
    // The order is that of the new version relative to the queued one. With {a:1} queued, {a:2} is
    // ahead and replaces it; with {a:2} queued, {a:1} is dropped; {a:1} and {b:1} are concurrent
    // and both stay. A break leaves only the switch, so the remaining entries are still compared.
    switch (store::vv::compare(version.vv, other->vv)) {
      case store::vv::Order::ahead:
        if (auto r = db_->run("DELETE FROM inbox WHERE id = ?1", row.id); !r) return r;
        break;
      case store::vv::Order::concurrent:
        break;
      case store::vv::Order::equal:
        // One vector with two contents: two devices resolved the same
        // versions each in its own way. Both stay, to be decided as
        // concurrent versions are.
        if (other_content(version, *other)) break;
        // The same version delivered twice is queued once.
        return {};
      default:
        // Older than what is queued already.
        return {};
    }
  }
  return db_->run("INSERT INTO inbox (device, path, version) VALUES (?1, ?2, ?3)", device,
                  version.path, version.to_json());
}

// Takes due entries, held or not, lowest id first. They stay in the table, so a second call
// returns them again unless they were finished or postponed in between. Unreadable entries use up
// part of the limit, so a result shorter than the limit does not prove that nothing else is due.
DbResult<std::vector<Incoming>> State::inbox_ready(int64_t now, uint64_t limit) {
  auto rows = all_of(db_->query("SELECT id, version, attempts FROM inbox "
                                "WHERE not_before_ms <= ?1 ORDER BY id LIMIT ?2",
                                now, as_limit(limit)),
                     [](const sql::Statement& row) {
                       return QueuedRow{row.int64(0), row.text(1), row.int64(2)};
                     });
  if (!rows) return failed(rows.error());
  std::vector<Incoming> out;
  for (QueuedRow& row : *rows) {
    auto version = FileVersion::from_json(row.version);
    if (!version) {
      // An unreadable version would block the queue forever.
      if (auto r = inbox_done(row.id); !r) return failed(r.error());
      continue;
    }
    out.push_back({std::move(*version), row.id, static_cast<uint32_t>(row.attempts)});
  }
  return out;
}

// Counts an attempt and leaves any hold reason in place, whereas inbox_hold sets the reason
// without counting an attempt.
DbResult<void> State::inbox_retry(int64_t id, int64_t not_before_ms) {
  return db_->run("UPDATE inbox SET not_before_ms = ?2, attempts = attempts + 1 WHERE id = ?1", id,
                  not_before_ms);
}

DbResult<void> State::inbox_hold(int64_t id, int64_t not_before_ms, std::string_view reason) {
  return db_->run("UPDATE inbox SET not_before_ms = ?2, held = ?3 WHERE id = ?1", id, not_before_ms,
                  reason);
}

DbResult<void> State::inbox_done(int64_t id) {
  return db_->run("DELETE FROM inbox WHERE id = ?1", id);
}

DbResult<std::optional<int64_t>> State::inbox_next_due() {
  auto due = first_of(db_->query("SELECT MIN(not_before_ms) FROM inbox"),
                      [](const sql::Statement& row) { return row.optional_int64(0); });
  if (!due) return failed(due.error());
  // MIN over an empty table still returns one row, holding NULL, so the result is an optional
  // inside an optional. Both empty levels mean that nothing is queued.
  return due->value_or(std::nullopt);
}

DbResult<void> State::inbox_wake_under(std::string_view folder) {
  // The empty folder stands for the whole tree. Only the due time is changed: the reason stays, so
  // inbox_has goes on ignoring the entry.
  if (folder.empty()) {
    return db_->run("UPDATE inbox SET not_before_ms = 0 WHERE held IS NOT NULL");
  }
  return db_->run(
      "UPDATE inbox SET not_before_ms = 0 WHERE held IS NOT NULL AND " FERNHOLD_UNDER_FOLDER,
      folder);
}

// Counts held entries as well, unlike inbox_has, which looks only at those without a hold reason.
DbResult<bool> State::inbox_any(std::string_view path) {
  return exists(db_->query("SELECT EXISTS (SELECT 1 FROM inbox WHERE path = ?1)", path));
}

DbResult<bool> State::inbox_has(std::string_view path) {
  return exists(
      db_->query("SELECT EXISTS (SELECT 1 FROM inbox WHERE path = ?1 AND held IS NULL)", path));
}

// Counts every entry, including held ones and those not yet due.
DbResult<uint64_t> State::inbox_len() {
  auto n = first_of(db_->query("SELECT COUNT(*) FROM inbox"),
                    [](const sql::Statement& row) { return static_cast<uint64_t>(row.int64(0)); });
  if (!n) return failed(n.error());
  return n->value_or(0);
}

DbResult<std::vector<std::pair<std::string, std::string>>> State::inbox_held() {
  return all_of(db_->query("SELECT path, held FROM inbox WHERE held IS NOT NULL"),
                [](const sql::Statement& row) { return std::pair(row.text(0), row.text(1)); });
}

DbResult<int64_t> State::cursor(std::string_view kind, std::string_view device) {
  auto seq =
      first_of(db_->query("SELECT seq FROM cursors WHERE kind = ?1 AND device = ?2", kind, device),
               [](const sql::Statement& row) { return row.int64(0); });
  if (!seq) return failed(seq.error());
  // A pair never stored reads as 0, the same as a cursor that has not advanced; has_versions
  // likewise looks for a seq above 0.
  return seq->value_or(0);
}

// Overwrites without comparing, so a smaller seq moves the cursor back.
DbResult<void> State::set_cursor(std::string_view kind, std::string_view device, int64_t seq) {
  return db_->run(
      "INSERT INTO cursors (kind, device, seq) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (kind, device) DO UPDATE SET seq = excluded.seq",
      kind, device, seq);
}

DbResult<bool> State::has_versions() {
  return exists(
      db_->query("SELECT EXISTS (SELECT 1 FROM cursors WHERE kind = 'journal' AND seq > 0)"));
}

DbResult<std::map<std::string, LocalHead>> State::repos_here() {
  auto rows = all_of(db_->query("SELECT repo, branch, head FROM repos_here"),
                     [](const sql::Statement& row) {
                       return std::pair(row.text(0), LocalHead{row.optional_text(1), row.text(2)});
                     });
  if (!rows) return failed(rows.error());
  return std::map<std::string, LocalHead>(rows->begin(), rows->end());
}

// A missing branch is stored as NULL and replaces an earlier name, so the row does not keep a
// stale branch.
DbResult<void> State::set_repo_here(std::string_view repo, const std::optional<std::string>& branch,
                                    std::string_view head) {
  return db_->run(
      "INSERT INTO repos_here (repo, branch, head) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (repo) DO UPDATE SET branch = excluded.branch, head = excluded.head",
      repo, branch, head);
}

DbResult<void> State::forget_repo_here(std::string_view repo) {
  return db_->run("DELETE FROM repos_here WHERE repo = ?1", repo);
}

// Gives one pair for each row, so a device with several repositories appears several times.
DbResult<std::vector<std::pair<std::string, RepoHead>>> State::repos_there() {
  return all_of(db_->query("SELECT device, repo, branch, head, at_ms FROM repos_there"),
                [](const sql::Statement& row) {
                  return std::pair(row.text(0), RepoHead{row.text(1), row.optional_text(2),
                                                         row.text(3), row.int64(4)});
                });
}

// With 100 stored, an announcement at 99 is ignored and another at 100 overwrites, so the later
// arrival wins a tie. The call succeeds either way and does not tell whether anything was written.
DbResult<void> State::set_repo_there(std::string_view device, const RepoHead& head) {
  // An announcement older than the stored one changes nothing.
  return db_->run(
      "INSERT INTO repos_there (device, repo, branch, head, at_ms) VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT (device, repo) DO UPDATE SET branch = excluded.branch, head = excluded.head, "
      "at_ms = excluded.at_ms WHERE excluded.at_ms >= repos_there.at_ms",
      device, head.repo, head.branch, head.head, head.at_ms);
}

}  // namespace fernhold::engine
