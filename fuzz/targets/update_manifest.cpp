// The published update description, and the version and address it carries
// as the updater reads them.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/native/semver.h"
#include "app/native/update.h"
#include "app/native/update_http.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fernhold::app;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = update::read_manifest(text);
  if (!manifest) return 0;
  (void)update::url_allowed(manifest->url, false);
  std::string_view published = manifest->version;
  while (published.starts_with('v'))
    published.remove_prefix(1);
  auto version = parse_semver(published);
  if (!version) return 0;
  const std::string version_text = version->to_string();
  auto again = parse_semver(version_text);
  if (!again || again->to_string() != version_text) __builtin_trap();
  // The version names the downloaded archive: it must stay one plain name.
  const std::string name = update::archive_name(version_text);
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) __builtin_trap();
  if (update::downloaded_version(name) != version_text) __builtin_trap();
  return 0;
}
