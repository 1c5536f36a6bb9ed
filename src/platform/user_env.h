#pragma once

// The process environment, the computer's host name and the user's folders,
// as the program reads them. Code above this layer never calls getenv or
// gethostname itself, so tests can hand it a made-up user.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fernhold::platform {

// The text a device records as its platform.
inline constexpr std::string_view kDevicePlatform = "linux";

// Shared by every thread; implementations only read.
class UserEnv {
 public:
  virtual ~UserEnv() = default;

  // The variable's value as raw bytes; none when it is not set.
  virtual std::optional<std::string> var(std::string_view name) const = 0;
  // Every variable as "NAME=value", for the environment of a child.
  virtual std::vector<std::string> vars() const = 0;
  // The system's host name; none when it cannot be read.
  virtual std::optional<std::string> host_name() const = 0;
  // The user's home folder: `HOME` when set and not empty, else (for the
  // real user) the account's home in the user database.
  virtual std::optional<std::filesystem::path> home_dir() const;
};

// The real process environment and host name.
std::shared_ptr<const UserEnv> system_env();

// A made-up environment for tests: only the variables given are set. Set
// variables before the environment is shared with other threads.
class FakeUserEnv : public UserEnv {
 public:
  FakeUserEnv() = default;
  explicit FakeUserEnv(std::map<std::string, std::string, std::less<>> vars,
                       std::optional<std::string> host = std::nullopt)
      : vars_(std::move(vars)), host_(std::move(host)) {}

  void set(std::string name, std::string value) {
    vars_.insert_or_assign(std::move(name), std::move(value));
  }

  std::optional<std::string> var(std::string_view name) const override;
  std::vector<std::string> vars() const override;
  std::optional<std::string> host_name() const override { return host_; }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
  std::optional<std::string> host_;
};

// The user's data folder ("application support"): `XDG_DATA_HOME` when it
// is an absolute path, else the home folder joined with ".local/share";
// none without a home folder.
std::optional<std::filesystem::path> user_data_dir(const UserEnv& env);

// The user's settings and cache folders by the same rules: `XDG_CONFIG_HOME`
// or ".config", `XDG_CACHE_HOME` or ".cache" in the home folder.
std::optional<std::filesystem::path> user_config_dir(const UserEnv& env);
std::optional<std::filesystem::path> user_cache_dir(const UserEnv& env);
// The user's private folder for sockets and locks of running programs:
// `XDG_RUNTIME_DIR` when it is an absolute path; none otherwise.
std::optional<std::filesystem::path> user_runtime_dir(const UserEnv& env);

// The temporary folder: `TMPDIR` when set and not empty, else "/tmp".
std::filesystem::path temp_dir(const UserEnv& env);

// The folder where the program keeps its per-user data: the user's data
// folder (the temporary folder when there is none) joined with "Fernhold".
std::filesystem::path app_data_dir(const UserEnv& env);

// The shared AWS credentials file: AWS_SHARED_CREDENTIALS_FILE when set and
// not empty, else ~/.aws/credentials; none without a home.
std::optional<std::filesystem::path> aws_credentials_file(const UserEnv& env);

}  // namespace fernhold::platform
