#pragma once

// Reading a file of a synced folder without disturbing it: never opening a
// file whose content is not on this computer, never blocking on a pipe,
// socket or device, and telling the caller when the file changed while it
// was being read.

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <variant>

#include "platform/content.h"

#include "util/blake3.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/file_time.h"

namespace fernhold::gentle {

// The result of a read that did not fail.
struct Outcome {
  // The whole content was delivered: `len` bytes, the size the file had when
  // it was opened, last modified at `modified`.
  struct Complete {
    uint64_t len = 0;
    util::FileTime modified;
    friend bool operator==(const Complete&, const Complete&) = default;
  };
  // The read gave way because another program needed the file.
  struct Yielded {
    friend bool operator==(const Yielded&, const Yielded&) = default;
  };
  // Another program holds the file exclusively.
  struct Locked {
    friend bool operator==(const Locked&, const Locked&) = default;
  };
  // The file changed while it was read; what the sink received is unusable.
  struct Changed {
    friend bool operator==(const Changed&, const Changed&) = default;
  };
  // The file's content is not on this computer; it was not opened.
  struct Dataless {
    friend bool operator==(const Dataless&, const Dataless&) = default;
  };

  std::variant<Complete, Yielded, Locked, Changed, Dataless> value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Receives a file's content in file order, in blocks of at most 8192 bytes.
class Sink {
 public:
  virtual ~Sink() = default;
  // Takes every byte of `block` or fails.
  [[nodiscard]] virtual util::Result<void> write_all(util::ByteView block) = 0;
};

// Collects the whole content.
class BytesSink final : public Sink {
 public:
  [[nodiscard]] util::Result<void> write_all(util::ByteView block) override {
    data.insert(data.end(), block.begin(), block.end());
    return {};
  }
  util::Bytes data;
};

// Hashes the content without keeping it.
class HashSink final : public Sink {
 public:
  [[nodiscard]] util::Result<void> write_all(util::ByteView block) override {
    hasher.update(block);
    return {};
  }
  util::blake3::Hasher hasher;
};

// Errors the reader makes itself (all others are the system's, unchanged).
enum class Errc {
  // A pipe, socket, device or directory: reading one could block or never end.
  not_regular_file = 1,
};
const std::error_category& error_category();
inline std::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), error_category()};
}

// Reads the file at `path` into `sink`. A symbolic link is not followed (the
// open fails). Errors from the file system and from the sink are returned
// unchanged; the sink may have received data when an error or `Changed`
// comes back, and the caller discards it. `placement` says which files keep
// their content elsewhere (`Dataless`); the platform's by default.
[[nodiscard]] util::Result<Outcome> read(
    const std::filesystem::path& path, Sink& sink,
    const platform::ContentPlacement& placement = platform::local_content());

}  // namespace fernhold::gentle

template <>
struct std::is_error_code_enum<fernhold::gentle::Errc> : std::true_type {};
