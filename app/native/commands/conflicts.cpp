#include "app/native/commands/conflicts.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "engine/state/state.h"
#include "platform/beneath.h"
#include "platform/files.h"
#include "platform/trash.h"
#include "store/restore.h"

namespace fernhold::app::conflicts {
namespace {

constexpr std::string_view kOpening = " (conflict ";

bool all_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// The engine's stamp: "2025-01-31" and "235959Z".
bool stamp_date(std::string_view s) {
  return s.size() == 10 && all_digits(s.substr(0, 4)) && s[4] == '-' &&
         all_digits(s.substr(5, 2)) && s[7] == '-' && all_digits(s.substr(8, 2));
}
bool stamp_time(std::string_view s) {
  return s.size() == 7 && all_digits(s.substr(0, 6)) && s[6] == 'Z';
}

// The pieces between " (conflict " and its ")": the device name (which may
// hold spaces, or be empty), the date and the time, split at the last two
// spaces. None with fewer than two spaces.
struct Inner {
  std::string_view from, date, time;
};
std::optional<Inner> split_inner(std::string_view inner) {
  const size_t t = inner.rfind(' ');
  if (t == std::string_view::npos || t == 0) return std::nullopt;
  const size_t d = inner.rfind(' ', t - 1);
  if (d == std::string_view::npos) return std::nullopt;
  return Inner{inner.substr(0, d), inner.substr(d + 1, t - d - 1), inner.substr(t + 1)};
}

// The original's extension, from what follows the stamp's ")": the
// extension itself (empty, or from a "."), or the number a copy got because
// its name was taken, then the extension. None when it is neither.
std::optional<std::string_view> extension_after(std::string_view tail) {
  if (tail.empty() || tail.front() == '.') return tail;
  if (tail.front() != ' ') return std::nullopt;
  const size_t dot = tail.find('.');
  const std::string_view number = tail.substr(1, dot == std::string_view::npos ? dot : dot - 1);
  if (!all_digits(number) || number.front() == '0') return std::nullopt;
  return dot == std::string_view::npos ? std::string_view() : tail.substr(dot);
}

bool continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

}  // namespace

std::optional<Parsed> parse(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? "" : path.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t open = name.find(kOpening);
  if (open == std::string_view::npos) return std::nullopt;
  const std::string_view stem = name.substr(0, open);
  const std::string_view rest = name.substr(open + kOpening.size());

  // The ")" that closes the stamp: the last one that follows a stamp of the
  // engine's form and is followed by an extension; failing that, the last
  // one, whatever stands around it.
  std::optional<Inner> inner;
  std::string_view ext;
  for (size_t close = rest.rfind(')'); close != std::string_view::npos && !inner;
       close = close == 0 ? std::string_view::npos : rest.rfind(')', close - 1)) {
    auto pieces = split_inner(rest.substr(0, close));
    auto tail = extension_after(rest.substr(close + 1));
    if (pieces && tail && stamp_date(pieces->date) && stamp_time(pieces->time)) {
      inner = pieces;
      ext = *tail;
    }
  }
  if (!inner) {
    const size_t close = rest.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    inner = split_inner(rest.substr(0, close));
    if (!inner) return std::nullopt;
    ext = rest.substr(close + 1);
  }

  const std::string_view time = inner->time;
  if (time.size() < 4 || continuation(time[2]) || (time.size() > 4 && continuation(time[4]))) {
    return std::nullopt;
  }
  Parsed out;
  out.original =
      dir.empty() ? fmt::format("{}{}", stem, ext) : fmt::format("{}/{}{}", dir, stem, ext);
  out.from = std::string(inner->from);
  out.when = fmt::format("{} {}:{} UTC", inner->date, time.substr(0, 2), time.substr(2, 2));
  return out;
}

}  // namespace fernhold::app::conflicts

