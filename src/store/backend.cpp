/*
 * Lists the whole prefix before dropping keys up to and including `after`, so every page costs a
 * full listing.
 */
#include "store/backend.h"

namespace fernhold::store {

Result<std::vector<std::string>> Backend::list_after(std::string_view prefix,
                                                     std::string_view after) {
  auto keys = list(prefix);
  if (!keys) return keys;
  std::erase_if(*keys, [&](const std::string& k) { return std::string_view(k) <= after; });
  return keys;
}

}  // namespace fernhold::store
