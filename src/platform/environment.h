#pragma once

// The environment the program runs in: its variables, the user's home
// folder, the computer's host name, and the folders derived from them. The
// Linux implementation is environment_linux.cpp; tests use
// `FakeEnvironment`.
//
// Both implementations may be read from any thread at once. The system one
// reads the process environment as it is at each call; nothing of ours
// changes that environment after start-up.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fernhold::platform {

// The text a device records as its platform.
inline constexpr std::string_view kDevicePlatform = "linux";

class Environment {
 public:
  virtual ~Environment() = default;

  // The value of a variable; none when it is not set.
  virtual std::optional<std::string> variable(std::string_view name) const = 0;
  // Every variable as "NAME=value", for the environment of a child.
  virtual std::vector<std::string> variables() const = 0;
  // The user's home folder: HOME when set and not empty, else the one the
  // user's account names; empty when neither is known.
  virtual std::filesystem::path home() const = 0;
  // The computer's host name; empty when it cannot be read.
  virtual std::string host_name() const = 0;

  // The value of a variable, with unset and empty alike giving "".
  std::string value(std::string_view name) const { return variable(name).value_or(""); }
};

// The process's own environment.
std::shared_ptr<const Environment> system_environment();

// An environment held in memory: exactly the variables set on it, HOME as
// the home folder, and a host name of the test's choosing.
class FakeEnvironment final : public Environment {
 public:
  void set(std::string name, std::string value);
  void unset(std::string_view name);
  void set_host_name(std::string name);

  std::optional<std::string> variable(std::string_view name) const override;
  std::vector<std::string> variables() const override;
  std::filesystem::path home() const override;
  std::string host_name() const override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> variables_;
  std::string host_name_;
};

// ---- the user's folders ----

// A folder variable is used when it holds an absolute path; otherwise the
// default below the home folder is. Each is empty when neither is known.

// Where the application keeps its data: FERNHOLD_HOME when set (and not
// empty), else "Fernhold" in the user's data folder ($XDG_DATA_HOME, by
// default ~/.local/share).
std::filesystem::path data_home(const Environment& env);
// Where the application keeps caches and downloads: "Fernhold" in the user's
// cache folder ($XDG_CACHE_HOME, by default ~/.cache). Callers create it with
// mode 0700.
std::filesystem::path cache_home(const Environment& env);
// The user's configuration folder: $XDG_CONFIG_HOME, by default ~/.config.
std::filesystem::path config_home(const Environment& env);
// The shared AWS credentials file: AWS_SHARED_CREDENTIALS_FILE when set,
// else ~/.aws/credentials; empty when there is no home folder either.
std::filesystem::path aws_credentials_file(const Environment& env);

}  // namespace fernhold::platform
