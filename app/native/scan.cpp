/*
 * Adds up one walk of a folder into totals, per-reason and per-top-level-folder tallies and two
 * short lists, then writes the result as JSON. The walk hands each event to a callback inside
 * scan, which fills the report and two maps keyed by display text. Once the walk has returned, the
 * maps are copied into vectors, sorted and cut to length. The label and path helpers choose the
 * map keys, so changing their text also changes what is grouped together.
 */
#include "app/native/scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "devfilter/presets.h"
#include "devfilter/walk.h"
#include "util/json.h"
#include "util/utf8.h"

namespace fernhold::app::scan {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTopFiles = "(files at the top)";

// The components of `path` after those of `folder`; the whole path when it
// does not lie under the folder.
fs::path below(const fs::path& folder, const fs::path& path) {
  // Steps through both paths name by name, so /a/bc is not taken to lie under /a/b as a plain text
  // prefix test would have it.
  auto p = path.begin();
  for (const fs::path& name : folder) {
    if (name.empty()) continue;  // a trailing separator
    if (p == path.end() || *p != name) return path;
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest /= *p;
  }
  return rest;
}

// The conversion to UTF-8 is lossy, so the result is for display and grouping and may not lead
// back to the file.
std::string text_of(const fs::path& p) {
  std::string out = util::lossy_utf8(p.native());
  std::ranges::replace(out, '\\', '/');
  return out;
}

void add(Tally& t, const Tally& more) {
  t.files += more.files;
  t.bytes += more.bytes;
}

void write(util::json::Writer& out, const Tally& t) {
  out.begin_object();
  out.key("files").u64(t.files);
  out.key("bytes").u64(t.bytes);
  out.end_object();
}

}  // namespace

// Reasons that get the same label share one tally in scan: __pycache__ and .mypy_cache both add to
// "Python caches". The named cases come first, and anything else falls back to the carried text,
// alone or in brackets.
std::string friendly(const devfilter::Reason& reason) {
  using Kind = devfilter::Reason::Kind;
  const std::string& carried = reason.payload();
  switch (reason.kind()) {
    case Kind::GitDir:
      return "Git history (.git)";
    case Kind::Signature:
      if (carried == "pyvenv.cfg") return "Python virtualenvs";
      if (carried == "CACHEDIR.TAG") return "Caches (CACHEDIR.TAG)";
      if (carried == "CMakeCache.txt") return "CMake build folders";
      return fmt::format("Generated ({})", carried);
    case Kind::Everywhere:
      if (carried == ".vs") return "Visual Studio cache (.vs)";
      if (carried == "__pycache__" || carried == ".pytest_cache" || carried == ".mypy_cache" ||
          carried == ".ruff_cache") {
        return "Python caches";
      }
      if (carried == "node_modules" || carried == "bower_components") return "node_modules";
      return carried;
    case Kind::ProjectOutput:
      return fmt::format("Build output ({})", carried);
    case Kind::Junk:
      return "Temp and system files";
    case Kind::Gitignore:
      return "Ignored by .gitignore";
    case Kind::OwnIgnore:
      return "Your .fernholdignore rules";
    case Kind::Symlink:
      return "Links";
  }
  return carried;
}

std::string shown_path(const fs::path& folder, const fs::path& path) {
  return text_of(below(folder, path));
}

// For the folder /p, /p/src/a.c leaves src/a.c and gives "src". /p/a.c leaves a single name and
// gives the top group, as does a skipped folder such as /p/node_modules, because what counts is
// the number of names left and not the kind of entry.
std::string top_group(const fs::path& folder, const fs::path& path) {
  const fs::path rest = below(folder, path);
  auto first = rest.begin();
  if (first == rest.end() || std::next(first) == rest.end()) return std::string(kTopFiles);
  return text_of(*first);
}

