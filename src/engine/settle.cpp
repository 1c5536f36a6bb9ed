/*
 * Keeps waiting paths until they may be captured, and holds back those of projects that change in
 * bulk. Each path has one entry in a hash map, while an ordered index of due times points at the
 * map's keys, so the two must change together. Changes and found paths come in, a poll takes due
 * entries out, and a path that was handed out can be given back with its attempt count. No clock
 * is read here: callers pass every instant.
 */
#include "engine/settle.h"

#include <algorithm>
#include <limits>

namespace fernhold::engine {

// The path must not be pending: emplace would keep the old entry, while the index could gain a
// second element for the same path.
void Settler::add(std::string_view path, Pending entry) {
  const Instant due = entry.due;
  auto it = pending_.emplace(std::string(path), std::move(entry)).first;
  by_due_.insert(ByDue{due, &it->first});
}

// The index element is looked up by the old due time, so it is erased before the entry takes the
// new one; the other way round it would not be found and would stay behind.
void Settler::set_due(PendingMap::iterator it, Instant due) {
  if (it->second.due == due) return;
  by_due_.erase(ByDue{it->second.due, &it->first});
  it->second.due = due;
  by_due_.insert(ByDue{due, &it->first});
}

bool Settler::changed(std::string_view path, std::string_view project, Instant now) {
  const Instant due = now + settings_.quiet;
  if (auto it = pending_.find(path); it != pending_.end()) {
    // The entry's first and seen instants stay, so the longest hold still counts from its creation
    // and a found path remains without a report time.
    set_due(it, due);
    it->second.attempts = 0;
    it->second.project = std::string(project);
  } else {
    add(path, Pending{std::string(project), due, now, now, 0});
  }

  auto p = projects_.find(project);
  if (p == projects_.end()) p = projects_.emplace(std::string(project), Project{}).first;
  Project& proj = p->second;
  // An instant older than the latest change does not move it back.
  proj.last = proj.last ? std::max(*proj.last, now) : now;
  prune_hits(proj, now);
  // One hit per path, however often it changed.
  if (auto h = proj.hits.find(path); h != proj.hits.end()) {
    h->second = now;
  } else {
    proj.hits.emplace(std::string(path), now);
  }
  // True comes once per hot spell. With the default of 20, the twentieth distinct path inside the
  // window turns the project hot, and later changes return false until a poll cools it.
  if (!proj.hot && proj.hits.size() >= settings_.hot_after) {
    proj.hot = true;
    return true;
  }
  return false;
}

void Settler::found(std::string_view path, std::string_view project, Instant at) {
  if (pending_.contains(path)) return;
  add(path, Pending{std::string(project), at, at, std::nullopt, 0});
}

util::Millis Settler::retry_delay(uint32_t attempts) const {
  // The cap keeps the shift within 64 bits. With the default base of 1 s, 0 attempts give 1 s, 5
  // give 32 s, and 6 would give 64 s but are cut to the 60 s maximum. A product that overflows
  // ends at the maximum too.
  const int64_t factor = int64_t{1} << std::min<uint32_t>(attempts, 16);
  util::Millis::rep product;
  const util::Millis delay = __builtin_mul_overflow(settings_.retry_base.count(), factor, &product)
                                 ? util::Millis::max()
                                 : util::Millis(product);
  return std::min(delay, settings_.retry_max);
}

void Settler::add_back(const Due& due, Instant due_at, Instant first, uint32_t attempts) {
  add(due.path, Pending{due.project, due_at, first, due.seen, attempts});
}

void Settler::retry(const Due& due, Instant now) {
  // The delay uses the count before this failure is added, so the first retry waits just the base.
  const util::Millis delay = retry_delay(due.attempts);
  if (pending_.contains(due.path)) return;
  add_back(due, now + delay, now, due.attempts + 1);
}

void Settler::hold(const Due& due, Instant until) {
  if (pending_.contains(due.path)) return;
  // The longest hold is counted from the release instant, not from now, and the attempt count
  // stays, since a hold is no failure.
  add_back(due, until, until, due.attempts);
}

void Settler::prune_hits(Project& p, Instant now) const {
  std::erase_if(p.hits,
                [&](const auto& hit) { return since(now, hit.second) >= settings_.hot_window; });
}

Poll Settler::poll(Instant now, size_t limit) {
  Poll out;
  for (auto it = projects_.begin(); it != projects_.end();) {
    Project& p = it->second;
    // Cooling comes before the selection below, so the files of a project that cools now can go
    // out in this same poll.
    if (p.hot && (!p.last || since(now, *p.last) >= settings_.cool_after)) {
      p.hot = false;
      out.cooled.push_back(it->first);
    }
    prune_hits(p, now);
    // A project missing from the map counts as not hot everywhere, so dropping an idle one changes
    // no answer and keeps the map small.
    if (!p.hot && p.hits.empty()) {
      it = projects_.erase(it);
    } else {
      ++it;
    }
  }

  // The earliest due go first, those due at one instant by path, so that a
  // pass looks only at due entries and the order is repeatable. Files held
  // by a hot project stay.
  std::vector<std::set<ByDue>::iterator> due;
  // The limit counts entries chosen, not entries looked at: files held by a hot project are passed
  // over and do not use it up.
  for (auto at = by_due_.begin(); at != by_due_.end() && at->due <= now && due.size() < limit;
       ++at) {
    const Pending& e = pending_.find(*at->path)->second;
    auto p = projects_.find(e.project);
    if (p == projects_.end() || !p->second.hot || since(now, e.first) >= settings_.max_hold) {
      due.push_back(at);
    }
  }
  out.due.reserve(due.size());
  for (auto at : due) {
    auto it = pending_.find(*at->path);
    Pending& e = it->second;
    out.due.push_back(Due{it->first, std::move(e.project), e.seen, e.attempts});
    // The index element goes before the map entry, because it points at the key that the second
    // erase destroys.
    by_due_.erase(at);
    pending_.erase(it);
  }
  std::sort(out.due.begin(), out.due.end(),
            [](const Due& a, const Due& b) { return a.path < b.path; });
  std::sort(out.cooled.begin(), out.cooled.end());
  return out;
}

Instant Settler::release_of(const Pending& e) const {
  auto p = projects_.find(e.project);
  if (p == projects_.end() || !p->second.hot || !p->second.last) return e.due;
  // With default settings, an entry created at 0 s whose project last changed at 10 s is released
  // at 15 s; with a last change at 58 s, the hold ends it at 60 s. A later due time still wins.
  const Instant release =
      std::min(e.first + settings_.max_hold, *p->second.last + settings_.cool_after);
  return std::max(e.due, release);
}

std::optional<Instant> Settler::next_wakeup() const {
  std::optional<Instant> out;
  auto consider = [&](Instant t) {
    if (!out || t < *out) out = t;
  };
  // No entry is released before it is due: past the first entry released
  // when due, and past the earliest release found, nothing comes earlier.
  for (const ByDue& at : by_due_) {
    if (out && at.due >= *out) break;
    const Instant release = release_of(pending_.find(*at.path)->second);
    consider(release);
    if (release == at.due) break;
  }
  // Cooling needs a poll of its own even when the project has no pending files, because only a
  // poll reports it.
  for (const auto& [name, p] : projects_) {
    if (p.hot && p.last) consider(*p.last + settings_.cool_after);
  }
  return out;
}

std::vector<std::string> Settler::hot_projects() const {
  std::vector<std::string> out;
  for (const auto& [name, p] : projects_)
    if (p.hot) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

bool Settler::is_hot(std::string_view project) const {
  auto p = projects_.find(project);
  return p != projects_.end() && p->second.hot;
}

}  // namespace fernhold::engine
