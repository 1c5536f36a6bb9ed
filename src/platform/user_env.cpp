/*
 * Turns environment variables into folder paths. The folder functions reach the environment only
 * through the UserEnv they are given, so the same fallback rules run on the real process and on a
 * made-up map. Each call reads the variables afresh, and a returned path need not exist, since no
 * folder is checked or created here.
 */
#include "platform/user_env.h"

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

extern char** environ;

namespace fernhold::platform {

namespace {

// An XDG base folder: the variable when it holds an absolute path (the rules
// ignore a relative one), else `under_home` in the home folder.
std::optional<std::filesystem::path> xdg_dir(const UserEnv& env, std::string_view variable,
                                             const char* under_home) {
  // The empty test must come before front(), which is undefined on an empty string. A value such
  // as "data" fails the slash test and falls through to the home folder.
  if (auto xdg = env.var(variable); xdg && !xdg->empty() && xdg->front() == '/') {
    return std::filesystem::path(*xdg);
  }
  if (auto home = env.home_dir()) return *home / under_home;
  return std::nullopt;
}

class SystemEnv : public UserEnv {
 public:
  std::optional<std::string> var(std::string_view name) const override {
    // A string_view need not end in a null byte, so getenv gets a terminated copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  }

  std::vector<std::string> vars() const override {
    std::vector<std::string> all;
    // `environ` itself can be null, for example after clearenv.
    for (char** e = environ; e && *e; ++e)
      all.emplace_back(*e);
    return all;
  }

  std::optional<std::string> host_name() const override {
    // The zeroed buffer and the length one short of it keep the name terminated even if
    // gethostname cuts it off.
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
    return std::string(buf);
  }

  std::optional<std::filesystem::path> home_dir() const override {
    if (auto home = UserEnv::home_dir()) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit, hence the fixed size. The strings in `pw` point
    // into this buffer, so the path is built before it goes away.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry; only `found` tells the two apart.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] != '\0') {
      return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<const UserEnv> system_env() {
  static const auto env = std::make_shared<const SystemEnv>();
  return env;
}

std::optional<std::filesystem::path> UserEnv::home_dir() const {
  if (auto home = var("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  return std::nullopt;
}

std::optional<std::string> FakeUserEnv::var(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeUserEnv::vars() const {
  std::vector<std::string> all;
  for (const auto& [name, value] : vars_)
    all.push_back(name + "=" + value);
  return all;
}

std::optional<std::filesystem::path> user_data_dir(const UserEnv& env) {
  return xdg_dir(env, "XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> user_config_dir(const UserEnv& env) {
  return xdg_dir(env, "XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> user_cache_dir(const UserEnv& env) {
  return xdg_dir(env, "XDG_CACHE_HOME", ".cache");
}

std::optional<std::filesystem::path> aws_credentials_file(const UserEnv& env) {
  // Unlike the XDG folders, a relative path is accepted here as it stands.
  if (auto file = env.var("AWS_SHARED_CREDENTIALS_FILE"); file && !file->empty()) return *file;
  if (auto home = env.home_dir()) return *home / ".aws" / "credentials";
  return std::nullopt;
}

std::optional<std::filesystem::path> user_runtime_dir(const UserEnv& env) {
  if (auto dir = env.var("XDG_RUNTIME_DIR"); dir && !dir->empty() && dir->front() == '/') {
    return std::filesystem::path(*dir);
  }
  return std::nullopt;
}

std::filesystem::path temp_dir(const UserEnv& env) {
  if (auto tmp = env.var("TMPDIR"); tmp && !tmp->empty()) return std::filesystem::path(*tmp);
  return "/tmp";
}

std::filesystem::path app_data_dir(const UserEnv& env) {
  // With only HOME=/home/u set this gives /home/u/.local/share/Fernhold; with no home and no
  // TMPDIR, /tmp/Fernhold.
  if (auto dir = user_data_dir(env)) return *dir / "Fernhold";
  return temp_dir(env) / "Fernhold";
}

}  // namespace fernhold::platform
