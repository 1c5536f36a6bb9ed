#pragma once

// The one storage interface of a vault: a flat map from text keys to whole
// byte strings, listable by prefix. What the keys mean is the vault
// layout's business, not the back end's.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.h"
#include "util/bytes.h"

namespace fernhold::store {

using util::Bytes;
using util::ByteView;

// Implementations are shared by several threads at once (engine, upload
// thread, maintenance thread, parallel readers) and must accept concurrent
// calls. Every call blocks until done; none caches anything.
class Backend {
 public:
  virtual ~Backend() = default;

  // Makes the location ready for a new vault's first object: a folder back
  // end creates its folder.
  [[nodiscard]] virtual Result<void> make_ready() { return {}; }

  // Stores the whole object, replacing any object under the key. Readers see
  // the old or the new object, never a part.
  [[nodiscard]] virtual Result<void> put(std::string_view key, ByteView data) = 0;
  // The whole object; NotFound carrying the key when there is none.
  [[nodiscard]] virtual Result<Bytes> get(std::string_view key) = 0;
  // `len` bytes from `offset`; NotFound carrying the key when there is no object.
  [[nodiscard]] virtual Result<Bytes> get_range(std::string_view key, uint64_t offset,
                                                uint64_t len) = 0;
  [[nodiscard]] virtual Result<bool> exists(std::string_view key) = 0;
  // Removes the object; removing a key that holds nothing succeeds.
  // (The operation the vault layout calls "delete".)
  [[nodiscard]] virtual Result<void> remove(std::string_view key) = 0;
  // Every key beginning with `prefix` (plain text, not a folder), ascending
  // byte order.
  [[nodiscard]] virtual Result<std::vector<std::string>> list(std::string_view prefix) = 0;
  // Names of the folders directly below the root, ascending byte order.
  [[nodiscard]] virtual Result<std::vector<std::string>> folders() = 0;
  // The keys `list(prefix)` gives that are strictly greater than `after`, in
  // ascending byte order. The default filters `list`.
  [[nodiscard]] virtual Result<std::vector<std::string>> list_after(std::string_view prefix,
                                                                    std::string_view after);
};

}  // namespace fernhold::store
