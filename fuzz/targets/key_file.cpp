// The key file "keys/master.json": read, then unwrapped with a passphrase.
// Parameters above the format's maxima must be refused before Argon2 runs;
// below them the target lets Argon2 run only when it is cheap.

#include <cstdint>
#include <string_view>

#include "store/format.h"
#include "store/wrap.h"
#include "support.h"
#include "util/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fernhold;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto wrapped = store::WrappedKey::from_json(text);
  if (!wrapped) return 0;
  auto again = store::WrappedKey::from_json(wrapped->to_json());
  if (!again || !(*again == *wrapped)) __builtin_trap();

  namespace format = store::format;
  const bool refused = wrapped->m_kib > format::kMaxArgonMemoryKib ||
                       wrapped->t > format::kMaxArgonPasses || wrapped->p > format::kMaxArgonLanes;
  const bool cheap = wrapped->m_kib <= 64 && wrapped->t <= 2 && wrapped->p <= 4;
  if (refused || cheap) {
    auto key = wrapped->unwrap(util::as_bytes("passphrase"),
                               util::as_bytes("0123456789abcdef0123456789abcdef"));
    if (refused && key) __builtin_trap();
  }
  return 0;
}
