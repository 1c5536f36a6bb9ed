#pragma once

namespace fernhold::platform {

// Whether the file systems this build targets treat names that differ only in
// case as the same file. Linux file systems do not, so folders and files are
// identified, and gitignore rules matched, byte for byte.
inline constexpr bool paths_ignore_case = false;

}  // namespace fernhold::platform
