/*
 * Checks that the default state file lies in a folder named by a hash of the root path, the same
 * for different spellings of that path.
 */
#include "engine/config.h"

#include <gtest/gtest.h>

#include "util/blake3.h"
#include "util/bytes.h"
#include "util/hex.h"

namespace fernhold::engine {
namespace {

TEST(DefaultStatePath, OneKeyPerFolderWhateverTheSpelling) {
  platform::FakeUserEnv env(
      std::map<std::string, std::string, std::less<>>{{"XDG_DATA_HOME", "/d"}});
  auto key = [&](const std::filesystem::path& root) {
    auto p = default_state_path(root, env);
    EXPECT_EQ(p.filename(), "state.db");
    EXPECT_EQ(p.parent_path().parent_path(), "/d/Fernhold");
    return p.parent_path().filename().string();
  };
  auto digest = util::blake3::hash(util::as_bytes("/home/ana/work"));
  // The first 8 bytes of the digest give a name of 16 hex digits.
  EXPECT_EQ(key("/home/ana/work"), util::to_hex(std::span(digest).first(8)));
  EXPECT_EQ(key("/home/ana/work/"), key("/home/ana/work"));
  EXPECT_EQ(key("/home//ana/./work"), key("/home/ana/work"));
  // Folders that differ only in case are different folders here.
  EXPECT_NE(key("/home/ana/Work"), key("/home/ana/work"));
  // A ".." is not resolved away, so this spelling gets its own key.
  EXPECT_NE(key("/home/ana/work/.."), key("/home/ana"));
}

}  // namespace
}  // namespace fernhold::engine
