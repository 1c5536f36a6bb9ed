#pragma once

#include "util/error.h"

namespace fernhold::devfilter {

// An I/O failure of the filter: the system's error code and message.
using Error = util::Error;
template <class T>
using Result = util::Result<T>;

}  // namespace fernhold::devfilter
