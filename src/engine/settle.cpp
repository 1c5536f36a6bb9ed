#include "engine/settle.h"

#include <algorithm>
#include <limits>

namespace fernhold::engine {

bool Settler::changed(std::string_view path, std::string_view project, Instant now) {
  const Instant due = now + settings_.quiet;
  if (auto it = pending_.find(path); it != pending_.end()) {
    it->second.due = due;
    it->second.attempts = 0;
    it->second.project = std::string(project);
  } else {
    pending_.emplace(std::string(path), Pending{std::string(project), due, now, now, 0});
  }

  auto p = projects_.find(project);
  if (p == projects_.end()) p = projects_.emplace(std::string(project), Project{}).first;
  Project& proj = p->second;
  proj.last = proj.last ? std::max(*proj.last, now) : now;
  prune_hits(proj, now);
  // One hit per path, however often it changed.
  if (auto h = proj.hits.find(path); h != proj.hits.end()) {
    h->second = now;
  } else {
    proj.hits.emplace(std::string(path), now);
  }
  if (!proj.hot && proj.hits.size() >= settings_.hot_after) {
    proj.hot = true;
    return true;
  }
  return false;
}

void Settler::found(std::string_view path, std::string_view project, Instant at) {
  if (pending_.contains(path)) return;
  pending_.emplace(std::string(path), Pending{std::string(project), at, at, std::nullopt, 0});
}

util::Millis Settler::retry_delay(uint32_t attempts) const {
  const int64_t factor = int64_t{1} << std::min<uint32_t>(attempts, 16);
  util::Millis::rep product;
  const util::Millis delay = __builtin_mul_overflow(settings_.retry_base.count(), factor, &product)
                                 ? util::Millis::max()
                                 : util::Millis(product);
  return std::min(delay, settings_.retry_max);
}

void Settler::add_back(const Due& due, Instant due_at, Instant first, uint32_t attempts) {
  pending_.emplace(due.path, Pending{due.project, due_at, first, due.seen, attempts});
}

void Settler::retry(const Due& due, Instant now) {
  const util::Millis delay = retry_delay(due.attempts);
  if (pending_.contains(due.path)) return;
  add_back(due, now + delay, now, due.attempts + 1);
}

void Settler::hold(const Due& due, Instant until) {
  if (pending_.contains(due.path)) return;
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
    if (p.hot && (!p.last || since(now, *p.last) >= settings_.cool_after)) {
      p.hot = false;
      out.cooled.push_back(it->first);
    }
    prune_hits(p, now);
    if (!p.hot && p.hits.empty()) {
      it = projects_.erase(it);
    } else {
      ++it;
    }
  }

  std::vector<decltype(pending_)::iterator> due;
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    const Pending& e = it->second;
    if (now < e.due) continue;
    auto p = projects_.find(e.project);
    if (p == projects_.end() || !p->second.hot || since(now, e.first) >= settings_.max_hold) {
      due.push_back(it);
    }
  }
  // Which of more than `limit` due paths go first is free; the smallest
  // paths make it repeatable.
  auto by_path = [](const auto& a, const auto& b) { return a->first < b->first; };
  if (due.size() > limit) {
    std::nth_element(due.begin(), due.begin() + static_cast<std::ptrdiff_t>(limit), due.end(),
                     by_path);
    due.resize(limit);
  }
  std::sort(due.begin(), due.end(), by_path);
  out.due.reserve(due.size());
  for (auto it : due) {
    Pending& e = it->second;
    out.due.push_back(Due{it->first, std::move(e.project), e.seen, e.attempts});
    pending_.erase(it);
  }
  std::sort(out.cooled.begin(), out.cooled.end());
  return out;
}

std::optional<Instant> Settler::next_wakeup() const {
  std::optional<Instant> out;
  auto consider = [&](Instant t) {
    if (!out || t < *out) out = t;
  };
  for (const auto& [path, e] : pending_) {
    auto p = projects_.find(e.project);
    if (p != projects_.end() && p->second.hot && p->second.last) {
      const Instant release =
          std::min(e.first + settings_.max_hold, *p->second.last + settings_.cool_after);
      consider(std::max(e.due, release));
    } else {
      consider(e.due);
    }
  }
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
