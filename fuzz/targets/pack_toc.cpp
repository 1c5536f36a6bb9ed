// A pack's table of contents: sealed under the test key with the pack's own
// associated data, then opened and read as a list of entries.

#include <cstdint>
#include <string>

#include "store/pack.h"
#include "support.h"
#include "util/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fernhold;
  const store::Keys& keys = fuzz::test_keys();
  const std::string aad = store::pack::toc_aad("packs/0a/0a1b2c3d4e5f60718293a4b5c6d7e8f9");
  util::Bytes sealed = keys.seal_meta(aad, util::ByteView(data, size));
  auto plain = keys.open_meta(aad, sealed);
  // What this program seals, it opens again unchanged.
  if (!plain || *plain != util::Bytes(data, data + size)) __builtin_trap();
  auto entries = store::pack::entries_from_json(util::as_text(*plain));
  if (entries) {
    auto again = store::pack::entries_from_json(store::pack::entries_to_json(*entries));
    if (!again || *again != *entries) __builtin_trap();
  }
  return 0;
}
