/*
 * Answers the version and processor fixed when compiling; other processors stop the build.
 */
#include "app/native/version.h"

namespace fernhold::app {

std::string_view version() {
  return FERNHOLD_VERSION;
}

std::string_view architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
#error "name this processor"
#endif
}

}  // namespace fernhold::app
