// What git prints for the adapter: `ls-tree -r -z`, `diff --raw -z` and
// `hash-object --stdin-paths`, and the trimmed text of any output.

#include <cstdint>

#include "engine/git/git.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fernhold;
  fuzz::Input in(data, size);
  uint8_t which = in.byte();
  util::ByteView out = util::as_bytes(in.rest());
  switch (which % 4) {
    case 0:
      (void)engine::git::parse_tree(out);
      break;
    case 1:
      (void)engine::git::parse_changed(out);
      break;
    case 2:
      (void)engine::git::parse_ids(out);
      break;
    case 3:
      (void)engine::git::text(out);
      (void)engine::git::same_blob(out, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
      break;
  }
  return 0;
}
