#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

#include "util/error.h"

#include "util/clock.h"

namespace fernhold::store {

// Every failure of the vault store. `NotFound` carries meaning for callers
// (default settings, first registration, a listing that changed under a
// reader); the others are passed on and shown.
class [[nodiscard]] Error {
 public:
  enum class Kind { Io, Backend, NotFound, Corrupt, WrongPassphrase, AlreadyExists, Stopped };

  // An operating-system error as `Io`, displayed as the system's message
  // with its number. Use `from_io` where a missing file means `NotFound`.
  static Error io(std::error_code ec);
  // `Io` with a message of our own (a thread that failed to start, say).
  static Error io(std::error_code ec, std::string message);
  // The store's conversion of an I/O error: "not found" becomes `NotFound`
  // carrying the error's text, anything else `Io`.
  static Error from_io(std::error_code ec);
  static Error from_errno(int err) { return from_io({err, std::system_category()}); }
  // A failure of the platform or util layers: converted as `from_io` when
  // it carries a code, else an `Io` error with its text.
  static Error from_util(const util::Error& e);

  static Error backend(std::string message) { return Error(Kind::Backend, std::move(message)); }
  static Error not_found(std::string what) { return Error(Kind::NotFound, std::move(what)); }
  static Error corrupt(std::string what) { return Error(Kind::Corrupt, std::move(what)); }
  static Error wrong_passphrase() { return Error(Kind::WrongPassphrase, {}); }
  static Error already_exists() { return Error(Kind::AlreadyExists, {}); }
  static Error stopped() { return Error(Kind::Stopped, {}); }

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  // The variant's text: the backend message, the missing key, what is damaged,
  // or the I/O message. Empty for the variants without one.
  const std::string& payload() const { return payload_; }
  // The I/O error code of an `Io` error.
  std::error_code code() const { return code_; }

  // What users and log lines see.
  std::string to_string() const;
  // Variant name, with the payload in parentheses where there is one.
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::string payload, std::error_code ec = {})
      : kind_(kind), payload_(std::move(payload)), code_(ec) {}

  Kind kind_;
  std::string payload_;
  std::error_code code_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected(std::move(e));
}

// Wall-clock milliseconds since the Unix epoch (0 before it): the stamp of
// every time the store writes into a vault record.
using util::now_ms;

}  // namespace fernhold::store
