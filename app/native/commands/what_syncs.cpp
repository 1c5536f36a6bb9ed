/*
 * Reads and writes a folder's own ignore rules, lists the filter's built-in ones and explains the
 * decision for a single path. Parsing and matching are left to `devfilter`; the code here handles
 * files, refusals and JSON. `save_rules` validates the text before touching the disk, so a refused
 * rule leaves the old file in force. The reading functions work on the folder they are given,
 * while saving first maps it to a configured one.
 */
#include "app/native/commands/what_syncs.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/native/commands/common.h"
#include "app/native/scan.h"
#include "devfilter/classifier.h"
#include "devfilter/level.h"
#include "devfilter/presets.h"
#include "platform/files.h"
#include "util/json.h"
#include "util/utf8.h"

namespace fernhold::app::commands {
namespace fs = std::filesystem;

namespace {

constexpr char kRulesFile[] = ".fernholdignore";
// It sits in the same folder as the rules file because a rename cannot cross file systems.
constexpr char kRulesTemp[] = ".fernholdignore.tmp";

// The display texts of the signature files that mark a folder as generated.
constexpr std::string_view kSignatures[] = {
    "CACHEDIR.TAG",   "CMakeCache.txt",           "pyvenv.cfg",   "conda-meta/",
    "meson-private/", "build.ninja + .ninja_log", "config.status"};

// The generic parameter lets arrays and other ranges through, provided their items convert to
// `string_view`.
void strings(util::json::Writer& out, std::string_view key, auto&& list) {
  out.key(key).begin_array();
  for (std::string_view s : list)
    out.string(s);
  out.end_array();
}

}  // namespace

util::Result<std::string> rules(const fs::path& folder) {
  auto text = platform::read_regular(folder / kRulesFile);
  if (!text) {
    // Having no rules file is the normal state of a folder, so it reads as empty text; other read
    // errors are reported.
    if (text.error().not_found()) return std::string();
    return refuse(err(text.error()));
  }
  // Refused rather than repaired: replacement characters would alter the rules once the text was
  // saved back.
  if (!util::valid_utf8(*text)) return refuse("stream did not contain valid UTF-8");
  return std::move(*text);
}

util::Result<void> save_rules(AppState& state, const fs::path& folder, const std::string& text) {
  fs::path stored;
  {
    // The path is copied out because `found` points into the settings, which may change as soon as
    // the lock is released. File work then happens without the lock.
    std::lock_guard lock(state.config_mu);
    auto found = std::ranges::find_if(
        state.config.folders, [&](const FolderConfig& f) { return same_path(f.path, folder); });
    if (found == state.config.folders.end()) return refuse("not a synced folder");
    // The configured spelling: the one the engine watches.
    stored = found->path;
  }
  if (auto problems = devfilter::check_rules(text); !problems.empty()) {
    return refuse(fmt::format("line {}: {}", problems.front().line, problems.front().message));
  }
  const fs::path file = stored / kRulesFile;
  // Text of only white space, such as two spaces and a line feed, removes the file. A file that is
  // already gone counts as success, so clearing the rules twice works.
  if (util::trim_white_space(text).empty()) {
    if (auto gone = platform::remove_file(file); !gone && !gone.error().not_found()) {
      return refuse(err(gone.error()));
    }
    return {};
  }
  std::string content = text;
  // "*.log" is stored with a line feed added, while text that already ends in one is stored
  // unchanged.
  if (!content.ends_with('\n')) content += '\n';
  if (auto saved = platform::replace_file(file, stored / kRulesTemp, util::as_bytes(content));
      !saved) {
    return refuse(err(saved.error()));
  }
  return {};
}

std::string builtin_rules() {
  util::json::Writer out;
  out.begin_object();
  out.key("projects").begin_array();
  for (const devfilter::Preset& p : devfilter::PRESETS) {
    out.begin_object();
    out.key("name").string(p.name);
    strings(out, "markers", p.markers);
    strings(out, "generated", p.generated);
    out.end_object();
  }
  out.end_array();
  strings(out, "anywhere", devfilter::ALWAYS_GENERATED);
  strings(out, "signatures", kSignatures);
  out.key("clutter").begin_array();
  // The tables are viewed as one span type because a braced list needs elements of a single type.
  // They are joined as names, suffixes, then prefixes, and the output does not mark where one
  // ends.
  for (auto list : {std::span<const std::string_view>(devfilter::CLUTTER_NAMES),
                    std::span<const std::string_view>(devfilter::CLUTTER_SUFFIXES),
                    std::span<const std::string_view>(devfilter::CLUTTER_PREFIXES)}) {
    for (std::string_view s : list)
      out.string(s);
  }
  out.end_array();
  out.end_object();
  return out.take();
}

util::Result<std::string> explain_path(const fs::path& folder, const std::string& path) {
  // With folder "/data/docs", "a/b.txt" becomes "/data/docs/a/b.txt" and "/tmp/x" stays as it is.
  // Empty input is handled apart because joining an empty path would add a trailing separator.
  const fs::path target = path.empty()            ? folder
                          : path.starts_with('/') ? fs::path(path)
                                                  : folder / path;
  auto explained = devfilter::explain(folder, target);
  if (!explained) return refuse(err(explained.error()));
  util::json::Writer out;
  out.begin_object();
  if (const auto* skipped = std::get_if<devfilter::Explanation::Excluded>(&explained->value)) {
    out.key("syncs").boolean(false);
    out.key("reason").string(skipped->reason.to_string());
    out.key("at").string(scan::shown_path(folder, skipped->at));
    out.key("exists").boolean(true);
  } else {
    // A missing path gives `syncs` false with a null reason, so readers must look at `exists` to
    // tell it from an excluded one, which has a reason.
    const bool missing = std::holds_alternative<devfilter::Explanation::Missing>(explained->value);
    out.key("syncs").boolean(!missing);
    out.key("reason").null();
    out.key("at").null();
    out.key("exists").boolean(!missing);
  }
  out.end_object();
  return out.take();
}

}  // namespace fernhold::app::commands
