#include "platform/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace fernhold::platform {
namespace {

// The XDG rules ignore a relative value.
std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* under_home) {
  if (auto xdg = env_var(variable); xdg && !xdg->empty() && xdg->front() == '/') {
    return std::filesystem::path(*xdg);
  }
  if (auto home = home_dir()) return *home / under_home;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (auto home = env_var("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::filesystem::path> app_support_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> config_home() {
  return xdg_dir("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> cache_home() {
  return xdg_dir("XDG_CACHE_HOME", ".cache");
}

std::filesystem::path temp_dir() {
  if (auto tmp = env_var("TMPDIR"); tmp && !tmp->empty()) return std::filesystem::path(*tmp);
  return "/tmp";
}

}  // namespace fernhold::platform
