/*
 * Implements `Environment` on the process's own variables, account entry and host name, and
 * derives folders from whichever `Environment` the caller passes. The folder functions share one
 * convention: an empty path means that no folder could be determined, and it is passed on instead
 * of being extended into a relative path.
 */
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/environment.h"

extern char** environ;

namespace fernhold::platform {
namespace {

namespace fs = std::filesystem;

class SystemEnvironment final : public Environment {
 public:
  std::optional<std::string> variable(std::string_view name) const override {
    // A string_view need not end in a null byte, which getenv needs, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }

  std::vector<std::string> variables() const override {
    std::vector<std::string> all;
    // The entries are whole "NAME=value" strings. `environ` itself may be null, e.g. after
    // clearenv.
    for (char** e = environ; e && *e; ++e)
      all.emplace_back(*e);
    return all;
  }

  fs::path home() const override {
    if (std::string home = value("HOME"); !home.empty()) return home;
    // The account's entry, as the shell would find it.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry;
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found ||
        !found->pw_dir) {
      return {};
    }
    return found->pw_dir;
  }

  std::string host_name() const override {
    // gethostname may leave a cut-off name without its null byte; the last byte, zeroed here and
    // kept out of the length below, ends it.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
  }
};

// An XDG folder variable when it holds an absolute path, else `fallback`
// below the home folder.
fs::path xdg_folder(const Environment& env, std::string_view variable, const char* fallback) {
  fs::path set = env.value(variable);
  // An empty or relative value is not absolute, so both fall through to the home folder.
  if (set.is_absolute()) return set;
  fs::path home = env.home();
  if (home.empty()) return {};
  return home / fallback;
}

fs::path inside(fs::path folder) {
  // Appending to an empty path would give the relative "Fernhold", a folder below the working
  // folder.
  if (folder.empty()) return {};
  return folder / "Fernhold";
}

}  // namespace

std::shared_ptr<const Environment> system_environment() {
  static const auto env = std::make_shared<const SystemEnvironment>();
  return env;
}

fs::path data_home(const Environment& env) {
  // The override is taken as it is: FERNHOLD_HOME=/srv/f gives /srv/f, while XDG_DATA_HOME=/x
  // gives /x/Fernhold.
  if (std::string own = env.value("FERNHOLD_HOME"); !own.empty()) return own;
  return inside(xdg_folder(env, "XDG_DATA_HOME", ".local/share"));
}

fs::path cache_home(const Environment& env) {
  return inside(xdg_folder(env, "XDG_CACHE_HOME", ".cache"));
}

fs::path config_home(const Environment& env) {
  // Unlike the data and cache folders, this is the shared base folder, without "Fernhold"
  // appended.
  return xdg_folder(env, "XDG_CONFIG_HOME", ".config");
}

fs::path aws_credentials_file(const Environment& env) {
  if (std::string file = env.value("AWS_SHARED_CREDENTIALS_FILE"); !file.empty()) return file;
  fs::path home = env.home();
  if (home.empty()) return {};
  return home / ".aws" / "credentials";
}

}  // namespace fernhold::platform
