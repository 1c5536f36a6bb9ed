// Recovery keys as a person types them: whatever decodes must be a key whose
// own text decodes to it again.

#include <cstdint>
#include <string_view>

#include "account/recovery.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fernhold::account;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = recovery::decode(text);
  if (!key) return 0;
  auto again = recovery::decode(recovery::encode(*key));
  if (!again || *again != *key) __builtin_trap();
  return 0;
}
