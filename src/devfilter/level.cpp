#include "devfilter/level.h"

#include <algorithm>
#include <atomic>

#include "platform/files.h"
#include "platform/paths.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace fernhold::devfilter {

namespace {

// Rule files are found under their own names; where file names ignore case,
// any spelling of them is.
bool is_rule_file(std::string_view name, std::string_view rule_file) {
  if constexpr (platform::paths_ignore_case) return util::ascii::iequals(name, rule_file);
  return name == rule_file;
}

std::atomic<uint64_t> listed{0};

Result<std::vector<Entry>> list(const std::filesystem::path& dir, bool follow) {
  listed.fetch_add(1, std::memory_order_relaxed);
  auto reader =
      platform::DirReader::open(dir, follow ? platform::Links::follow : platform::Links::no_follow);
  if (!reader) return std::unexpected(std::move(reader.error()));
  std::vector<Entry> entries;
  while (true) {
    auto de = reader->next();
    if (!de) return std::unexpected(std::move(de.error()));
    if (!*de) break;
    const char* name = (*de)->name;
    std::optional<platform::FileType> type = (*de)->type;
    // Regular files need their size and time, and entries of an unknown type
    // their type: ask, not following links. An entry removed meanwhile is
    // simply not listed; failing the listing would make the whole directory
    // look gone.
    std::optional<platform::FileStatus> st;
    if (!type || *type == platform::FileType::regular) {
      auto asked = platform::status_at(reader->folder(), name);
      if (!asked) {
        if (asked.error().not_found()) continue;
        return std::unexpected(std::move(asked.error()));
      }
      st = *asked;
      type = st->type;
    }
    entries.push_back(Entry::make(name, *type, st ? &*st : nullptr));
  }
  return entries;
}

}  // namespace

Result<Level> Level::open(const std::filesystem::path& dir, const Rules& inherited, bool follow) {
  auto entries = list(dir, follow);
  if (!entries) return std::unexpected(std::move(entries.error()));
  Level level;
  level.entries = std::move(*entries);
  std::stable_sort(level.entries.begin(), level.entries.end(),
                   [](const Entry& a, const Entry& b) { return a.display_name < b.display_name; });

  Rules& rules = level.rules;
  rules.own = inherited.own;
  rules.git = inherited.git;
  auto holds = [&](std::string_view rule_file) {
    return std::any_of(level.entries.begin(), level.entries.end(),
                       [&](const Entry& e) { return is_rule_file(e.display_name, rule_file); });
  };
  // A work tree's rules start afresh: an enclosing repository's do not reach in.
  if (holds(".git")) {
    rules.git.clear();
    constexpr std::string_view names[] = {".gitignore", ".git/info/exclude"};
    if (auto m = load_rules(dir, names)) rules.git.push_back(std::move(m));
  } else if (holds(".gitignore")) {
    constexpr std::string_view names[] = {".gitignore"};
    if (auto m = load_rules(dir, names)) rules.git.push_back(std::move(m));
  }
  if (holds(".fernholdignore")) {
    constexpr std::string_view names[] = {".fernholdignore"};
    if (auto m = load_rules(dir, names)) rules.own.push_back(std::move(m));
  }
  std::string dir_name = util::lossy_utf8(dir.filename().native());
  rules.mask = Markers::detect(dir_name, level.entries);
  rules.conditions = conditions_present(level.entries);
  return level;
}

uint64_t Level::listings() {
  return listed.load(std::memory_order_relaxed);
}

std::optional<Reason> Level::signature(const std::filesystem::path& dir) const {
  return devfilter::signature(dir, entries);
}

MatcherRef load_rules(const std::filesystem::path& dir, std::span<const std::string_view> names) {
  gitignore::Builder builder(dir.native(), platform::paths_ignore_case);
  bool any = false;
  for (std::string_view name : names) {
    // Only a regular file is read; a rules file's faults cost only its
    // faulty lines.
    if (builder.add_file(dir / name)) any = true;
  }
  if (!any) return nullptr;
  return builder.build();
}

std::vector<gitignore::Problem> check_rules(std::string_view text) {
  return gitignore::Builder("", false).add_text(text);
}

}  // namespace fernhold::devfilter
