#pragma once

// The failure type of every layer that has no error type of its own: an
// operating-system or library error code (its kind, possibly empty), the
// innermost message, and the contexts callers wrapped around it. Shown as
// the whole chain, outermost first: "connecting ~/code: opening the vault:
// No such file or directory (os error 2)".

#include <fmt/format.h>

#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace fernhold::util {

class [[nodiscard]] Error {
 public:
  // A failure described by `message`, with an optional code for callers that
  // need to tell kinds apart.
  explicit Error(std::string message, std::error_code code = {})
      : message_(std::move(message)), code_(code) {}

  // An errno value, shown as the system's message with its number.
  static Error from_errno(int err);
  // An error code, shown as its message (the system's text and number for
  // system errors).
  static Error from_code(std::error_code ec);
  // A caller's mistake (EINVAL), shown as `message`.
  static Error invalid_input(std::string message);

  // Wraps an outer context around the chain.
  Error& context(std::string outer) & {
    contexts_.push_back(std::move(outer));
    return *this;
  }
  Error&& context(std::string outer) && { return std::move(context(std::move(outer))); }

  std::error_code code() const { return code_; }
  bool not_found() const { return code_ == std::errc::no_such_file_or_directory; }
  // The innermost message, without contexts.
  const std::string& message() const { return message_; }
  // The whole chain: each context, outermost first, followed by ": ", then
  // the message.
  std::string to_string() const;

  friend bool operator==(const Error&, const Error&) = default;
  // Writes `to_string()`, for logs and test messages.
  friend std::ostream& operator<<(std::ostream& os, const Error& e);

 private:
  std::string message_;
  std::error_code code_;
  std::vector<std::string> contexts_;  // innermost first
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected(std::move(e));
}

// Adds `outer` to the chain of a failed result; a success passes through.
template <class T>
[[nodiscard]] Result<T> with_context(Result<T> r, std::string_view outer) {
  if (!r) r.error().context(std::string(outer));
  return r;
}

}  // namespace fernhold::util

// Formats as the whole chain, like `to_string`.
template <>
struct fmt::formatter<fernhold::util::Error> : fmt::formatter<std::string_view> {
  auto format(const fernhold::util::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
