/*
 * Checks on real folders that `Folder` resolves relative paths below its root without following
 * links or climbing out, and that new content appears under a name only when published. Content is
 * first written to a temporary from `temp()`, then `publish` gives it its name; a temporary that
 * is dropped disappears, and one whose writer died is taken by the sweep. Results are compared
 * with the disk itself, including a second folder outside the root that must stay untouched. The
 * publishing and sweeping tests run for both kinds of temporaries.
 */
#include "platform/beneath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace fernhold::platform {
namespace {

namespace fs = std::filesystem;
using fernhold::testing::entries_below;
using fernhold::testing::read_file;
using fernhold::testing::TempDir;
using fernhold::testing::write_file;

// Unwraps the result so tests begin with a usable folder; the parameterised tests pass their own
// kind of temporaries.
Folder open(const TempDir& dir, Temporaries how = Temporaries::UnnamedWhereSupported) {
  return Folder::open(dir.path(), false, how).value();
}

TEST(TempNames, HaveTheirOneForm) {
  const std::string a = temp_name(), b = temp_name();
  EXPECT_NE(a, b);
  // Five characters of prefix `.~fh-`, twelve hex digits and four of `.tmp`, 21 in all.
  EXPECT_EQ(a.size(), 5u + 12 + 4);
  EXPECT_TRUE(is_temp_name(a));
  // Near misses in turn: a cut ending, capital digits, thirteen digits, text before the prefix,
  // and an ordinary .tmp file.
  for (std::string_view other : {".~fh-0123456789ab.tm", ".~fh-0123456789AB.tmp",
                                 ".~fh-0123456789abc.tmp", "x.~fh-0123456789ab.tmp", "a.tmp"}) {
    EXPECT_FALSE(is_temp_name(other)) << other;
  }
}

TEST(Beneath, WalksFoldersWithoutFollowingLinks) {
  TempDir root, outside;
  fs::create_directories(root / "real/inner");
  fs::create_directory_symlink(outside.path(), root / "link");
  fs::create_directories(root / "real/deeper");
  fs::create_directory_symlink(outside.path(), root / "real/deeper/link");
  write_file(root / "file", "x");
  Folder f = open(root);

  ASSERT_TRUE(f.folder("real/inner", false));
  // The empty path is accepted, unlike the empty parts in `a//b` and `a/` below.
  ASSERT_TRUE(f.folder("", false));
  // Without leave to create, a missing part is a not-found error; the same path then succeeds with
  // it, making every part on the way.
  EXPECT_TRUE(f.folder("made/on/the/way", false).error().not_found());
  ASSERT_TRUE(f.folder("made/on/the/way", true));
  EXPECT_TRUE(fs::is_directory(root / "made/on/the/way"));

  struct Case {
    const char* path;
    std::errc code;
    std::string message;  // empty: not checked
  };
  // A link is refused wherever it stands in the path, and the message names the path up to the
  // link, not the whole path asked for. The later rows are refused for their form alone: parent
  // steps, an absolute path, empty parts and a single dot.
  const Case cases[] = {
      {"link", std::errc::too_many_symbolic_link_levels,
       "link is a symbolic link, and links are not followed"},
      {"link/new/folder", std::errc::too_many_symbolic_link_levels,
       "link is a symbolic link, and links are not followed"},
      {"real/deeper/link/x", std::errc::too_many_symbolic_link_levels,
       "real/deeper/link is a symbolic link, and links are not followed"},
      {"file/x", std::errc::not_a_directory, ""},
      {"../x", std::errc::invalid_argument, ""},
      {"real/../../x", std::errc::invalid_argument, ""},
      {"/tmp", std::errc::invalid_argument, ""},
      {"a//b", std::errc::invalid_argument, ""},
      {"./a", std::errc::invalid_argument, ""},
      {"a/", std::errc::invalid_argument, ""},
  };
  for (const Case& c : cases) {
    // Leave to create must not change the error, nor make anything before the refusal.
    for (bool create : {false, true}) {
      auto r = f.folder(c.path, create);
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().code(), c.code) << c.path << ": " << r.error().to_string();
      if (!c.message.empty()) {
        EXPECT_EQ(r.error().message(), c.message);
      }
    }
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // `a//b`, `./a` and `a/` would leave this folder behind if parts were made before the whole path
  // was checked.
  EXPECT_FALSE(fs::exists(root / "a"));
}

TEST(Beneath, StatDoesNotFollowLinks) {
  TempDir root, outside;
  write_file(root / "file", "12345");
  fs::create_directory(root / "dir");
  fs::create_directory_symlink(outside.path(), root / "link");
  Folder f = open(root);
  // Absence is an ordinary answer of type None, not an error.
  EXPECT_EQ(f.stat("absent").value().type, Entry::Type::None);
  Entry file = f.stat("file").value();
  EXPECT_EQ(file.type, Entry::Type::File);
  EXPECT_EQ(file.size, 5u);
  EXPECT_EQ(f.stat("dir").value().type, Entry::Type::Folder);
  EXPECT_EQ(f.stat("link").value().type, Entry::Type::Link);
  // The same file gives the same identity; a replaced one another.
  EXPECT_EQ(f.stat("file").value(), file);
  // Both files exist until the rename, so the new one cannot be given the old inode number, as
  // could happen after a removal. Size and content are equal, leaving the identity to tell them
  // apart.
  write_file(root / "other", "12345");
  fs::rename(root / "other", root / "file");
  EXPECT_NE(f.stat("file").value().inode, file.inode);
}

// The trailing underscore keeps the fixture's name apart from the enum it takes as parameter.
class Temporaries_ : public ::testing::TestWithParam<Temporaries> {};

TEST_P(Temporaries_, PublishNeverReplacesUnlessAskedAndLeavesNothingBehind) {
  TempDir root, outside;
  write_file(root / "existing", "old");
  fs::create_directory(root / "dir");
  write_file(outside / "target", "outside");
  fs::create_symlink(outside / "target", root / "link");
  Folder f = open(root, GetParam());

  // Hands back a written but unpublished temporary; unless it is published, its content goes when
  // it is destroyed.
  auto write = [&](std::string_view text) {
    TempFile t = f.temp().value();
    EXPECT_TRUE(t.write_all(util::as_bytes(text)));
    return t;
  };
  EXPECT_TRUE(write("new").publish("fresh", Replace::No).value());
  EXPECT_EQ(read_file(root / "fresh"), "new");
  // A taken name is a successful result holding false, not an error. Folders and links count as
  // taken too.
  EXPECT_FALSE(write("new").publish("existing", Replace::No).value());
  EXPECT_EQ(read_file(root / "existing"), "old");
  EXPECT_FALSE(write("new").publish("dir", Replace::No).value());
  EXPECT_FALSE(write("new").publish("link", Replace::No).value());

  EXPECT_TRUE(write("newer").publish("existing", Replace::Yes).value());
  EXPECT_EQ(read_file(root / "existing"), "newer");
  // Even when asked to replace, a file cannot take a folder's place, and here that is an error
  // instead of false.
  EXPECT_FALSE(write("x").publish("dir", Replace::Yes));
  // A link in the way is replaced itself; what it pointed to is untouched.
  EXPECT_TRUE(write("in place of the link").publish("link", Replace::Yes).value());
  EXPECT_FALSE(fs::is_symlink(root / "link"));
  EXPECT_EQ(read_file(outside / "target"), "outside");
  { TempFile dropped = write("never published"); }

  // The full listing shows that four unsuccessful publishes and one dropped temporary left nothing
  // in the folder.
  EXPECT_EQ(entries_below(root.path()),
            (std::vector<std::string>{"dir", "existing", "fresh", "link"}));
}

TEST_P(Temporaries_, TheSweepTakesOnlyTemporariesWhoseWriterIsGone) {
  TempDir root, outside;
  Folder f = open(root, GetParam());
  const std::string stale = temp_name(), linked = temp_name();
  // Written directly, not through `temp()`, so no live writer stands behind the name.
  write_file(root / stale, "left by a writer that died");
  write_file(outside / "kept", "x");
  // Has a valid temporary name but is a link, which the sweep must neither remove nor follow.
  fs::create_symlink(outside / "kept", root / linked);
  // Prefix and ending fit, but the middle is eleven characters and not all hex digits.
  write_file(root / ".~fh-nothex00000.tmp", "not ours");
  TempFile live = f.temp().value();
  ASSERT_TRUE(live.write_all(util::as_bytes("being written")));

  // Only `stale` counts. With named temporaries the live file also lies in the folder under such a
  // name, so the sweep must tell that its writer still exists.
  EXPECT_EQ(f.remove_stale_temporaries().value(), 1u);
  EXPECT_FALSE(fs::exists(root / stale));
  EXPECT_TRUE(fs::is_symlink(root / linked));
  EXPECT_TRUE(fs::exists(root / ".~fh-nothex00000.tmp"));
  EXPECT_EQ(read_file(outside / "kept"), "x");
  // The live writer publishes afterwards as if nothing happened.
  EXPECT_TRUE(live.publish("done", Replace::No).value());
  EXPECT_EQ(read_file(root / "done"), "being written");
}

INSTANTIATE_TEST_SUITE_P(Both, Temporaries_,
                         ::testing::Values(Temporaries::UnnamedWhereSupported, Temporaries::Named),
                         [](const auto& test) {
                           // The text becomes part of the test's name, where GoogleTest does not
                           // take spaces or punctuation.
                           return test.param == Temporaries::Named ? "Named" : "Unnamed";
                         });

TEST(Beneath, RenameReplacesOnlyWhenAsked) {
  TempDir root;
  write_file(root / "a", "a");
  write_file(root / "b", "b");
  write_file(root / "c", "c");
  fs::create_directory(root / "sub");
  Folder f = open(root);
  Folder sub = f.folder("sub", false).value();
  // The refused rename leaves `a` in place, which the move into `sub` below relies on.
  EXPECT_FALSE(f.rename("a", f, "b", Replace::No).value());
  EXPECT_EQ(read_file(root / "b"), "b");
  // The target folder is a handle of its own, so a file can move between folders.
  EXPECT_TRUE(f.rename("a", sub, "a copy", Replace::No).value());
  EXPECT_TRUE(f.rename("c", f, "b", Replace::Yes).value());
  EXPECT_EQ(read_file(root / "b"), "c");
  EXPECT_EQ(entries_below(root.path()), (std::vector<std::string>{"b", "sub", "sub/a copy"}));
}

TEST(Beneath, ARemovedFolderTakesNoNewFile) {
  TempDir root;
  fs::create_directory(root / "gone");
  // The root's handle is a temporary that ends with this statement, so the inner folder has to
  // work without it.
  Folder f = open(root).folder("gone", false).value();
  fs::remove(root / "gone");
  // The open handle outlives the folder's name, but Linux refuses new entries in a removed
  // directory with ENOENT. The failure therefore shows when the temporary is made, before any
  // content is written.
  EXPECT_TRUE(f.temp().error().not_found());
}

}  // namespace
}  // namespace fernhold::platform
