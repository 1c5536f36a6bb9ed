/*
 * Checks the tables that tie project types to the directories they generate, the lookup index
 * built from them, and the decision drawn from both. Opening a level condenses the names found in
 * a directory into a mask of matching presets and a set of conditions; the decision about a
 * subdirectory then needs just its name and those two values. The fixture runs that whole path on
 * small trees, while the plain tests pin table positions, JSON text and index keys.
 */
#include "devfilter/presets.h"

#include <gtest/gtest.h>

#include <map>

#include "devfilter/level.h"
#include "tree.h"

namespace fernhold::devfilter {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Position matters in these tables: the index tests refer to presets by number, and the lower row
// wins when several match. Inserting or moving a row therefore shifts the numbers expected here
// and below.
TEST(Presets, Tables) {
  ASSERT_EQ(PRESETS.size(), 80u);
  EXPECT_EQ(PRESETS[0].name, "node");
  EXPECT_EQ(PRESETS[0].generated.size(), 30u);
  // The names after `!`, separated by `|`, are conditions: if one of them is present, the `build`
  // entry does not apply.
  EXPECT_EQ(PRESETS[0].generated.back(),
            "build!electron-builder.yml|electron-builder.yaml|electron-builder.json|"
            "electron-builder.json5|electron-builder.toml|electron-builder.config.js|"
            "electron-builder.config.ts");
  EXPECT_EQ(PRESETS[16].name, "python");
  EXPECT_EQ(PRESETS[16].generated.size(), 19u);
  EXPECT_EQ(PRESETS[32].name, "clj-kondo / clojure-lsp");
  EXPECT_EQ(PRESETS[38].generated[6], "Generated Files");
  EXPECT_EQ(PRESETS[70].name, "unity");
  EXPECT_EQ(PRESETS[70].markers.size(), 2u);
  EXPECT_EQ(PRESETS[79].name, "pelican");
  EXPECT_EQ(PRESETS[79].generated[0], "output");

  ASSERT_EQ(ALWAYS_GENERATED.size(), 91u);
  EXPECT_EQ(ALWAYS_GENERATED[0], "node_modules");
  EXPECT_EQ(ALWAYS_GENERATED[29], "*.egg-info");
  EXPECT_EQ(ALWAYS_GENERATED[81], "$RECYCLE.BIN");
  EXPECT_EQ(ALWAYS_GENERATED[90], ".dropbox.cache");
}

TEST(Presets, Json) {
  // A single preset becomes an object, the whole table an array of such objects in row order.
  EXPECT_EQ(presets::to_json(PRESETS[1]),
            R"({"name":"yarn","markers":["@.yarn"],"generated":["unplugged"]})");
  std::string all = presets::to_json(PRESETS);
  EXPECT_TRUE(
      all.starts_with(R"([{"name":"node","markers":["package.json"],"generated":[".next",)"));
  // A condition is written out in its table form, not split into parts.
  EXPECT_NE(all.find(R"("dist!action.yml|action.yaml")"), std::string::npos);
  EXPECT_TRUE(
      all.ends_with(R"({"name":"pelican","markers":["pelicanconf.py"],"generated":["output"]}])"));
}

TEST(Presets, IndexIsCaseFolded) {
  const Index& ix = presets::index();
  // Keys are stored in lower case, so lookups must fold the name first; `CMakeLists.txt` is found
  // under `cmakelists.txt`.
  EXPECT_TRUE(ix.file_names.at("cmakelists.txt").has(41));
  EXPECT_TRUE(ix.file_exts.at("csproj").has(38));
  // Extensions of files and of directories are kept apart, so a plain file called `App.xcodeproj`
  // does not mark an Xcode project.
  EXPECT_TRUE(ix.dir_exts.at("xcodeproj").has(33));
  EXPECT_TRUE(ix.dir_names.contains("projectsettings"));
  EXPECT_TRUE(ix.own_names.at("carthage").has(35));
  EXPECT_TRUE(ix.conditions.contains("electron-builder.config.ts"));
  // Seven electron-builder names from node's `build` plus `action.yml` and `action.yaml` from
  // `dist` make nine.
  EXPECT_EQ(ix.conditions.size(), 9u);
  // Only the last extension counts.
  EXPECT_TRUE(ix.marks("app.csproj").has(38));
  // The lookup uses `gz`, not `tar.gz`, and no preset has that as a marker.
  EXPECT_TRUE(ix.marks("archive.tar.gz").empty());
}

// The decision about subdirectory `sub` of a directory named `dir_name` with
// these entries (names ending in "/" are directories).
class GeneratedDir : public ::testing::Test {
 protected:
  // `sub` is never created unless it is also listed in `names`, because the decision rests on its
  // name and its surroundings alone. The counter gives each call a fresh parent, so markers from
  // one case cannot leak into the next.
  std::string verdict(std::string_view sub, std::initializer_list<std::string_view> names,
                      std::string_view dir_name = "d") {
    fs::path dir = tmp / std::to_string(n++) / dir_name;
    fs::create_directories(dir);
    test::make_tree(dir, names);
    auto level = Level::open(dir, {});
    EXPECT_TRUE(level);
    auto r = generated_dir(sub, level->rules.mask, level->rules.conditions);
    return r ? r->to_string() : "none";
  }
  TempDir tmp;
  int n = 0;
};

TEST_F(GeneratedDir, Cases) {
  const std::string node = "output of the node project next to it";
  EXPECT_EQ(verdict("dist", {"package.json"}), node);
  // `package.json` alone would make `dist` node output, but an action file next to it suspends
  // that entry. The line below shows that conditions fold case too.
  EXPECT_EQ(verdict("dist", {"package.json", "action.yml"}), "none");
  EXPECT_EQ(verdict("dist", {"package.json", "Action.YAML"}), "none");
  // node's "build" is suspended by its condition; python's is not.
  EXPECT_EQ(verdict("build", {"package.json", "electron-builder.yml", "pyproject.toml"}),
            "output of the python project next to it");
  EXPECT_EQ(verdict("build", {"package.json"}), node);
  // No marker is needed for names in the general table, and they take precedence in the message
  // even when a project is present, as with `.turbo`.
  EXPECT_EQ(verdict("node_modules", {}), "node_modules is generated wherever it appears");
  EXPECT_EQ(verdict(".turbo", {"package.json"}), ".turbo is generated wherever it appears");
  // Case folds on both sides; the lower row wins.
  EXPECT_EQ(verdict("Target", {"POM.XML"}), "output of the maven project next to it");
  // Both presets claim `target`; the answer is maven although `Cargo.toml` is there too.
  EXPECT_EQ(verdict("target", {"pom.xml", "Cargo.toml"}), "output of the maven project next to it");
  EXPECT_EQ(verdict("target", {"Cargo.toml"}), "output of the rust project next to it");
  // Markers count only directly in the listed directory, not further down.
  EXPECT_EQ(verdict("target", {"sub/Cargo.toml"}), "none");
  // Here the directory's own name is the marker, compared without regard to case; the directory is
  // otherwise empty.
  EXPECT_EQ(verdict("library", {}, "RENV"), "output of the renv project next to it");
  EXPECT_EQ(verdict("library", {}, "lib"), "none");
  // Unity needs both of its markers, and both must be directories. The next two cases break one of
  // these demands each.
  EXPECT_EQ(verdict("Library", {"Assets/", "ProjectSettings/"}),
            "output of the unity project next to it");
  EXPECT_EQ(verdict("Library", {"Assets", "ProjectSettings/"}), "none");
  EXPECT_EQ(verdict("Library", {"Assets/"}), "none");
  EXPECT_EQ(verdict("build", {"App.xcodeproj/"}), "output of the xcode project next to it");
  EXPECT_EQ(verdict("build", {"App.xcodeproj"}), "none");
  EXPECT_EQ(verdict("DerivedData", {"App.xcodeproj"}),
            "DerivedData is generated wherever it appears");
  EXPECT_EQ(verdict("bin", {"Tool.CSPROJ"}), "output of the .net project next to it");
  EXPECT_EQ(verdict("foo.egg-info", {}), "*.egg-info is generated wherever it appears");
  // The `*` may match nothing at all.
  EXPECT_EQ(verdict(".egg-info", {}), "*.egg-info is generated wherever it appears");
  EXPECT_EQ(verdict("_ReSharper.Caches", {}), "_ReSharper* is generated wherever it appears");
  EXPECT_EQ(verdict(".Trash-501", {}), ".Trash-* is generated wherever it appears");
  EXPECT_EQ(verdict("src", {"package.json", "Cargo.toml"}), "none");
}

TEST(Presets, ShapesRules) {
  // These names can change what is decided about their siblings or their parent: project markers,
  // conditions, ignore files, `.git` and the cache tag. Case does not matter.
  for (std::string_view name :
       {"Cargo.toml", "x.csproj", "action.yml", "Assets", "App.xcodeproj", "CMAKELISTS.TXT",
        ".gitignore", ".GIT", "CACHEDIR.TAG", "configure.in"})
    EXPECT_TRUE(shapes_rules(name)) << name;
  // `renv` marks a project by the listed directory's own name, so an entry called that inside a
  // directory changes nothing there.
  for (std::string_view name : {".yarn", "README.md", "", "renv", "main.c"})
    EXPECT_FALSE(shapes_rules(name)) << name;
}

}  // namespace
}  // namespace fernhold::devfilter
