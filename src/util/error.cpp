/*
 * Builds errors from errno values, error codes and caller mistakes, and renders an error's chain
 * as one text.
 */
#include "util/error.h"

#include <ostream>

#include "util/os_error.h"

namespace fernhold::util {

Error Error::from_errno(int err) { return Error(os_error_text(err), os_error(err)); }

Error Error::from_code(std::error_code ec) {
  // System codes take the errno path so that both spellings of one failure read alike.
  if (ec.category() == std::system_category()) return from_errno(ec.value());
  return Error(ec.message(), ec);
}

Error Error::invalid_input(std::string message) {
  return Error(std::move(message), std::make_error_code(std::errc::invalid_argument));
}

std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << e.to_string();
}

std::string Error::to_string() const {
  std::string out;
  // Contexts are stored innermost first, hence the backward walk: message "c" wrapped in "b", then
  // "a", gives "a: b: c".
  for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) {
    out += *it;
    out += ": ";
  }
  out += message_;
  return out;
}

}  // namespace fernhold::util
