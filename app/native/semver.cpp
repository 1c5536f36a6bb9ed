/*
 * Parses, prints and orders version numbers. Parsing cuts the text from the right, first the build
 * part, then the pre-release, then the three numbers, and gives nullopt at the first piece that
 * breaks the form. Comparison goes the other way, from the major number down to the build
 * identifiers, and relies on parsing having left no empty identifier.
 */
#include "app/native/semver.h"

#include <algorithm>
#include <charconv>

namespace fernhold::app {
namespace {

// The empty check is needed because all_of is true for an empty range.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// "0" passes, "01" does not, and a number above the 64-bit range is refused through the error from
// from_chars instead of wrapping.
std::optional<uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Dot-separated identifiers; pre-release numbers may not have leading zeros,
// build identifiers may.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  size_t start = 0;
  // The last piece is checked like the others before returning, so an empty text, "a..b" and "a."
  // each fail on an empty identifier.
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty() || !std::all_of(id.begin(), id.end(), identifier_char)) return std::nullopt;
    if (pre_release && all_digits(id) && id.size() > 1 && id.front() == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Numeric identifiers compare as numbers (of any length) and sort before
// alphanumeric ones, which compare by their bytes.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    auto strip = [](std::string_view s) {
      size_t i = s.find_first_not_of('0');
      return i == s.npos ? std::string_view() : s.substr(i);
    };
    std::string_view sa = strip(a), sb = strip(b);
    // Without leading zeros the longer number is the larger one, so 9 sorts before 10 without
    // converting either, and digits beyond 64 bits cannot overflow.
    if (auto c = sa.size() <=> sb.size(); c != 0) return c;
    if (auto c = sa.compare(sb) <=> 0; c != 0) return c;
    // Build identifiers may differ only in leading zeros: keep them apart.
    return a.size() <=> b.size();
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// The first differing identifier decides. If one list is the start of the other, the shorter sorts
// first: alpha before alpha.1.
std::strong_ordering compare_list(const std::vector<std::string>& a,
                                  const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  return a.size() <=> b.size();
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += '.';
    out += id;
  }
  return out;
}

}  // namespace

std::string SemVer::to_string() const {
  std::string out =
      std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  if (!pre.empty()) out += '-' + joined(pre);
  if (!build.empty()) out += '+' + joined(build);
  return out;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release comes before the release it leads to.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // Both lists are empty or both are filled here. The check above has to come first, because this
  // comparison alone would put the empty list, and so the release, before its pre-release.
  if (auto c = compare_list(a.pre, b.pre); c != 0) return c;
  return compare_list(a.build, b.build);
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // The build part must be cut off before looking for a dash, since it may contain one: in
  // "1.0.0+a-b" the dash does not start a pre-release.
  if (size_t plus = rest.find('+'); plus != rest.npos) {
    auto build = identifiers(rest.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    rest = rest.substr(0, plus);
  }
  // The first dash separates; later ones belong to the identifiers, so "1.0.0-x-y" has the single
  // identifier "x-y".
  if (size_t dash = rest.find('-'); dash != rest.npos) {
    auto pre = identifiers(rest.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    size_t dot = rest.find('.');
    if ((i < 2) == (dot == rest.npos)) return std::nullopt;
    auto n = number(rest.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view();
  }
  return v;
}

}  // namespace fernhold::app
