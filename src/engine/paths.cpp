#include "engine/paths.h"

#include <algorithm>

#include "platform/paths.h"
#include "util/file_time.h"
#include "util/utf8.h"

namespace fernhold::engine {

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back(path.substr(0, 1));
    i = 1;
  }
  bool first = true;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    // A leading "." of a relative path is kept, as it says where the path
    // starts; everywhere else it adds nothing.
    if (!part.empty() && (part != "." || (first && out.empty()))) out.push_back(part);
    first = false;
    i = end + 1;
  }
  return out;
}

std::string normal_form(std::string_view path) {
  std::string out;
  for (std::string_view c : components(path)) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += c;
  }
  return out;
}

namespace {

// The components of `path` after those of `root`; none when `root`'s do not
// all lead it.
std::optional<std::vector<std::string_view>> tail_after(std::string_view root,
                                                        std::string_view path) {
  auto outer = components(root);
  auto inner = components(path);
  if (inner.size() < outer.size()) return std::nullopt;
  for (size_t i = 0; i < outer.size(); ++i)
    if (outer[i] != inner[i]) return std::nullopt;
  inner.erase(inner.begin(), inner.begin() + static_cast<std::ptrdiff_t>(outer.size()));
  return inner;
}

// The text after `root` and a "/" when it is already in its relative form:
// plain names, each valid UTF-8, joined by single "/"s. Walks build paths
// this way, so most paths need no splitting.
std::optional<std::string_view> plain_tail(std::string_view root, std::string_view path) {
  if (root.empty() || path.size() <= root.size() + 1 || !path.starts_with(root) ||
      path[root.size()] != '/') {
    return std::nullopt;
  }
  std::string_view tail = path.substr(root.size() + 1);
  for (size_t i = 0; i <= tail.size();) {
    size_t end = std::min(tail.find('/', i), tail.size());
    std::string_view part = tail.substr(i, end - i);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    i = end + 1;
  }
  if (!util::valid_utf8(tail)) return std::nullopt;
  return tail;
}

}  // namespace

std::optional<std::string> relative_text(const std::filesystem::path& root,
                                         const std::filesystem::path& path) {
  if (auto plain = plain_tail(root.native(), path.native())) return std::string(*plain);
  auto tail = tail_after(root.native(), path.native());
  if (!tail) return std::nullopt;
  std::string out;
  for (std::string_view c : *tail) {
    if (!out.empty()) out += '/';
    out += util::lossy_utf8(c);
  }
  return out;
}

std::string rel_of(const std::filesystem::path& root, const std::filesystem::path& path) {
  return relative_text(root, path).value_or(std::string());
}

bool within(const std::filesystem::path& outer, const std::filesystem::path& inner) {
  return tail_after(outer.native(), inner.native()).has_value();
}

bool within_rel(std::string_view outer, std::string_view inner) {
  if (outer.empty()) return true;
  if (!inner.starts_with(outer)) return false;
  return inner.size() == outer.size() || inner[outer.size()] == '/';
}

std::string_view parent_rel(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

std::string_view name_rel(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// Where names are identified ignoring case, a name matches every spelling
// with the same full Unicode lower-case form; this build's file systems tell
// all spellings apart, so only the exact name matches.
static_assert(!platform::paths_ignore_case,
              "disk_case must match names by their Unicode lower-case form here");

std::optional<std::string> disk_case(const std::filesystem::path& root, std::string_view path) {
  std::filesystem::path dir = root;
  std::string out;
  for (std::string_view want : components(path)) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    std::optional<std::string> chosen;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().native();
      if (!util::valid_utf8(name)) continue;
      if (name == want) {
        chosen = name;
        break;
      }
    }
    if (!chosen) return std::nullopt;
    if (!out.empty()) out += '/';
    out += *chosen;
    dir /= *chosen;
  }
  return out;
}

int64_t to_ns(int64_t sec, uint32_t nsec) {
  return util::FileTime{sec, nsec}.ns();
}

}  // namespace fernhold::engine
