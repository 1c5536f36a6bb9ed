/*
 * Tests the settings file and the path keys that decide which configured folder owns a path.
 * normalized() turns a path into a text key, and tables check it along with same_path and
 * owner_of. Config text is then parsed, written and taken through load and save cycles in a
 * temporary home. The rule behind the later tests is that settings which can't be read are not
 * lost: loading falls back to defaults without writing, and saving first keeps a copy of the old
 * file.
 */
#include "app/native/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/native/diag.h"
#include "app_home.h"
#include "testing/temp_dir.h"

namespace fernhold::app {
namespace {
namespace fs = std::filesystem;
using fernhold::testing::read_file;
using fernhold::testing::write_file;

TEST(Normalized, Table) {
  const std::string cwd = fs::current_path().string();
  struct Case {
    const char* path;
    std::string key;
  };
  // The key is absolute, with repeated slashes, dots and the trailing slash removed. The root
  // therefore becomes an empty key, and .. above the root stays at the root. A byte that is not
  // UTF-8 becomes U+FFFD.
  const Case cases[] = {
      {"/home/u/code", "/home/u/code"},
      {"/home/u/code/", "/home/u/code"},
      {"/home//u/./code//", "/home/u/code"},
      {"/Home/U/Code", "/Home/U/Code"},  // case is kept
      {"/", ""},
      {"//", ""},
      {"", ""},
      {"code/a", cwd + "/code/a"},
      {"./code/../b", cwd + "/b"},
      {"/home/u/code/../../etc/x", "/home/etc/x"},
      {"/../..", ""},
      {"/x/a\\b\\", "/x/a\\b\\"},  // "\" is an ordinary character
      {"/x/\xff", "/x/\xef\xbf\xbd"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(normalized(c.path), c.key) << c.path;
}

TEST(Normalized, SamePathAndOwnerOf) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
    bool inside;  // a lies inside the folder b
  };
  // Being inside needs a slash after the folder's key, so code-old is not inside code. The root's
  // key is empty and /etc/x goes on with a slash, so it is inside. Dots are resolved first:
  // /Users/me/code/../../etc/passwd is really /Users/etc/passwd.
  const Case cases[] = {
      {"/Users/Me/Code/", "/Users/Me/Code", true, true},
      {"/users/me/code", "/Users/Me/Code", false, false},
      {"/Users/me/code-old", "/Users/me/code", false, false},
      {"/Users/me/code/a/b.txt", "/Users/me/code", false, true},
      {"/Users/me/code/../../etc/passwd", "/Users/me/code", false, false},
      {"/Users/me/code/sub/../b.txt", "/Users/me/code", false, true},
      {"/Users/me/code\\x", "/Users/me/code", false, false},
      {"/etc/x", "/", false, true},
      {"/", "/", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " | " << c.b;
    Config config;
    config.folders.push_back({c.b, false});
    EXPECT_EQ(config.owner_of(c.a) != nullptr, c.inside) << c.a << " | " << c.b;
  }
  // A relative path is compared as the absolute path it names.
  EXPECT_TRUE(same_path("here", fs::current_path() / "here"));
}

TEST(Normalized, OwnerOfIsTheFirstInListOrder) {
  Config config;
  config.folders = {{"/home/u/web", false}, {"/home/u", true}, {"/home/u/code", false}};
  const FolderConfig* owner = config.owner_of("/home/u/code/main.c");
  ASSERT_NE(owner, nullptr);
  // Both /home/u and /home/u/code hold the file; the list order decides, not the longer match, and
  // a paused folder still owns its paths.
  EXPECT_EQ(owner->path, "/home/u");
  EXPECT_EQ(config.owner_of("/home/other"), nullptr);
}

TEST(Settings, ReadingRules) {
  Config one;
  one.folders = {{"/a", false}};
  Config paused_login;
  paused_login.folders = {{"/a", true}};
  paused_login.start_at_login = true;
  paused_login.auto_update = false;
  struct Case {
    const char* text;
    std::optional<Config> expected;  // nullopt: the file is invalid
  };
  // Missing keys take their defaults and unknown ones are ignored, but a wrong type, a repeated
  // key or trailing text refuses the whole file. null is allowed for the two switches and refused
  // for folders, path and paused.
  const Case cases[] = {
      {"{}", Config{}},
      {" {\"folders\": []} \t\r\n", Config{}},
      {R"({"folders":[{"path":"/a"}]})", one},
      {R"({"folders":[{"path":"/a","paused":true,"x":1}],"start_at_login":true,)"
       R"("auto_update":false,"other":[1]})",
       paused_login},
      {R"({"start_at_login":null,"auto_update":null})", Config{}},
      {R"({"folders":[{"path":"/a"}],"folders":[]})", std::nullopt},  // a key given twice
      {R"({"folders":[{"path":"/a","path":"/b"}]})", std::nullopt},
      {R"({"folders":[{"path":"/a"},{"paused":false}]})", std::nullopt},  // second lacks a path
      {R"({"folders":[{"path":null}]})", std::nullopt},
      {R"({"folders":[{"path":"/a","paused":null}]})", std::nullopt},
      {R"({"folders":null})", std::nullopt},
      {R"({"folders":{}})", std::nullopt},
      {R"({"folders":["/a"]})", std::nullopt},
      {R"({"start_at_login":"yes"})", std::nullopt},
      {R"({"auto_update":0})", std::nullopt},
      {R"({}{})", std::nullopt},  // trailing text
      {R"({} x)", std::nullopt},
      {R"([])", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = Config::parse(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().to_string();
      EXPECT_EQ(*parsed, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(parsed.has_value()) << c.text;
    }
  }
}

TEST(Settings, SavedTextIsTheGoldenFile) {
  Config config;
  config.folders = {{"/home/me/code", false}, {"relative/Notes \"2024\"", true}};
  config.start_at_login = false;
  EXPECT_EQ(config.text(), read_file(fs::path(FERNHOLD_SOURCE_DIR) / "tests/app/golden/app.json"));
  // A switch that was never set writes no key.
  EXPECT_EQ(Config{}.text(), "{\n  \"folders\": []\n}");
}

TEST(Settings, FileFollowsTheDataHome) {
  testing::AppHome home;
  // AppHome has pointed the data home at its own directory; the rest of the test changes the
  // environment by hand.
  EXPECT_EQ(Config::file(), home.home() / "app.json");
  EXPECT_EQ(diag::dir(), home.home() / "logs");
  ::setenv("FERNHOLD_HOME", "", 1);
  EXPECT_EQ(Config::file(), fs::path("app.json"));
  EXPECT_EQ(diag::dir().filename(), "logs");
  EXPECT_TRUE(diag::dir().is_absolute()) << "the temporary folder takes the missing parent's place";
  ::unsetenv("FERNHOLD_HOME");
  std::string xdg = home.temp().path() / "data";
  ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  // Without FERNHOLD_HOME the data home is a Fernhold folder under XDG_DATA_HOME.
  EXPECT_EQ(Config::file(), fs::path(xdg) / "Fernhold" / "app.json");
  ::unsetenv("XDG_DATA_HOME");
}

TEST(Settings, SaveAndLoadAgain) {
  testing::AppHome home;
  fs::path file = home.home() / "deeper" / "app.json";
  EXPECT_EQ(Config::load_from(file), Config{}) << "a missing file gives the defaults";
  EXPECT_FALSE(fs::exists(home.logs())) << "and logs nothing";

  // A folder holding just a path gains its paused key; the switches stay out.
  write_file(file, R"({"folders":[{"path":"/p"}]})");
  Config config = Config::load_from(file);
  ASSERT_TRUE(config.save_to(file).has_value());
  EXPECT_EQ(read_file(file),
            "{\n  \"folders\": [\n    {\n      \"path\": \"/p\",\n"
            "      \"paused\": false\n    }\n  ]\n}");
  config.auto_update = true;
  ASSERT_TRUE(config.save_to(file).has_value());
  EXPECT_EQ(Config::load_from(file), config);
  // The temporary file does not outlive the save, and no .bad copy appears because the replaced
  // file was readable.
  EXPECT_FALSE(fs::exists(home.home() / "deeper" / "app.json.tmp"));
  EXPECT_FALSE(fs::exists(home.home() / "deeper" / "app.json.bad"));
}

TEST(Settings, AnUnreadableFileIsKeptBeforeTheFirstSaveOverIt) {
  testing::AppHome home;
  fs::path file = Config::file();
  const std::string broken = R"({"folders":[{"path":"/precious"}],)";
  write_file(file, broken);
  Config config = Config::load_from(file);
  EXPECT_EQ(config, Config{});
  // The caller gets plain defaults, so the log is where the failed read shows.
  EXPECT_NE(read_file(diag::log_file()).find("couldn't read the settings file"), std::string::npos);
  EXPECT_EQ(read_file(file), broken) << "loading never writes";

  config.folders.push_back({"/new", false});
  ASSERT_TRUE(config.save_to(file).has_value());
  EXPECT_EQ(read_file(home.home() / "app.json.bad"), broken);
  EXPECT_EQ(Config::load_from(file), config);

  // A later unreadable file does not replace the copy kept earlier.
  write_file(file, "not json");
  ASSERT_TRUE(config.save_to(file).has_value());
  // No load came in between: save_to itself looks at the file it is about to replace. Copies are
  // numbered, .bad and then .bad.2, so the first one survives.
  EXPECT_EQ(read_file(home.home() / "app.json.bad"), broken);
  EXPECT_EQ(read_file(home.home() / "app.json.bad.2"), "not json");
  EXPECT_EQ(Config::load_from(file), config);
  EXPECT_NE(read_file(diag::log_file()).find("kept the unreadable settings file"),
            std::string::npos);

  // A valid file is simply replaced.
  ASSERT_TRUE(config.save_to(file).has_value());
  EXPECT_FALSE(fs::exists(home.home() / "app.json.bad.3"));
}

TEST(Settings, SaveFailuresAreReturned) {
  testing::AppHome home;
  write_file(home.home() / "file", "x");
  // The parent is a regular file, so neither a directory nor a file can be made below it.
  auto saved = Config{}.save_to(home.home() / "file" / "app.json");
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().to_string().find("couldn't save the settings to"), std::string::npos);
}

}  // namespace
}  // namespace fernhold::app
