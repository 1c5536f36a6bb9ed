#pragma once

// One thing the engine did or noticed. Every activity becomes a row of the
// folder's activity log and is passed to the activity callback; the log rows
// outlive the program, so the kind texts and rendered details never change.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace fernhold::engine {

// An activity as the log stores it.
struct LogEntry {
  std::string_view kind;  // one of the fixed kind texts
  std::string path;
  std::string detail;
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

struct Activity {
  struct Scanned {
    std::string path;
    std::chrono::nanoseconds elapsed{0};
    uint64_t files = 0;
    uint64_t to_check = 0;
  };
  struct Captured {
    std::string path;
    uint64_t bytes = 0;
  };
  struct Deleted {
    std::string path;
  };
  // A project whose files are held until it is quiet.
  struct Hot {
    std::string path;
  };
  struct Cooled {
    std::string path;
  };
  struct Deferred {
    std::string path;
    std::string reason;
  };
  struct Skipped {
    std::string path;
    std::string reason;
  };
  struct Uploaded {
    uint64_t seq = 0;
    uint64_t changes = 0;
    uint64_t bytes = 0;
  };
  struct UploadRetry {
    std::string message;
    uint32_t attempt = 0;
  };
  struct Received {
    std::string from;
    uint64_t count = 0;
  };
  struct AppliedChange {
    std::string path;
    std::string from;
    bool deleted = false;
  };
  struct Conflict {
    std::string path;
    std::string copy;
  };
  struct Merged {
    std::string path;
    std::string with;
  };
  struct ShortLived {
    std::string path;
  };
  struct Compacted {
    uint64_t entries = 0;
    uint64_t replaced = 0;
  };
  struct Held {
    std::string path;
    std::string reason;
  };
  // A branch moved to another computer's commit.
  struct Followed {
    std::string repo;
    std::string branch;
    std::string head;
    std::string device;
  };
  // The results of one vault cleanup run.
  struct Cleanup {
    uint64_t deleted = 0;
    uint64_t deleted_bytes = 0;
    uint64_t condemned = 0;
    uint64_t revived = 0;
    uint64_t repacked = 0;
    uint64_t stored_bytes = 0;
    uint64_t live_bytes = 0;
  };
  struct Error {
    std::string path;
    std::string message;
  };

  // The order is the kind's number.
  using Kind = std::variant<Scanned, Captured, Deleted, Hot, Cooled, Deferred, Skipped, Uploaded,
                            UploadRetry, Received, AppliedChange, Conflict, Merged, ShortLived,
                            Compacted, Held, Followed, Cleanup, Error>;
  static constexpr size_t kKinds = std::variant_size_v<Kind>;

  template <class T>
  requires std::is_constructible_v<Kind, T&&> Activity(T&& kind) : value(std::forward<T>(kind)) {}

  size_t number() const { return value.index(); }
  std::string_view kind_text() const;
  // The kind text, path and detail of the log row.
  LogEntry log_entry() const;
  // The same three texts, for the activity callback.
  LogEntry describe() const { return log_entry(); }

  Kind value;
};

// A duration with one decimal and its unit: "2.3s", "850.0ms", "12.5µs",
// "40.0ns". The tenth is rounded half up; a carry stays in the chosen unit.
std::string one_decimal(std::chrono::nanoseconds d);

}  // namespace fernhold::engine
