// The plain vault description "config.json", as opening a vault reads it.

#include <cstdint>
#include <string_view>

#include "store/layout.h"
#include "store/repo.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fernhold;
  fuzz::MemoryBackend backend;
  (void)backend.put(store::layout::kConfig, util::ByteView(data, size));
  auto config = store::repo::read_config(backend);
  if (config) {
    auto again = store::Config::from_json(config->to_json());
    if (!again || !(*again == *config)) __builtin_trap();
  }
  return 0;
}
