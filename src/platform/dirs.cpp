#include "platform/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace fernhold::platform {
namespace {

std::optional<std::filesystem::path> absolute_dir(const std::optional<std::string>& value) {
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

std::optional<std::filesystem::path> password_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found ||
      !found->pw_dir) {
    return std::nullopt;
  }
  return absolute_dir(std::string(found->pw_dir));
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::filesystem::path> user_data_dir(const EnvLookup& env) {
  // A relative value is invalid under the XDG rules and is ignored.
  if (auto data = absolute_dir(env("XDG_DATA_HOME"))) return data;
  auto home = absolute_dir(env("HOME"));
  if (!home) home = password_home();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

}  // namespace fernhold::platform
