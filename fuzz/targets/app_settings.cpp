// The application's settings file "app.json", and the folder paths it
// holds as the path guards compare them.

#include <cstdint>
#include <string_view>

#include "app/native/settings.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fernhold;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = app::Config::parse(text);
  if (!config) return 0;
  auto again = app::Config::parse(config->text());
  if (!again || !(*again == *config)) __builtin_trap();
  for (const app::FolderConfig& f : config->folders) {
    std::string key = app::normalized(f.path);
    // A folder's own path lies inside it; nothing ".." climbs out survives.
    if (!f.path.empty() && !app::key_inside(key, key)) __builtin_trap();
    if (key.find("/../") != std::string::npos || key.ends_with("/..")) __builtin_trap();
    (void)config->owner_of(f.path / "x");
  }
  return 0;
}
