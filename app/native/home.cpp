/*
 * Picks the data folder from the environment; an empty FERNHOLD_HOME gives an empty path.
 */
#include "app/native/home.h"

namespace fernhold::app {
namespace fs = std::filesystem;

fs::path data_home(const platform::UserEnv& env) {
  if (auto home = env.var("FERNHOLD_HOME")) return fs::path(*home);
  return platform::app_data_dir(env);
}

}  // namespace fernhold::app
