// Setup texts and their codes: the text as pasted (spaces and line breaks
// anywhere), the typed code, and the bundle the code opens. Opening under a
// code costs an Argon2 derivation, so the bundle is read directly and the
// whole chain runs only where it stops before the derivation.

#include <cstdint>
#include <string_view>

#include "account/setup.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fernhold::account;
  fernhold::fuzz::Input in(data, size);
  uint8_t which = in.byte();
  switch (which % 3) {
    case 0: {
      std::string_view text = in.rest();
      auto sealed = setup::sealed_of(text);
      if (sealed && sealed->size() < 16) {
        if (setup::open(text, "AAAA-BBBB-CCCC")) __builtin_trap();
      }
      break;
    }
    case 1: {
      auto bundle = setup::Bundle::from_json(in.rest());
      if (bundle) {
        auto again = setup::Bundle::from_json(bundle->to_json());
        if (!again || again->from != bundle->from ||
            again->folders.size() != bundle->folders.size())
          __builtin_trap();
      }
      break;
    }
    case 2: {
      std::string code = setup::normalize(in.rest());
      if (setup::normalize(code) != code) __builtin_trap();
      break;
    }
  }
  return 0;
}
