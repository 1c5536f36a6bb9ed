#include "devfilter/decide.h"

#include <optional>

#include "devfilter/presets.h"
#include "util/ascii.h"

namespace fernhold::devfilter {

Decision decide(std::string_view path, const Entry& entry, const Rules& rules) {
  using gitignore::Match;
  if (entry.is_symlink) return {Decision::Skip{Reason::symlink()}};

  // The folder's own rules outrank everything; the innermost file decides.
  for (auto m = rules.own.rbegin(); m != rules.own.rend(); ++m) {
    Match match = (*m)->matched(path, entry.is_dir);
    if (match.kind == Match::Kind::Ignore)
      return {Decision::Skip{Reason::own_ignore(std::string(match.rule))}};
    if (match.kind == Match::Kind::Whitelist) return {Decision::Keep{true}};
  }

  if (util::ascii::iequals(entry.display_name, ".git")) return {Decision::Skip{Reason::git_dir()}};

  std::optional<std::string_view> ignored_by;
  for (auto m = rules.git.rbegin(); m != rules.git.rend(); ++m) {
    Match match = (*m)->matched(path, entry.is_dir);
    if (match.kind == Match::Kind::Whitelist) return {Decision::Keep{true}};
    if (match.kind == Match::Kind::Ignore) {
      ignored_by = match.rule;
      break;
    }
  }

  // A generated directory or clutter file is reported as such even when a
  // git rule skips it too.
  if (entry.is_dir) {
    if (auto reason = generated_dir(entry.display_name, rules.mask, rules.conditions))
      return {Decision::Skip{std::move(*reason)}};
  } else if (junk_file(entry.display_name)) {
    return {Decision::Skip{Reason::junk()}};
  }
  if (ignored_by) return {Decision::Skip{Reason::gitignore(std::string(*ignored_by))}};
  return {Decision::Keep{false}};
}

}  // namespace fernhold::devfilter
