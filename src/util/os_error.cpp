#include "util/os_error.h"

#include <fmt/format.h>

#include <cstring>

namespace fernhold::util {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, err);
}

}  // namespace fernhold::util
