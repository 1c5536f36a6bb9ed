#pragma once

// Where another sync application can keep a file's content online only, the
// file's status says so and opening it would start a download. Readers ask
// this service before they open a file; tests give their own answer.

#include "platform/files.h"

namespace fernhold::platform {

class ContentPlacement {
 public:
  virtual ~ContentPlacement() = default;
  // Whether the file with this status (read following links) has its
  // content elsewhere, so that it must not be opened. Any thread may ask at
  // any time.
  virtual bool elsewhere(const FileStatus& status) const = 0;
};

// The platform's answer. Linux file systems have no such placeholders: the
// content is always here.
const ContentPlacement& local_content();

}  // namespace fernhold::platform
