#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace fernhold::devfilter {

// An I/O failure of the filter: its kind, as an error code, and the text a
// user or a log line sees.
struct Error {
  std::error_code code;
  std::string message;

  // An operating-system error number, shown with the system's message.
  static Error from_errno(int err);
  // A caller's mistake, shown as `message`.
  static Error invalid_input(std::string message);

  bool not_found() const { return code == std::errc::no_such_file_or_directory; }
  const std::string& to_string() const { return message; }

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace fernhold::devfilter
