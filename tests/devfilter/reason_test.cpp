/*
 * Checks the explanations given for skipped items and the tests on names, sizes and directory
 * contents that lead to some of them. Name and size checks are pure functions driven by tables.
 * Directory signatures need a real tree: the fixture opens a level and asks it for a signature,
 * passing the directory again. A signature can be cancelled by a source file lying beside it, in
 * which case later signatures still get their turn.
 */
#include "devfilter/reason.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "devfilter/level.h"
#include "tree.h"

namespace fernhold::devfilter {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// These texts are compared word for word by the level, preset and walk tests as well, so a change
// of wording has to be made there too.
TEST(Reason, Texts) {
  EXPECT_EQ(Reason::git_dir().to_string(), "git's own database; history lives on the git remote");
  EXPECT_EQ(Reason::signature("CACHEDIR.TAG").to_string(),
            "contains CACHEDIR.TAG, which marks the directory as generated");
  EXPECT_EQ(Reason::everywhere("*.egg-info").to_string(),
            "*.egg-info is generated wherever it appears");
  EXPECT_EQ(Reason::project_output("node").to_string(), "output of the node project next to it");
  EXPECT_EQ(Reason::junk().to_string(), "OS or editor clutter");
  EXPECT_EQ(Reason::gitignore("/build/").to_string(), "matches `/build/` in .gitignore");
  EXPECT_EQ(Reason::own_ignore("*.log").to_string(), "matches `*.log` in .fernholdignore");
  EXPECT_EQ(Reason::symlink().to_string(), "links are not followed");
}

// Sizes and a few positions are pinned so that an entry lost or moved while editing the tables is
// noticed.
TEST(Clutter, Tables) {
  EXPECT_EQ(CLUTTER_NAMES.size(), 23u);
  EXPECT_EQ(CLUTTER_NAMES.front(), "Thumbs.db");
  EXPECT_EQ(CLUTTER_NAMES[18], ".terraform.tfstate.lock.info");
  EXPECT_EQ(CLUTTER_NAMES.back(), ".flutter-plugins-dependencies");
  EXPECT_EQ(CLUTTER_SUFFIXES.size(), 18u);
  EXPECT_EQ(CLUTTER_SUFFIXES[13], "$py.class");
  EXPECT_EQ(CLUTTER_SUFFIXES.back(), ".stackdump");
  EXPECT_EQ(CLUTTER_PREFIXES.size(), 17u);
  EXPECT_EQ(CLUTTER_PREFIXES.front(), "~$");
  EXPECT_EQ(CLUTTER_PREFIXES.back(), ".nfs");
  EXPECT_EQ(SUSPECT_EXTENSIONS.size(), 16u);
  EXPECT_EQ(SUSPECT_EXTENSIONS.back(), "nettrace");
}

TEST(Clutter, JunkFile) {
  struct Case {
    std::string_view name;
    bool junk;
  };
  // Full names and suffixes ignore case (`THUMBS.DB`, `backup.SWP`), while prefixes are matched
  // exactly: `npm-debug.log.4711` is junk but `NPM-DEBUG.LOG` is not. A suffix may be the entire
  // name, as in `.swp`, but its dot is part of it, so `swp` stays. Likewise `~$` is a complete
  // prefix and `~` is not.
  const Case cases[] = {
      {".DS_Store", true},
      {".ds_store", true},
      {"THUMBS.DB", true},
      {"backup.SWP", true},
      {".swp", true},
      {"notes.un~", true},
      {"x$py.class", true},
      {"App.VC.db", true},
      {"~$report.docx", true},
      {"._photo.jpg", true},
      {".nfs0000abcd", true},
      {"npm-debug.log.4711", true},
      {"npm-debug.log", true},
      {".#notes.txt", true},
      {"NPM-DEBUG.LOG", false},
      {"~", false},
      {"~$", true},
      {"Thumbs.db.bak", false},
      {"swp", false},
      {"app.log", false},
      {"README.md", false},
      {".DS_Store2", false},
      {"x.tmp", true},
      {"report.partial", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(junk_file(c.name), c.junk) << c.name;
}

TEST(Suspect, SizeAndExtension) {
  // 200 << 20 is 209715200 bytes, well above the limit. That limit is 100 MiB, 100 * 1048576 =
  // 104857600, and is inclusive: exactly that size is large, one byte less is not.
  EXPECT_EQ(suspect("core", 200ull << 20), "large");
  EXPECT_EQ(suspect("notes.txt", 104857600), "large");
  EXPECT_EQ(suspect("notes.txt", 104857599), std::nullopt);
  // Extensions are compared without case, and only the part after the last dot counts. A missing
  // or empty extension, as in `Makefile` and `a.`, is never suspect.
  EXPECT_EQ(suspect("libfoo.A", 10), "binary");
  EXPECT_EQ(suspect("x.NetTrace", 10), "binary");
  EXPECT_EQ(suspect("archive.tar.gz", 10), std::nullopt);
  EXPECT_EQ(suspect("Makefile", 10), std::nullopt);
  EXPECT_EQ(suspect("a.", 10), std::nullopt);
}

class Signature : public ::testing::Test {
 protected:
  std::optional<Reason> sig(const fs::path& dir) {
    auto level = Level::open(dir, {});
    // The message is evaluated only when the check fails, so `error()` is not called on a level
    // that opened.
    EXPECT_TRUE(level) << level.error().message();
    return level->signature(dir);
  }
  // Builds a new numbered directory from the names and returns the label of its signature, or
  // nothing. The files hold their own names as text, so this suits signatures decided by names and
  // not the cache tag, whose content matters.
  std::optional<std::string> label(std::initializer_list<std::string_view> names) {
    fs::path dir = tmp / std::to_string(n++);
    fs::create_directories(dir);
    test::make_tree(dir, names);
    auto s = sig(dir);
    if (!s) return std::nullopt;
    EXPECT_EQ(s->kind(), Reason::Kind::Signature);
    return s->payload();
  }
  TempDir tmp;
  int n = 0;
};

// 43 bytes long: 11 for `Signature: ` and 32 hex digits. The tests below rely on that length.
constexpr std::string_view kTag = "Signature: 8a477f597d28d172789f06886806bc55";

TEST_F(Signature, CacheDirTag) {
  // The tag has to be at the start of the file; whatever follows it is ignored.
  write_file(tmp / "a/CACHEDIR.TAG", std::string(kTag) + "\n# This file is a cache tag.\n");
  EXPECT_EQ(sig(tmp / "a"), Reason::signature("CACHEDIR.TAG"));

  // One byte short of the full 43, so a partial match is not accepted.
  write_file(tmp / "b/CACHEDIR.TAG", kTag.substr(0, 42));
  EXPECT_EQ(sig(tmp / "b"), std::nullopt);

  // A failed tag still lets the later tests run.
  write_file(tmp / "c/CACHEDIR.TAG", "");
  // An empty file is enough here, because this signature goes by name alone.
  write_file(tmp / "c/CMakeCache.txt", "");
  EXPECT_EQ(sig(tmp / "c"), Reason::signature("CMakeCache.txt"));

  // The tag is read only from a regular file of that exact name, never through a link.
  write_file(tmp / "real.tag", kTag);
  fs::create_directories(tmp / "d");
  fs::create_symlink(tmp / "real.tag", tmp / "d/CACHEDIR.TAG");
  EXPECT_EQ(sig(tmp / "d"), std::nullopt);
  write_file(tmp / "e/cachedir.tag", kTag);
  EXPECT_EQ(sig(tmp / "e"), std::nullopt);
}

TEST_F(Signature, PipeNamedLikeTheTagDoesNotBlock) {
  fs::create_directories(tmp / "p");
  // Opening a pipe for reading normally waits for a writer, and there is none. If the tag were
  // opened without a check for this, the test would hang and not fail.
  ASSERT_EQ(mkfifo((tmp / "p/CACHEDIR.TAG").c_str(), 0600), 0);
  EXPECT_EQ(sig(tmp / "p"), std::nullopt);
}

TEST_F(Signature, BuildTrees) {
  // Names match without case, but the label keeps the spelling of the signature table.
  EXPECT_EQ(label({"cmakecache.txt"}), "CMakeCache.txt");
  EXPECT_EQ(label({"CMakeCache.txt", "CMakeLists.txt"}), std::nullopt);
  EXPECT_EQ(label({"pyvenv.cfg", "bin/"}), "pyvenv.cfg");
  EXPECT_EQ(label({"pyvenv.cfg", "setup.py"}), std::nullopt);
  // `setup.py` cancels only the virtual environment signature; `config.status` is still tried and
  // wins.
  EXPECT_EQ(label({"pyvenv.cfg", "setup.py", "config.status"}), "config.status");
  EXPECT_EQ(label({"conda-meta/"}), "conda-meta");
  EXPECT_EQ(label({"conda-meta/", "environment.yml"}), std::nullopt);
  EXPECT_EQ(label({"meson-private/"}), "meson-private");
  EXPECT_EQ(label({"meson-private/", "meson.build"}), std::nullopt);
  // `build.ninja` needs `.ninja_log` beside it before it counts, and `meson.build` cancels the
  // pair again.
  EXPECT_EQ(label({"build.ninja"}), std::nullopt);
  EXPECT_EQ(label({"build.ninja", ".ninja_log"}), "build.ninja");
  EXPECT_EQ(label({"build.ninja", ".ninja_log", "meson.build"}), std::nullopt);
  EXPECT_EQ(label({"config.status", "configure.ac"}), std::nullopt);
  EXPECT_EQ(label({"src/", "README.md"}), std::nullopt);
}

}  // namespace
}  // namespace fernhold::devfilter
