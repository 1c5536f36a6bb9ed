#pragma once

#include <string_view>
#include <variant>

#include "devfilter/entry.h"
#include "devfilter/level.h"
#include "devfilter/reason.h"

namespace fernhold::devfilter {

// Whether one entry syncs.
struct Decision {
  struct Skip {
    Reason reason;
  };
  struct Keep {
    // A "!" rule named the entry; such a directory syncs even when signed.
    bool whitelisted = false;
  };
  std::variant<Skip, Keep> value;

  const Skip* skip() const { return std::get_if<Skip>(&value); }
  const Keep* keep() const { return std::get_if<Keep>(&value); }
};

// Decides about the entry at `path` (its directory's path joined with its
// name) from the rules of the directory that holds it. Reads no file.
Decision decide(std::string_view path, const Entry& entry, const Rules& rules);

}  // namespace fernhold::devfilter
