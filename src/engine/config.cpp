#include "engine/config.h"

#include <array>
#include <span>

#include "engine/paths.h"
#include "platform/inotify.h"
#include "platform/paths.h"
#include "platform/user_env.h"
#include "util/blake3.h"
#include "util/hex.h"
#include "util/utf8.h"

namespace fernhold::engine {
namespace {

constexpr std::string_view kProduct = "Fernhold";

// Folders whose paths differ only in letter case are one folder only where
// the file system ignores case; a port to such a system lower-cases the text
// here (full Unicode lower-case mapping) before hashing.
static_assert(!platform::paths_ignore_case, "state keys must fold case on this platform");

}  // namespace

Config::Config(std::filesystem::path root_path)
    : root(std::move(root_path)),
      state_path(default_state_path(root)),
      watch(platform::start_watching) {}

std::string state_key(const std::filesystem::path& root) {
  const std::string text = util::lossy_utf8(normal_form(root.native()));
  auto digest = util::blake3::hash(util::as_bytes(text));
  return util::to_hex(std::span(digest).first(8));
}

std::filesystem::path state_path_under(const std::filesystem::path& data_dir,
                                       const std::filesystem::path& root) {
  return data_dir / kProduct / state_key(root) / "state.db";
}

std::filesystem::path default_state_path(const std::filesystem::path& root,
                                         const platform::UserEnv& env) {
  if (auto data = platform::user_data_dir(env)) return state_path_under(*data, root);
  return state_path_under(platform::temp_dir(env), root);
}

}  // namespace fernhold::engine
