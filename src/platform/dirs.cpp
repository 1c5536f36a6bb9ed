/*
 * Answers variable and folder lookups through the object that `system_env()` returns; nothing here
 * reads the process environment directly.
 */
#include "platform/dirs.h"

#include "platform/user_env.h"

namespace fernhold::platform {

std::optional<std::string> env_var(const char* name) {
  return system_env()->var(name);
}

std::optional<std::filesystem::path> app_support_dir() {
  return user_data_dir(*system_env());
}

std::filesystem::path temp_dir() {
  return temp_dir(*system_env());
}

}  // namespace fernhold::platform