Report scan(const fs::path& folder, bool measure) {
  const auto start = std::chrono::steady_clock::now();
  Report report;
  report.measured = measure;
  // Ordered by the keys' bytes, which the sorts below fall back on.
  std::map<std::string, Tally> by_label;
  // For each top-level group, the synced tally comes first and the skipped one second.
  std::map<std::string, std::pair<Tally, Tally>> by_group;
  devfilter::walk(folder, [&](const devfilter::Event& event) {
    if (const auto* file = std::get_if<devfilter::Event::File>(&event.value)) {
      const Tally t{1, file->size};
      add(report.synced, t);
      add(by_group[top_group(folder, file->path)].first, t);
      const fs::path path(file->path);
      const std::string name = util::lossy_utf8(path.filename().native());
      if (auto label = devfilter::suspect(name, file->size)) {
        report.suspects.push_back({shown_path(folder, path), std::string(*label), file->size, 1});
      }
    } else if (const auto* skipped = std::get_if<devfilter::Event::Skipped>(&event.value)) {
      // A skipped file counts as one file of its own size. A skipped folder starts again from zero
      // and gets numbers only from the extra walk of a measured scan.
      Tally t{1, skipped->size};
      if (skipped->is_dir) {
        t = {};
        if (measure) {
          auto size = devfilter::dir_size(skipped->path);
          t = {size.files, size.bytes};
        }
      }
      const std::string label = friendly(skipped->reason);
      add(report.skipped, t);
      // Indexing creates the entry even when the tally is zero, so a quick scan still lists the
      // reason for a skipped folder, with zeros.
      add(by_label[label], t);
      add(by_group[top_group(folder, skipped->path)].second, t);
      if (skipped->is_dir) {
        ++report.skipped_folders;
        // Every skipped folder is collected here, because which ones are biggest is known only
        // after the walk.
        report.biggest_skipped.push_back(
            {shown_path(folder, skipped->path), label, t.bytes, t.files});
      }
    }
  });

  // A reason describes skipped entries only, so its synced tally stays zero.
  for (auto& [label, t] : by_label)
    report.reasons.push_back({label, {}, t});
  // Pairs compare bytes first and files second: 500 bytes in 10 files go before 500 bytes in 3.
  // The sort must be stable, since full ties rely on the map's label order.
  std::ranges::stable_sort(report.reasons, [](const Group& a, const Group& b) {
    return std::pair(a.skipped.bytes, a.skipped.files) >
           std::pair(b.skipped.bytes, b.skipped.files);
  });
  for (auto& [group, t] : by_group)
    report.folders.push_back({group, t.first, t.second});
  std::ranges::stable_sort(report.folders, [](const Group& a, const Group& b) {
    return a.synced.bytes + a.skipped.bytes > b.synced.bytes + b.skipped.bytes;
  });
  // In a quick scan all these sizes are zero, so the stable sort keeps the order of the walk and
  // the cut below leaves the first twelve folders met.
  std::ranges::stable_sort(report.biggest_skipped, [](const Item& a, const Item& b) {
    return std::pair(a.bytes, a.files) > std::pair(b.bytes, b.files);
  });
  // The cut has to follow the sort. The count in skipped_folders is not touched by it and still
  // covers the folders dropped from the list.
  if (report.biggest_skipped.size() > kListed) report.biggest_skipped.resize(kListed);
  std::ranges::stable_sort(report.suspects,
                           [](const Item& a, const Item& b) { return a.bytes > b.bytes; });
  if (report.suspects.size() > kListed) report.suspects.resize(kListed);
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return report;
}

// The keys are written in a fixed order. The two lambdas write the array shapes, one for groups
// and one for items, and both write to the same writer, so each must close what it opens before
// the next key.
std::string to_json(const Report& report) {
  util::json::Writer out;
  auto groups = [&](std::string_view key, const std::vector<Group>& list) {
    out.key(key).begin_array();
    for (const Group& g : list) {
      out.begin_object();
      out.key("label").string(g.label);
      out.key("synced");
      write(out, g.synced);
      out.key("skipped");
      write(out, g.skipped);
      out.end_object();
    }
    out.end_array();
  };
  auto items = [&](std::string_view key, const std::vector<Item>& list) {
    out.key(key).begin_array();
    for (const Item& i : list) {
      out.begin_object();
      out.key("path").string(i.path);
      out.key("label").string(i.label);
      out.key("bytes").u64(i.bytes);
      out.key("files").u64(i.files);
      out.end_object();
    }
    out.end_array();
  };
  out.begin_object();
  out.key("synced");
  write(out, report.synced);
  out.key("skipped");
  write(out, report.skipped);
  out.key("skippedFolders").u64(report.skipped_folders);
  out.key("measured").boolean(report.measured);
  groups("reasons", report.reasons);
  groups("folders", report.folders);
  items("biggestSkipped", report.biggest_skipped);
  items("suspects", report.suspects);
  // The number is formatted here and passed on raw. That is valid JSON because a difference of
  // steady clock times is finite and not negative.
  out.key("seconds").raw(fmt::format("{}", report.seconds));
  out.end_object();
  return out.take();
}

}  // namespace fernhold::app::scan
