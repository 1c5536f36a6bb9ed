#include "app/native/home.h"

#include "platform/user_env.h"

namespace fernhold::app {

std::filesystem::path data_home() {
  const platform::UserEnv& env = *platform::system_env();
  if (auto home = env.var("FERNHOLD_HOME")) return std::filesystem::path(*home);
  return platform::app_data_dir(env);
}

}  // namespace fernhold::app
