/*
 * Decides which of two concurrent versions keeps a file's name and builds the names for the
 * copies. The decision uses only values stored with the two versions, without asking the clock or
 * the disk. Both naming functions split the path, change the stem and rejoin it, so folder and
 * extension survive.
 */
#include "engine/applied.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "store/restore.h"
#include "util/hex.h"
#include "util/utc_stamp.h"

namespace fernhold::engine::sync {
namespace {

constexpr std::string_view kNotSafe = "not a safe path";

bool committed(const std::optional<GitTag>& git) {
  return git && git->blob;
}

// Letters and digits in Unicode's sense, whatever the process's locale.
bool keeps_in_name(UChar32 c) {
  // The number mask covers more than decimal digits: "²" stays as well.
  return c == '_' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
         (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

std::string clean_device_name(std::string_view name) {
  std::string out;
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  const int32_t len = static_cast<int32_t>(name.size());
  for (int32_t i = 0; i < len;) {
    const int32_t start = i;
    UChar32 c;
    // Moves `i` past the character and makes `c` negative for malformed input. A "/" or "." also
    // becomes "-", so a device name can add neither a folder nor an extension.
    U8_NEXT(s, i, len, c);
    // A malformed sequence is one character that is neither.
    if (c >= 0 && keeps_in_name(c)) {
      out.append(name.substr(start, i - start));
    } else {
      out += '-';
    }
  }
  return out;
}

// A relative path split as names are numbered: the folder, then the file
// name's stem and extension. The extension starts at the last dot, unless
// that dot begins the name.
struct NameParts {
  // Views into the path given to the constructor, which must outlive them. "a/notes.tar.gz" splits
  // into "a", "notes.tar" and ".gz"; ".env" is all stem.
  std::string_view dir, stem, ext;

  explicit NameParts(std::string_view path) {
    const size_t slash = path.rfind('/');
    dir = slash == std::string_view::npos ? "" : path.substr(0, slash);
    const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = file.rfind('.');
    const bool has_ext = dot != std::string_view::npos && dot != 0;
    stem = has_ext ? file.substr(0, dot) : file;
    ext = has_ext ? file.substr(dot) : "";
  }

  std::string with_stem(std::string_view new_stem) const {
    if (dir.empty()) return fmt::format("{}{}", new_stem, ext);
    return fmt::format("{}/{}{}", dir, new_stem, ext);
  }
};

}  // namespace

bool theirs_keeps_the_name(const FileVersion& theirs, const Record& ours) {
  if (theirs.vv == ours.origin.vv) return util::parse_hash(theirs.hash) > ours.hash;
  const bool theirs_committed = committed(theirs.git);
  const bool ours_committed = committed(ours.origin.git);
  // Exactly one side is committed here, so if it is ours, theirs is the uncommitted one and wins.
  if (theirs_committed != ours_committed) return ours_committed;
  if (theirs.at_ms != ours.origin.at_ms) return theirs.at_ms > ours.origin.at_ms;
  // With equal times and authors the local record keeps the name.
  return theirs.author > ours.origin.author;
}

std::string conflict_name(std::string_view path, std::string_view device, int64_t ms) {
  const NameParts parts(path);
  return parts.with_stem(
      fmt::format("{} (conflict {} {})", parts.stem, clean_device_name(device), utc_stamp(ms)));
}

std::string numbered_name(std::string_view path, unsigned n) {
  // Number the same base name each time: numbering "a 2.txt" with 3 gives "a 2 3.txt", not "a
  // 3.txt".
  const NameParts parts(path);
  return parts.with_stem(fmt::format("{} {}", parts.stem, n));
}

std::string utc_stamp(int64_t ms) {
  return util::utc_stamp(ms);
}

std::optional<std::string_view> unsyncable_here(std::string_view path) {
  // Engine::apply_inbox reports such a path as skipped and settles its row as done, so it is not
  // retried.
  if (!store::restore::safe_relative(path)) return kNotSafe;
  return std::nullopt;
}

}  // namespace fernhold::engine::sync
