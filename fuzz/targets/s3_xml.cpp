// What an S3 server answers in XML: a bucket listing page and an error body,
// then what the vault makes of the listed names (device records, condemned
// packs, journal numbers, the newest checkpoint).

#include <cstdint>
#include <string>
#include <vector>

#include "store/layout.h"
#include "store/model.h"
#include "store/repo.h"
#include "store/s3.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fernhold;
  util::ByteView body(data, size);
  (void)store::s3::parse_error(body);
  auto page = store::s3::parse_list_page(body);
  if (!page) return 0;
  std::vector<std::string> keys = page->objects;
  keys.insert(keys.end(), page->prefixes.begin(), page->prefixes.end());
  for (const std::string& key : keys) {
    (void)store::layout::device_of_record(key);
    (void)store::layout::condemned_pack(key);
    (void)store::layout::is_checkpoint(key);
    (void)store::model::seq_of(key);
    (void)store::model::device_of(key);
  }
  (void)store::layout::next_seq(keys);
  (void)store::repo::latest_checkpoint(keys);
  return 0;
}
