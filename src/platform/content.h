#pragma once

#include <sys/stat.h>

#include <atomic>

namespace fernhold::platform {

// Where another sync application can keep a file's content online only, the
// file's status says so and opening it would start a download. Linux file
// systems have no such placeholders, so the answer here is always false.
using ContentProbe = bool (*)(const struct stat& status);

// Tests replace the answer to exercise callers; nullptr restores the platform's.
inline std::atomic<ContentProbe> content_not_local_override{nullptr};

// Whether the file with this status (read following links) has its content
// elsewhere, so that it must not be opened.
inline bool content_not_local(const struct stat& status) {
  if (ContentProbe probe = content_not_local_override.load()) return probe(status);
  return false;
}

}  // namespace fernhold::platform
