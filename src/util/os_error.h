#pragma once

#include <string>
#include <system_error>

namespace fernhold::util {

// The operating system's message for an error number with the number itself,
// as "No such file or directory (os error 2)".
std::string os_error_text(int err);

// An errno value as a std::error_code in the system category.
inline std::error_code os_error(int err) { return {err, std::system_category()}; }

}  // namespace fernhold::util
