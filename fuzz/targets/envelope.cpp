// Sealed envelopes and what lies behind them. The input is sealed with the
// fixed test key so that the fuzzer reaches the decompression and the inner
// chunk envelope; the raw input is also opened as it stands.

#include <cstdint>
#include <string_view>

#include "store/crypto.h"
#include "support.h"
#include "util/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fernhold;
  const store::Keys& keys = fuzz::test_keys();
  util::ByteView input(data, size);
  constexpr std::string_view kAad = "journal/d/00000000000000000001";

  // As stored: almost always refused, never a crash.
  (void)store::open(keys.meta_key(), util::as_bytes(kAad), input);

  // A metadata record: the sealed bytes are a zstd stream.
  util::Bytes meta = store::seal(keys.meta_key(), util::as_bytes(kAad), input);
  (void)keys.open_meta(kAad, meta);

  // A chunk: the sealed bytes are the raw/zstd marker and the body. The id
  // is the content's own when the body is raw, so that the check passes.
  store::ChunkId id{};
  if (!input.empty() && input[0] == 0x00) id = keys.chunk_id(input.subspan(1));
  util::Bytes chunk = store::seal(keys.chunk_key(), id.bytes, input);
  (void)keys.open_chunk(id, chunk);
  return 0;
}
