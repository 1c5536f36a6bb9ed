/*
 * Pins how a folder's path becomes the key and location of its state database, the defaults of a
 * fresh Config, and the path helpers that turn absolute paths into texts relative to the root. The
 * key is a hash of the normalized path, and the state path is built from that key, so the tests go
 * from key to path to Config. One test changes the process environment and has to put the data
 * directory variable back.
 */
#include "engine/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/paths.h"

namespace fernhold::engine {
namespace {

TEST(StateKey, SameFolderSameKeyWhateverTheSpelling) {
  const std::string key = state_key("/home/u/code");
  EXPECT_EQ(key.size(), 16u);
  // npos here means that no character falls outside the lowercase hex digits.
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  for (const char* same : {"/home/u/code/", "/home/u/code/.", "/home//u///code", "/home/./u/code//",
                           "/home/u/./code/./"}) {
    EXPECT_EQ(state_key(same), key) << same;
  }
  // Folders are told apart by every byte of their names, letter case too.
  for (const char* other : {"/home/u/Code", "/home/u/code2", "/home/u", "/home/u/code/sub"}) {
    EXPECT_NE(state_key(other), key) << other;
  }
}

// The literal key guards against a change of hash or normalization, which would give a folder
// another state path and leave its existing database behind.
TEST(StateKey, IsTheHashOfTheRebuiltPathText) {
  // The first 8 bytes of BLAKE3("/home/u/code"), as b3sum prints them.
  EXPECT_EQ(state_key("/home/u/code"), "9b3c22e5f4993e02");
  EXPECT_EQ(normal_form("/home//u/./code/"), "/home/u/code");
  // Inner and trailing "." parts are dropped, but a leading one stays, so a relative path keeps
  // its form.
  EXPECT_EQ(normal_form("./a//b/."), "./a/b");
  EXPECT_EQ(normal_form("/"), "/");
  EXPECT_EQ(normal_form("/a/../b"), "/a/../b");  // ".." is a name here, as on disk
}

TEST(StatePath, LiesUnderTheDataDirectoryWhateverFernholdHomeSays) {
  EXPECT_EQ(state_path_under("/data", "/home/u/code"),
            std::filesystem::path("/data/Fernhold") / state_key("/home/u/code") / "state.db");

  const char* old_data = std::getenv("XDG_DATA_HOME");
  // The text is copied because setenv may invalidate the pointer from getenv; afterwards that
  // pointer only tells whether the variable was set.
  const std::string saved = old_data ? old_data : "";
  setenv("XDG_DATA_HOME", "/xdg/data", 1);
  setenv("FERNHOLD_HOME", "/elsewhere", 1);
  Config config("/home/u/code/");
  EXPECT_EQ(config.state_path, state_path_under("/xdg/data", "/home/u/code"));
  // The root keeps the spelling it was given; only the key behind the state path is normalized.
  EXPECT_EQ(config.root, "/home/u/code/");
  unsetenv("FERNHOLD_HOME");
  if (old_data) {
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
}

TEST(Config, BuiltInDefaults) {
  Config c("/f");
  EXPECT_FALSE(c.upload);
  EXPECT_EQ(c.commit_every, Millis(2'000));
  EXPECT_EQ(c.finish_wait, Millis(30'000));
  EXPECT_EQ(c.poll_every, Millis(10'000));
  EXPECT_EQ(c.follow_wait, Millis(10'000));
  EXPECT_EQ(c.fetch_every, Millis(120'000));
  EXPECT_EQ(c.settle.hot_after, 20u);
  EXPECT_EQ(c.settle.quiet, Millis(2'000));
  EXPECT_EQ(c.settle.hot_window, Millis(2'000));
  EXPECT_EQ(c.settle.cool_after, Millis(5'000));
  EXPECT_EQ(c.settle.max_hold, Millis(60'000));
  EXPECT_EQ(c.settle.retry_base, Millis(1'000));
  EXPECT_EQ(c.settle.retry_max, Millis(60'000));
  EXPECT_EQ(c.settle.new_file_wait, Millis(60'000));
  const MaintenanceBlock& m = c.maintenance_block;
  EXPECT_EQ(m.compact_after, 500u);
  EXPECT_EQ(m.cleanup_check_every, Millis(300'000));
  // Six hours, against five minutes for the check above.
  EXPECT_EQ(m.cleanup_every, Millis(21'600'000));
  EXPECT_EQ(m.compact_every, Millis(600'000));
  EXPECT_FALSE(m.policy.undo_override);
  EXPECT_EQ(m.policy.repack_ratio, 0.3);
  EXPECT_EQ(m.policy.repack_min_dead, 4194304u);
  EXPECT_EQ(m.policy.repack_max, 67108864u);
  EXPECT_EQ(m.policy.orphan_grace, Millis(86'400'000));
  EXPECT_EQ(m.policy.min_pack_age, Millis(3'600'000));
}

TEST(Paths, RelativeTexts) {
  struct Case {
    std::string root;
    std::string path;
    std::optional<std::string> rel;
  };
  // An empty text means the root itself, while nullopt means outside it. "/fa/b.txt" is outside
  // "/f" although the characters match, since whole names are compared. A byte that is not valid
  // UTF-8 comes out as U+FFFD.
  const std::vector<Case> cases = {
      {"/f", "/f", ""},
      {"/f/", "/f", ""},
      {"/f", "/f/a/b.txt", "a/b.txt"},
      {"/f/./", "/f//a/./b.txt", "a/b.txt"},
      {"/f", "/fa/b.txt", std::nullopt},
      {"/f", "/", std::nullopt},
      {"/f", "/f/caf\xc3\xa9/\xff.txt", "caf\u00e9/\ufffd.txt"},
      {"/f", "/f/caf\xc3\xa9/x", "caf\u00e9/x"},
      {"/f", "/f/a//b", "a/b"},
      {"/f", "/f/a/", "a"},
      {"/f", "/f/./a", "a"},
      {"/f", "/f/a/.", "a"},
      {"/f/./g", "/f/./g/x", "x"},
      {"/f/./g", "/f/g/x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relative_text(c.root, c.path), c.rel) << c.root << " " << c.path;
    EXPECT_EQ(within(c.root, c.path), c.rel.has_value()) << c.root << " " << c.path;
  }
  EXPECT_EQ(rel_of("/f", "/f/x/y"), "x/y");
  // The empty text stands for the root, so everything lies within it.
  EXPECT_TRUE(within_rel("", "a"));
  EXPECT_TRUE(within_rel("a", "a"));
  EXPECT_TRUE(within_rel("a", "a/b"));
  EXPECT_FALSE(within_rel("a", "ab"));
  EXPECT_FALSE(within_rel("a/b", "a"));
  EXPECT_EQ(parent_rel("a/b/c"), "a/b");
  EXPECT_EQ(parent_rel("c"), "");
  EXPECT_EQ(name_rel("a/b/c"), "c");
  // Nanoseconds count forward from the second even before the epoch: -1 s plus 0.5 s is -0.5 s.
  EXPECT_EQ(to_ns(-1, 500'000'000), -500'000'000);
  EXPECT_EQ(to_ns(2, 5), 2'000'000'005);
}

}  // namespace
}  // namespace fernhold::engine
