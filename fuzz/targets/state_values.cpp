// Values the state database gives back: version vectors and git tags as
// JSON text, content hashes and chunk lists as blobs. Reading never fails:
// what cannot be read is empty.

#include <cstdint>
#include <optional>
#include <string>

#include "engine/state/sql.h"
#include "engine/state/state.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fernhold;
  fuzz::Input in(data, size);
  uint8_t which = in.byte();
  std::string_view value = in.rest();
  switch (which % 4) {
    case 0: {
      auto vv = engine::parse_vv(value);
      if (engine::parse_vv(engine::vv_json(vv)) != vv) __builtin_trap();
      break;
    }
    case 1: {
      auto git = engine::read_git(std::string(value));
      if (engine::read_git(engine::git_json(git)) != git) __builtin_trap();
      break;
    }
    case 2:
      (void)engine::read_hash(util::to_bytes(value));
      break;
    case 3:
      if (engine::read_chunks(util::to_bytes(value)).size() != value.size() / 32) __builtin_trap();
      break;
  }
  return 0;
}
