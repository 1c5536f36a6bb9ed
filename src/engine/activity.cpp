/*
 * Turns an activity into the fixed kind text, path and detail that the log stores. The variant's
 * index picks the kind text, and a visitor with one overload per alternative then builds the row
 * around it. Durations are formatted apart from this, in integer arithmetic, and appear in the
 * detail of a scan.
 */
#include "engine/activity.h"

#include <fmt/format.h>

#include <array>

#include "util/utf8.h"

namespace fernhold::engine {
namespace {

// Indexed by the variant's index, so the texts must stand in the order of Activity::Kind. A
// surplus text does not compile, but a missing one does and leaves an empty text at the end.
constexpr std::array<std::string_view, Activity::kKinds> kKindTexts = {
    "scanned",   "captured",     "deleted",  "hot",     "cooled",   "deferred", "skipped",
    "uploaded",  "upload-retry", "received", "applied", "conflict", "merged",   "short-lived",
    "compacted", "held",         "followed", "cleanup", "error",
};

// `whole` units and `part` of `per_unit` below it, with one decimal.
std::string with_tenth(uint64_t whole, uint64_t part, uint64_t per_unit, std::string_view unit) {
  // `per_unit` must be a multiple of 10 and `part` less than it. For 12'450 ns the caller passes
  // 12, 450 and 1'000: a tenth is 100, 450 holds 4 of them, and the remaining 50 reaches the half,
  // giving "12.5".
  uint64_t tenth_size = per_unit / 10;
  uint64_t tenth = part / tenth_size;
  // Half up on the digits below the tenth.
  if (part % tenth_size >= tenth_size / 2) ++tenth;
  // 999'960'000 ns arrives as 999 ms and 960'000 ns; the tenth rounds up to 10 and the result is
  // "1000.0ms". The unit was chosen before rounding and stays.
  if (tenth == 10) {
    ++whole;
    tenth = 0;
  }
  return fmt::format("{}.{}{}", whole, tenth, unit);
}

}  // namespace

std::string one_decimal(std::chrono::nanoseconds d) {
  // A negative duration counts as zero and prints "0.0ns"; cast directly, it would wrap to a huge
  // number of seconds.
  uint64_t ns = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
  constexpr uint64_t kSecond = 1'000'000'000;
  if (ns >= kSecond) return with_tenth(ns / kSecond, ns % kSecond, kSecond, "s");
  if (ns >= 1'000'000) return with_tenth(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
  if (ns >= 1'000) return with_tenth(ns / 1'000, ns % 1'000, 1'000, "\u00b5s");
  return fmt::format("{}.0ns", ns);
}

std::string_view Activity::kind_text() const {
  return kKindTexts[value.index()];
}

LogEntry Activity::log_entry() const {
  // An alternative without an overload here does not compile. The kind text is handed in because
  // an overload sees only its own struct, not the variant's index. Activities that concern no
  // single path leave the path empty.
  struct Render {
    std::string_view kind;
    LogEntry operator()(const Scanned& a) const {
      return {
          kind, a.path,
          fmt::format("{} files, {} to check, {}", a.files, a.to_check, one_decimal(a.elapsed))};
    }
    LogEntry operator()(const Captured& a) const {
      return {kind, a.path, fmt::format("{} bytes", a.bytes)};
    }
    LogEntry operator()(const Deleted& a) const { return {kind, a.path, {}}; }
    LogEntry operator()(const Hot& a) const {
      return {kind, a.path, "holding its files until it is quiet"};
    }
    LogEntry operator()(const Cooled& a) const { return {kind, a.path, {}}; }
    LogEntry operator()(const Deferred& a) const { return {kind, a.path, a.reason}; }
    LogEntry operator()(const Skipped& a) const { return {kind, a.path, a.reason}; }
    LogEntry operator()(const Uploaded& a) const {
      return {kind, {}, fmt::format("commit {}: {} changes, {} bytes", a.seq, a.changes, a.bytes)};
    }
    LogEntry operator()(const UploadRetry& a) const {
      return {kind, {}, fmt::format("attempt {}: {}", a.attempt, a.message)};
    }
    LogEntry operator()(const Received& a) const {
      return {kind, {}, fmt::format("{} changes from {}", a.count, a.from)};
    }
    LogEntry operator()(const AppliedChange& a) const {
      return {kind, a.path,
              a.deleted ? fmt::format("deleted on {}", a.from) : fmt::format("from {}", a.from)};
    }
    LogEntry operator()(const Conflict& a) const {
      return {kind, a.path, fmt::format("other version kept as {}", a.copy)};
    }
    LogEntry operator()(const Merged& a) const {
      return {kind, a.path, fmt::format("with {}'s edit", a.with)};
    }
    LogEntry operator()(const ShortLived& a) const {
      return {kind, a.path, "came and went before syncing"};
    }
    LogEntry operator()(const Compacted& a) const {
      return {kind,
              {},
              fmt::format("journal folded into {} entries, {} objects replaced", a.entries,
                          a.replaced)};
    }
    LogEntry operator()(const Held& a) const { return {kind, a.path, a.reason}; }
    LogEntry operator()(const Followed& a) const {
      // The repository takes the place of the path, and the commit is cut to its first 10
      // characters.
      return {kind, a.repo,
              fmt::format("{} moved to {} to match {}", a.branch, util::first_chars(a.head, 10),
                          a.device)};
    }
    LogEntry operator()(const Cleanup& a) const {
      // All seven arguments are uint64_t, so two in the wrong order would still compile and only
      // the text would be wrong.
      return {kind,
              {},
              fmt::format("{} packs deleted ({} bytes), {} condemned, {} needed again, {} bytes "
                          "repacked; {} bytes stored, {} in use",
                          a.deleted, a.deleted_bytes, a.condemned, a.revived, a.repacked,
                          a.stored_bytes, a.live_bytes)};
    }
    LogEntry operator()(const Error& a) const { return {kind, a.path, a.message}; }
  };
  return std::visit(Render{kind_text()}, value);
}

}  // namespace fernhold::engine
