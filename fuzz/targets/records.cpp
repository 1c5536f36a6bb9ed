// The vault's metadata records: every record type's strict JSON reader. The
// first byte picks the type, the rest is the record's text. Whatever a
// reader accepts must come back unchanged through its writer.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/model.h"
#include "store/pack.h"
#include "support.h"

namespace {

using namespace fernhold;

template <class T>
void read_and_rewrite(std::string_view text) {
  auto record = T::from_json(text);
  if (!record) return;
  auto again = T::from_json(record->to_json());
  if (!again || !(*again == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t type = in.byte();
  std::string_view text = in.rest();
  switch (type % 8) {
    case 0:
      read_and_rewrite<store::FileVersion>(text);
      break;
    case 1:
      read_and_rewrite<store::JournalSegment>(text);
      break;
    case 2:
      read_and_rewrite<store::Checkpoint>(text);
      break;
    case 3:
      read_and_rewrite<store::DeviceInfo>(text);
      break;
    case 4:
      read_and_rewrite<store::VaultSettings>(text);
      break;
    case 5:
      read_and_rewrite<store::IndexSegment>(text);
      break;
    case 6:
      read_and_rewrite<store::GitTag>(text);
      break;
    case 7: {
      // What readers of a segment do next: fill in authors and vectors.
      auto segment = store::JournalSegment::from_json(text);
      if (segment) segment->normalize();
      break;
    }
  }
  return 0;
}
