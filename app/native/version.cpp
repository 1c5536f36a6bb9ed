#include "app/native/version.h"

namespace fernhold::app {

std::string_view version() {
  return FERNHOLD_VERSION;
}

}  // namespace fernhold::app
