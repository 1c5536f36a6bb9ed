#pragma once

namespace fernhold::platform {

// Whether the platform's file systems identify paths ignoring letter case.
// Linux compares paths exactly.
inline constexpr bool paths_ignore_case = false;

}  // namespace fernhold::platform
