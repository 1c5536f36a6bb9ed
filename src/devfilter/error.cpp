/*
 * Builds the filter's errors, pairing a code from errno or a fixed invalid_argument with its
 * message text.
 */
#include "devfilter/error.h"

#include "util/os_error.h"

namespace fernhold::devfilter {

Error Error::from_errno(int err) {
  return {util::os_error(err), util::os_error_text(err)};
}

Error Error::invalid_input(std::string message) {
  return {std::make_error_code(std::errc::invalid_argument), std::move(message)};
}

}  // namespace fernhold::devfilter
