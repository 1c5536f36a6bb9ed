/*
 * Reads variables, base folders, the executable's path and the process id straight from the
 * system. The folder lookups build on one another: `config_home` and `cache_home` go through
 * `xdg_home`, which tries the variable and then `home_dir`, which tries $HOME and then the
 * password database. Nothing is cached, so a later call sees a changed environment.
 */
#include "platform/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace fernhold::platform {
namespace {

std::optional<std::filesystem::path> xdg_home(const char* variable, const char* fallback) {
  // A relative value is invalid by the XDG rules and is ignored.
  if (auto v = env_var(variable); v && !v->empty() && v->front() == '/') return *v;
  if (auto home = home_dir()) return *home / fallback;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::filesystem::path> home_dir() {
  if (auto v = env_var("HOME"); v && !v->empty()) return *v;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no size to suggest; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A missing entry is no error to getpwuid_r: it returns 0 and leaves `found` null. The entry's
  // strings lie in `buf`, so the path must be copied out before returning.
  if (getpwuid_r(geteuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found ||
      !found->pw_dir || !*found->pw_dir) {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> config_home() {
  return xdg_home("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> cache_home() {
  return xdg_home("XDG_CACHE_HOME", ".cache");
}

util::Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return util::fail(util::Error::from_code(ec));
  return p;
}

int process_id() {
  return static_cast<int>(getpid());
}

}  // namespace fernhold::platform
