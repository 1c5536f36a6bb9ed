/*
 * Checks how the user's folders are worked out from environment variables, and that the system
 * environment reads the real process. FakeUserEnv supplies the variables from a map, so the tables
 * can describe whole environments without changing the process. An XDG variable counts only when
 * it holds an absolute path; otherwise the data, config and cache folders fall back to HOME.
 */
#include "platform/user_env.h"

#include <gtest/gtest.h>

namespace fernhold::platform {
namespace {

TEST(UserEnv, DataFolders) {
  using Vars = std::map<std::string, std::string, std::less<>>;
  struct Case {
    Vars vars;
    std::optional<std::string> data;
    std::string app;
  };
  // Each row takes away one more source. A relative or empty XDG_DATA_HOME gives way to HOME plus
  // .local/share. With no usable HOME there is no data folder, yet app_data_dir still answers,
  // from TMPDIR and at last from /tmp.
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/ana"}}, "/x/data", "/x/data/Fernhold"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/ana"}},
       "/home/ana/.local/share",
       "/home/ana/.local/share/Fernhold"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/ana"}},
       "/home/ana/.local/share",
       "/home/ana/.local/share/Fernhold"},
      {{{"HOME", ""}, {"TMPDIR", "/scratch"}}, std::nullopt, "/scratch/Fernhold"},
      {{}, std::nullopt, "/tmp/Fernhold"},
  };
  for (const Case& c : cases) {
    FakeUserEnv env(c.vars);
    auto data = user_data_dir(env);
    // Turned into an optional string so that a missing folder compares equal to nullopt; the app
    // path labels the failing row.
    EXPECT_EQ(data ? std::optional(data->string()) : std::nullopt, c.data) << c.app;
    EXPECT_EQ(app_data_dir(env).string(), c.app);
  }
}

TEST(UserEnv, ConfigAndCacheFolders) {
  using Vars = std::map<std::string, std::string, std::less<>>;
  struct Case {
    Vars vars;
    std::optional<std::string> config, cache;
  };
  // Unlike app_data_dir, these two have no temporary folder to fall back to: an empty environment
  // gives nullopt for both.
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", "/x/conf"}, {"XDG_CACHE_HOME", "/x/cache"}, {"HOME", "/home/ana"}},
       "/x/conf",
       "/x/cache"},
      {{{"XDG_CONFIG_HOME", "conf"}, {"XDG_CACHE_HOME", ""}, {"HOME", "/home/ana"}},
       "/home/ana/.config",
       "/home/ana/.cache"},
      {{}, std::nullopt, std::nullopt},
  };
  auto text = [](const std::optional<std::filesystem::path>& p) {
    return p ? std::optional(p->string()) : std::nullopt;
  };
  for (const Case& c : cases) {
    FakeUserEnv env(c.vars);
    EXPECT_EQ(text(user_config_dir(env)), c.config);
    EXPECT_EQ(text(user_cache_dir(env)), c.cache);
  }
}

TEST(UserEnv, RuntimeFolder) {
  using Vars = std::map<std::string, std::string, std::less<>>;
  EXPECT_EQ(user_runtime_dir(FakeUserEnv(Vars{{"XDG_RUNTIME_DIR", "/run/user/1000"}})),
            std::filesystem::path("/run/user/1000"));
  EXPECT_EQ(user_runtime_dir(FakeUserEnv(Vars{{"XDG_RUNTIME_DIR", "run"}})), std::nullopt);
  EXPECT_EQ(user_runtime_dir(FakeUserEnv(Vars{{"XDG_RUNTIME_DIR", ""}})), std::nullopt);
  // The runtime folder is never derived from HOME; without an absolute XDG_RUNTIME_DIR there is
  // none.
  EXPECT_EQ(user_runtime_dir(FakeUserEnv(Vars{{"HOME", "/home/ana"}})), std::nullopt);
}

TEST(UserEnv, TheSystemOneReadsTheProcess) {
  auto env = system_env();
  EXPECT_EQ(env->var("PATH"), std::optional<std::string>(std::getenv("PATH")));
  // An unset variable must come back as no value, not as an empty string.
  EXPECT_FALSE(env->var("FERNHOLD_SURELY_UNSET_VARIABLE"));
  auto host = env->host_name();
  ASSERT_TRUE(host);
  EXPECT_FALSE(host->empty());
}

}  // namespace
}  // namespace fernhold::platform
