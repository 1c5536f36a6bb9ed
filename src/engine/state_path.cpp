#include "engine/state_path.h"

#include <string>

#include "util/blake3.h"
#include "util/bytes.h"
#include "util/hex.h"
#include "util/utf8.h"

namespace fernhold::engine {

std::filesystem::path default_state_path(const std::filesystem::path& root,
                                         const platform::UserEnv& env) {
  std::filesystem::path rebuilt;
  bool first = true;
  for (const auto& part : root) {
    // An empty last element stands for a trailing separator; "." only
    // counts at the start.
    bool skip = part.empty() || (part == "." && !first);
    first = false;
    if (!skip) rebuilt /= part;
  }
  std::string text = util::lossy_utf8(rebuilt.native());
  auto digest = util::blake3::hash(util::as_bytes(text));
  std::string key = util::to_hex(std::span(digest).first(8));
  return platform::app_data_dir(env) / key / "state.db";
}

}  // namespace fernhold::engine
