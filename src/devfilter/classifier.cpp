/*
 * Decides which paths under one root sync, working out the rules directory by directory from the
 * root down. classify asks state about the parent, and state climbs until it meets a cached
 * directory or the root, so each level builds on the rules above it. An exclusion met on the way
 * is handed down unchanged. Answers stay cached until forget or invalidate drops them.
 */
#include "devfilter/classifier.h"

#include <optional>

#include "devfilter/decide.h"
#include "devfilter/presets.h"
#include "util/utf8.h"

namespace fernhold::devfilter {

namespace fs = std::filesystem;

namespace {

// Ends the climb in state: the parent of "/" is "/" again, which would otherwise recurse forever.
std::optional<fs::path> parent_of(const fs::path& p) {
  if (!p.has_relative_path()) return std::nullopt;
  return p.parent_path();
}

// Whether `path` is `base` or lies below it, component by component.
bool within(const fs::path& path, const fs::path& base) {
  // Comparing components rather than text keeps "/a/bc" from counting as inside "/a/b".
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p)
    if (p == path.end() || *p != *b) return false;
  return true;
}

// "/srv/a/" has an extra empty last component and so differs from "/srv/a"; left in place, it
// would make the comparisons with root_ miss.
fs::path without_trailing_slash(fs::path p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/')
    s.pop_back();
  return s;
}

}  // namespace

Classifier::Classifier(fs::path root) : root_(without_trailing_slash(std::move(root))) {}

// Errors and gone directories are returned without being stored, so the next question looks at the
// disk again.
Result<DirState> Classifier::state(const fs::path& dir) {
  if (auto it = cache_.find(dir); it != cache_.end()) return it->second;
  auto include = [&](Rules rules) {
    DirState s{DirState::Included{std::make_shared<const Context>(Context{std::move(rules)})}};
    cache_.emplace(dir, s);
    return s;
  };
  auto exclude = [&](Reason reason) {
    DirState s{DirState::Excluded{std::move(reason), dir}};
    cache_.emplace(dir, s);
    return s;
  };

  if (dir == root_) {
    auto level = Level::open(dir, {});
    if (!level) return std::unexpected(std::move(level.error()));
    return include(std::move(level->rules));
  }
  auto parent = parent_of(dir);
  if (!parent) return DirState{DirState::Gone{}};
  auto up = state(*parent);
  if (!up) return up;
  auto* included = std::get_if<DirState::Included>(&up->value);
  if (!included) return up;  // gone, or excluded with the ancestor's reason

  auto entry = Entry::stat(dir);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // Links are let through so that decide can report them as excluded links instead of gone.
  if (!*entry || !((*entry)->is_dir || (*entry)->is_symlink)) return DirState{DirState::Gone{}};

  const Rules& rules = included->context->rules;
  Decision d = decide(dir.native(), **entry, rules);
  if (auto* skip = d.skip()) return exclude(skip->reason);

  auto level = Level::open(dir, rules, false);
  if (!level) {
    // The directory can vanish between the stat and the listing; that counts as gone, not as a
    // failure.
    if (level.error().not_found()) return DirState{DirState::Gone{}};
    return std::unexpected(std::move(level.error()));
  }
  // keep is valid here because a skip has already returned. A whitelisting rule outranks the
  // signature.
  if (auto sig = level->signature(dir); sig && !d.keep()->whitelisted)
    return exclude(std::move(*sig));
  return include(std::move(level->rules));
}

Result<Class> Classifier::classify(const fs::path& path) {
  if (path == root_) return Class{Class::Dir{}};
  auto parent = parent_of(path);
  if (!parent || !within(path, root_))
    return std::unexpected(Error::invalid_input("path is not inside the root"));

  auto up = state(*parent);
  if (!up) return std::unexpected(std::move(up.error()));
  if (std::holds_alternative<DirState::Gone>(up->value)) return Class{Class::Gone{}};
  if (auto* excluded = std::get_if<DirState::Excluded>(&up->value)) return Class{*excluded};
  const Rules& rules = std::get<DirState::Included>(up->value).context->rules;

  auto entry = Entry::stat(path);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (!*entry) return Class{Class::Gone{}};
  const Entry& e = **entry;

  // Directories go through state so that the signature check applies to them as well and the
  // answer is cached.
  if (e.is_dir) {
    auto own = state(path);
    if (!own) return std::unexpected(std::move(own.error()));
    if (std::holds_alternative<DirState::Included>(own->value)) return Class{Class::Dir{}};
    if (auto* excluded = std::get_if<DirState::Excluded>(&own->value)) return Class{*excluded};
    return Class{Class::Gone{}};
  }
  Decision d = decide(path.native(), e, rules);
  if (auto* skip = d.skip()) return Class{Class::Excluded{skip->reason, path}};
  return Class{Class::File{e.size, e.mtime}};
}

void Classifier::forget(const fs::path& path) {
  // Starts at the first key not ordered before path. Descendants follow without gaps, so the first
  // key outside ends the loop.
  auto it = cache_.lower_bound(path);
  while (it != cache_.end() && within(it->first, path))
    it = cache_.erase(it);
}

void Classifier::invalidate(const fs::path& path) {
  forget(path);
  fs::path name = path.filename();
  // A rules file governs the directory it lies in, so the parent and everything below it must be
  // worked out again.
  if (!name.empty() && shapes_rules(util::lossy_utf8(name.native()))) {
    if (auto parent = parent_of(path)) forget(*parent);
  }
  // A work tree's ".git/info/exclude" shapes the rules of the whole tree.
  fs::path p = path;
  // Matches from the last component backwards: "/w/.git/info/exclude" leaves p at "/w", whose
  // whole subtree is then dropped.
  for (std::string_view component : {"exclude", "info", ".git"}) {
    if (p.filename().native() != component) return;
    p = p.parent_path();
  }
  forget(p);
}

// Folds four classes into three answers: files and directories both count as included.
Result<Explanation> explain(const fs::path& root, const fs::path& path) {
  Classifier classifier(root);
  auto c = classifier.classify(path);
  if (!c) return std::unexpected(std::move(c.error()));
  if (auto* excluded = std::get_if<Class::Excluded>(&c->value)) return Explanation{*excluded};
  if (std::holds_alternative<Class::Gone>(c->value)) return Explanation{Explanation::Missing{}};
  return Explanation{Explanation::Included{}};
}

}  // namespace fernhold::devfilter
