#pragma once

// Content-defined chunking (FastCDC, 2020 form, normalisation level 1): cut
// points depend on the content alone, so an edit changes only the chunks
// around it and the others keep their ids.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "store/error.h"
#include "store/format.h"
#include "util/bytes.h"

namespace fernhold::store::chunk {

using util::Bytes;
using util::ByteView;

// Fixed sizes of the system; every vault records them when it is made.
inline constexpr size_t kMinSize = 64 * 1024;              // content up to this is one chunk
inline constexpr size_t kAvgSize = 1024 * 1024;            // where the cut masks change
inline constexpr size_t kMaxSize = format::kMaxChunkSize;  // a chunk is cut here at the latest

// Harder to match before the average size (21 one-bits), easier after (19).
inline constexpr uint64_t kMaskS = 0x0000d91767537000;
inline constexpr uint64_t kMaskL = 0x0000d91707537000;

// gear[b]: the first 8 bytes, big endian, of the MD5 digest of 64 bytes all
// equal to b. Other computers writing to the same vault must use this very
// table to find the same boundaries.
extern const std::array<uint64_t, 256> kGear;

// Length of the first chunk of `rest`, all that remains of the content.
size_t cut(ByteView rest);

// The chunks of `data`, in order, as views into it. Empty content has none.
std::vector<ByteView> split(ByteView data);

// Fills up to `out.size()` bytes and says how many; 0 means the end of the
// content.
using Reader = std::function<util::Result<size_t>(std::span<uint8_t> out)>;

// The chunks of a reader's content, pulled one at a time: the same chunks
// `split` gives for the same content, holding no more than one maximum-size
// window of it.
class Stream {
 public:
  explicit Stream(Reader reader) : reader_(std::move(reader)) {}

  // The next chunk, or none after the last. A failed read (an interruption
  // included) is an `Io` error reading "I/O error: " and the reader's message,
  // and ends the sequence.
  [[nodiscard]] Result<std::optional<Bytes>> next();

 private:
  Reader reader_;
  std::unique_ptr<uint8_t[]> window_;  // kMaxSize bytes, the first `filled_` in use
  size_t filled_ = 0;
  bool ended_ = false;  // the reader reported the end, or failed
};

inline Stream stream(Reader reader) {
  return Stream(std::move(reader));
}

}  // namespace fernhold::store::chunk
