#include "platform/dirs.h"

#include "platform/user_env.h"

namespace fernhold::platform {
namespace {

// The XDG rules ignore a relative value.
std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* under_home) {
  const UserEnv& env = *system_env();
  if (auto xdg = env.var(variable); xdg && !xdg->empty() && xdg->front() == '/') {
    return std::filesystem::path(*xdg);
  }
  if (auto home = env.home_dir()) return *home / under_home;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> env_var(const char* name) { return system_env()->var(name); }

std::optional<std::filesystem::path> home_dir() { return system_env()->home_dir(); }

std::optional<std::filesystem::path> app_support_dir() { return user_data_dir(*system_env()); }

std::optional<std::filesystem::path> config_home() {
  return xdg_dir("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> cache_home() { return xdg_dir("XDG_CACHE_HOME", ".cache"); }

std::filesystem::path temp_dir() { return temp_dir(*system_env()); }

}  // namespace fernhold::platform