namespace fernhold::app::commands {
namespace fs = std::filesystem;

void to_json(nlohmann::ordered_json& j, const Conflict& c) {
  j = nlohmann::ordered_json{{"copy", c.copy},
                             {"original", c.original},
                             {"from", c.from},
                             {"when", c.when},
                             {"originalExists", c.original_exists}};
}

namespace {

// Something at `path` that can be looked up, links followed.
bool exists_at(const fs::path& path) {
  return platform::status(path, platform::Links::follow).has_value();
}

bool file_at(const fs::path& path) {
  auto st = platform::status(path, platform::Links::follow);
  return st && st->is_regular();
}

util::Error trash_refused(std::string_view rel, const util::Error& e) {
  return util::Error(fmt::format("the Trash refused it: {}", e.to_string()))
      .context(fmt::format("moving {} to the Trash; is it open in another program?", rel));
}

}  // namespace

util::Result<std::vector<Conflict>> list_conflicts(const Accounts& accounts,
                                                   const fs::path& folder) {
  const fs::path db = accounts.state_path(folder);
  std::error_code ec;
  if (!fs::exists(db, ec) && !ec) return std::vector<Conflict>{};
  auto state = engine::State::open_existing(db);
  if (!state) return util::fail(std::move(state.error()));
  auto copies = state->conflict_copies();
  if (!copies) return util::fail(std::move(copies.error()));

  std::vector<Conflict> out;
  for (std::string& copy : *copies) {
    auto parsed = conflicts::parse(copy);
    if (!parsed) continue;
    const bool there = exists_at(folder / parsed->original);
    out.push_back(Conflict{std::move(copy), std::move(parsed->original), std::move(parsed->from),
                           std::move(parsed->when), there});
  }
  std::ranges::stable_sort(out, {}, &Conflict::original);
  return out;
}

util::Result<void> resolve_conflict(const Accounts& accounts, const fs::path& folder,
                                    std::string_view copy, bool keep_copy,
                                    const ResolveHooks& hooks) {
  auto parsed = conflicts::parse(copy);
  if (!parsed) return refuse("not a conflict copy");
  auto copy_rel = store::restore::safe_relative(copy);
  if (!copy_rel) return refuse(copy_rel.error().to_string());
  auto original_rel = store::restore::safe_relative(parsed->original);
  if (!original_rel) return refuse(original_rel.error().to_string());

  // The copy and its original share one folder, reached from the synced
  // folder without following a link: nothing outside it is moved.
  const std::string gone = fmt::format("{} is no longer there", copy);
  auto root = platform::Folder::open(folder, false);
  if (!root) return refuse(gone);
  auto dir = root->folder(copy_rel->parent_path().native(), false);
  if (!dir) {
    if (dir.error().code() == std::errc::too_many_symbolic_link_levels) {
      return util::fail(std::move(dir.error()));
    }
    return refuse(gone);
  }
  if (!file_at(folder / *copy_rel)) return refuse(gone);

  const platform::UserEnv& env =
      accounts.host().env ? *accounts.host().env : *platform::system_env();
  if (!keep_copy) {
    if (auto moved = platform::move_to_trash(folder / *copy_rel, env); !moved) {
      return util::fail(trash_refused(copy, moved.error()));
    }
    return {};
  }

  std::optional<platform::Trashed> trashed;
  if (file_at(folder / *original_rel)) {
    auto moved = platform::move_to_trash(folder / *original_rel, env);
    if (!moved) return util::fail(trash_refused(parsed->original, moved.error()));
    trashed = std::move(*moved);
  }
  if (hooks.before_rename) hooks.before_rename();
  auto renamed = dir->rename(copy_rel->filename().native(), *dir, original_rel->filename().native(),
                             platform::Replace::No);
  if (renamed && *renamed) return {};

  util::Error failure = renamed ? util::Error::from_errno(EEXIST) : std::move(renamed.error());
  // The original comes back rather than leave its name empty, which every
  // computer would take for a deletion.
  if (trashed) {
    if (auto back = platform::restore_from_trash(*trashed, folder / *original_rel); !back) {
      failure = util::Error(fmt::format("{}; {} stays in the Trash: {}", failure.message(),
                                        parsed->original, back.error().to_string()),
                            failure.code());
    }
  }
  return util::fail(std::move(failure).context(
      fmt::format("replacing {}; is it open in another program?", parsed->original)));
}

}  // namespace fernhold::app::commands
