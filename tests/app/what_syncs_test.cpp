// What syncs in a folder: the report over real fixture trees, the labels,
// and the rules and explanation commands through their real rows.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "app/native/dispatch.h"
#include "app/native/scan.h"
#include "app_home.h"
#include "inline_pool.h"
#include "devfilter/reason.h"
#include "testing/temp_dir.h"

namespace fernhold::app {
namespace {
namespace fs = std::filesystem;
using fernhold::testing::read_file;
using fernhold::testing::TempDir;
using fernhold::testing::write_file;
using scan::Group;
using scan::Item;
using scan::Tally;

void sized(const fs::path& p, uint64_t size) {
  // The file has to exist before it can be resized, and write_file makes its parent folders too.
  write_file(p, "");
  fs::resize_file(p, size);  // sparse: costs no disk
}

TEST(Scan, AQuickReportLeavesSkippedFoldersUnmeasured) {
  TempDir dir;
  write_file(dir / "README.md", "0123456789");
  write_file(dir / "node_modules" / "left-pad" / "index.js", "module.exports = 1;\n");
  write_file(dir / "node_modules" / "left-pad" / "package.json", "{}");

  // node_modules counts as one skipped folder and is not entered: its two files are in no tally,
  // and its reason group and list entry carry zeros.
  const scan::Report quick = scan::scan(dir.path(), false);
  EXPECT_EQ(quick.synced, (Tally{1, 10}));
  EXPECT_EQ(quick.skipped, (Tally{0, 0}));
  EXPECT_EQ(quick.skipped_folders, 1u);
  EXPECT_FALSE(quick.measured);
  // A Group is a name, the synced tally and the skipped tally. A Tally is files then bytes, while
  // an Item ends with bytes then files.
  EXPECT_EQ(quick.reasons, (std::vector<Group>{{"node_modules", {}, {}}}));
  EXPECT_EQ(quick.folders, (std::vector<Group>{{"(files at the top)", {1, 10}, {}}}));
  EXPECT_EQ(quick.biggest_skipped, (std::vector<Item>{{"node_modules", "node_modules", 0, 0}}));
  EXPECT_TRUE(quick.suspects.empty());

  const scan::Report measured = scan::scan(dir.path(), true);
  // index.js has 20 bytes and package.json 2. Measuring adds them to the skipped side and leaves
  // the synced tally as it was.
  const Tally inside{2, 22};
  EXPECT_EQ(measured.synced, (Tally{1, 10}));
  EXPECT_EQ(measured.skipped, inside);
  EXPECT_EQ(measured.skipped_folders, 1u);
  EXPECT_TRUE(measured.measured);
  EXPECT_EQ(measured.reasons, (std::vector<Group>{{"node_modules", {}, inside}}));
  // A folder skipped at the top level counts under "(files at the top)", not under a group of its
  // own name.
  EXPECT_EQ(measured.folders, (std::vector<Group>{{"(files at the top)", {1, 10}, inside}}));
  EXPECT_EQ(measured.biggest_skipped,
            (std::vector<Item>{{"node_modules", "node_modules", inside.bytes, inside.files}}));
}

TEST(Scan, FilesCountInTheirTopLevelFolderAndSkippedFilesUnderTheirLabel) {
  TempDir dir;
  write_file(dir / "src" / "a" / "b.c", "int b;\n");                   // 7 bytes, in "src"
  write_file(dir / "docs" / "guide.md", "# Guide with more bytes\n");  // 24 bytes
  write_file(dir / ".DS_Store", "junk");
  write_file(dir / "src" / "Thumbs.db", "junk!");
  fs::create_symlink(dir / "src", dir / "link");
  const scan::Report r = scan::scan(dir.path(), false);
  // Synced is 7 + 24 bytes. Skipped, next, is .DS_Store with 4, Thumbs.db with 5 and the link with
  // 0, which makes 9; single files are counted even without measuring.
  EXPECT_EQ(r.synced, (Tally{2, 31}));
  // Skipped files count with their own size; a link counts as 0 bytes.
  EXPECT_EQ(r.skipped, (Tally{3, 9}));
  EXPECT_EQ(r.skipped_folders, 0u);
  EXPECT_EQ(r.reasons,
            (std::vector<Group>{{"Temp and system files", {}, {2, 9}}, {"Links", {}, {1, 0}}}));
  // The top group holds .DS_Store and the link, 2 files and 4 bytes, while Thumbs.db stays with
  // src. The link is not followed, or b.c would count twice.
  EXPECT_EQ(r.folders, (std::vector<Group>{{"docs", {1, 24}, {}},
                                           {"src", {1, 7}, {1, 5}},
                                           {"(files at the top)", {}, {2, 4}}}));
}

TEST(Scan, OnlyTwelveSkippedFoldersAreListedBiggestFirst) {
  TempDir dir;
  // 13 folders skipped by the folder's own rules, in walk order d00..d12.
  std::string rules;
  // Two digits keep the order of the names equal to the order of the numbers, and thirteen is one
  // more than the list holds.
  for (int i = 0; i < 13; ++i)
    rules += fmt::format("d{:02}/\n", i);
  write_file(dir / ".fernholdignore", rules);
  for (int i = 0; i < 13; ++i)
    write_file(dir / fmt::format("d{:02}", i) / "f", std::string(100, 'x'));
  // d03 the biggest; d05 as big as the others but one file more; d07 and
  // d11 tie for the smallest, so the later one (d11) is the one dropped.
  write_file(dir / "d03" / "g", std::string(500, 'x'));
  // An empty file leaves d05 at 100 bytes but raises its file count to 2, which breaks the tie
  // with the other folders of 100 bytes.
  write_file(dir / "d05" / "empty", "");
  fs::resize_file(dir / "d07" / "f", 10);
  fs::resize_file(dir / "d11" / "f", 10);

  const scan::Report quick = scan::scan(dir.path(), false);
  // Unmeasured folders tie at size 0, so walk order decides: d00 to d11 are listed and d12 falls
  // off, though the count of skipped folders still says 13.
  ASSERT_EQ(quick.biggest_skipped.size(), 12u);
  EXPECT_EQ(quick.skipped_folders, 13u);
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(quick.biggest_skipped[i].path, fmt::format("d{:02}", i));

  const scan::Report measured = scan::scan(dir.path(), true);
  std::vector<std::string> order;
  for (const Item& item : measured.biggest_skipped)
    order.push_back(item.path);
  // Bytes decide first, then files, then walk order: d03 with 600, d05 with 100 in two files, the
  // others of 100 as walked, then d07 with 10.
  EXPECT_EQ(order, (std::vector<std::string>{"d03", "d05", "d00", "d01", "d02", "d04", "d06", "d08",
                                             "d09", "d10", "d12", "d07"}));
  EXPECT_EQ(measured.biggest_skipped[0], (Item{"d03", "Your .fernholdignore rules", 600, 2}));
  // The tally includes d11, which the list dropped. Thirteen files f plus g and empty make 15; 11
  // times 100, 500 for g and twice 10 make 1620 bytes.
  EXPECT_EQ(measured.skipped, (Tally{15, 11 * 100 + 500 + 20}));
}

TEST(Scan, SuspectsAreSyncedFilesThatAreHugeOrCompiled) {
  TempDir dir;
  write_file(dir / ".fernholdignore", "*.o\n");
  // Exactly 100 MiB is already large. x.DLL is one byte below that and is listed as binary for its
  // extension, whose case does not matter.
  sized(dir / "data" / "dump.bin", 104857600);
  sized(dir / "x.DLL", 104857599);
  sized(dir / "Makefile", 200);
  sized(dir / "a.", 300);
  sized(dir / "lib" / "util.so", 50);
  sized(dir / "main.o", 400);  // skipped: never a suspect
  const scan::Report r = scan::scan(dir.path(), false);
  EXPECT_EQ(r.suspects, (std::vector<Item>{{"data/dump.bin", "large", 104857600, 1},
                                           {"x.DLL", "binary", 104857599, 1},
                                           {"lib/util.so", "binary", 50, 1}}));
}

TEST(Scan, AMissingFolderGivesAnEmptyReport) {
  TempDir dir;
  for (bool measure : {false, true}) {
    const scan::Report r = scan::scan(dir / "missing", measure);
    EXPECT_EQ(r.synced, Tally{});
    EXPECT_EQ(r.skipped, Tally{});
    EXPECT_EQ(r.skipped_folders, 0u);
    // The flag repeats what was asked for, even though there was nothing to measure.
    EXPECT_EQ(r.measured, measure);
    EXPECT_TRUE(r.reasons.empty() && r.folders.empty() && r.biggest_skipped.empty() &&
                r.suspects.empty());
  }
  EXPECT_EQ(scan::scan(dir.path(), false).synced, Tally{});
}

TEST(Scan, EachReasonHasItsLabel) {
  using devfilter::Reason;
  // Some names share a label. A signature without one of its own becomes "Generated (name)", and
  // other names without a label are shown as they are. Case counts: ".vs" has a label, ".VS" does
  // not. The pattern of an ignore rule is not shown.
  const std::pair<Reason, std::string> cases[] = {
      {Reason::git_dir(), "Git history (.git)"},
      {Reason::signature("pyvenv.cfg"), "Python virtualenvs"},
      {Reason::signature("CACHEDIR.TAG"), "Caches (CACHEDIR.TAG)"},
      {Reason::signature("CMakeCache.txt"), "CMake build folders"},
      {Reason::signature("conda-meta"), "Generated (conda-meta)"},
      {Reason::signature("build.ninja"), "Generated (build.ninja)"},
      {Reason::everywhere(".vs"), "Visual Studio cache (.vs)"},
      {Reason::everywhere(".VS"), ".VS"},
      {Reason::everywhere("__pycache__"), "Python caches"},
      {Reason::everywhere(".ruff_cache"), "Python caches"},
      {Reason::everywhere("bower_components"), "node_modules"},
      {Reason::everywhere("node_modules"), "node_modules"},
      {Reason::everywhere("*.egg-info"), "*.egg-info"},
      {Reason::project_output("rust"), "Build output (rust)"},
      {Reason::junk(), "Temp and system files"},
      {Reason::gitignore("*.log"), "Ignored by .gitignore"},
      {Reason::own_ignore("dist/"), "Your .fernholdignore rules"},
      {Reason::symlink(), "Links"},
  };
  for (const auto& [reason, label] : cases)
    EXPECT_EQ(scan::friendly(reason), label) << label;
}

TEST(Scan, PathsAreShownRelativeToTheFolder) {
  const fs::path folder = "/home/me/code";
  EXPECT_EQ(scan::shown_path(folder, "/home/me/code/src/a.c"), "src/a.c");
  EXPECT_EQ(scan::shown_path("/home/me/code/", "/home/me/code/src/a.c"), "src/a.c");
  // Whole components are compared, not characters: "codex" begins with "code" but lies outside the
  // folder, so its path is shown in full.
  EXPECT_EQ(scan::shown_path(folder, "/home/me/codex/a.c"), "/home/me/codex/a.c");
  // The backslash becomes "/", and the byte 0xFF, which is not valid UTF-8, becomes U+FFFD, the
  // three bytes EF BF BD.
  EXPECT_EQ(scan::shown_path(folder, "/home/me/code/a\\b\xff"), "a/b\xEF\xBF\xBD");
  EXPECT_EQ(scan::top_group(folder, "/home/me/code/src/a/b.c"), "src");
  // With a single component below the folder there is no top-level folder to name, so the path
  // counts as lying at the top.
  EXPECT_EQ(scan::top_group(folder, "/home/me/code/build"), "(files at the top)");
  // Outside the folder the path is taken whole: its first component is the root.
  EXPECT_EQ(scan::top_group(folder, "/elsewhere/x/y"), "/");
}

// The rules and explanation commands through their rows, with one synced
// folder.
class WhatSyncs : public ::testing::Test {
 protected:
  WhatSyncs() {
    fs::create_directories(folder_);
    state_->config.folders = {{folder_, false}};
    d_.manage(state_);
  }

  Answer call(std::string_view name, const nlohmann::json& args) {
    std::optional<Answer> got;
    // The callback writes to a local variable, so it must run before this method returns.
    // InlinePool does the work within dispatch; if no answer has come by then, the caller gets "no
    // answer".
    EXPECT_TRUE(d_.dispatch(name, args.dump(), [&](Answer a) { got = std::move(a); }));
    return got.value_or(Answer::message("no answer"));
  }
  Answer save(const std::string& text, const fs::path& folder) {
    return call("save_rules", {{"folder", folder.string()}, {"text", text}});
  }
  Answer save(const std::string& text) { return save(text, folder_); }
  std::optional<std::string> on_disk() const {
    std::error_code ec;
    if (!fs::exists(folder_ / ".fernholdignore", ec)) return std::nullopt;
    return read_file(folder_ / ".fernholdignore");
  }

  testing::AppHome home_;
  fs::path folder_ = home_.temp() / "code";
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>(Config{}, RunnerHooks{});
  Dispatcher d_{command_table(), std::make_shared<testing::InlinePool>()};
};

TEST_F(WhatSyncs, SavedRulesAreCheckedWholeAndWrittenWithAFinalLineFeed) {
  EXPECT_EQ(call("rules", {{"folder", folder_.string()}}), Answer::value(R"("")"));
  const struct {
    std::string text;
    std::optional<std::string> written;
  } cases[] = {
      {"dist/\n*.log", "dist/\n*.log\n"},
      {"dist/\n", "dist/\n"},
      {"dist/\r\nbuild/\r\n", "dist/\r\nbuild/\r\n"},
      {" \n\t\n", std::nullopt},
      {"", std::nullopt},  // already gone: fine too
  };
  // The cases share one folder and run in order: the blank text removes the file left by the case
  // before it, and the empty text then finds nothing to remove. CR LF line ends are kept as given.
  for (const auto& c : cases) {
    EXPECT_EQ(save(c.text), Answer::value("null")) << c.text;
    EXPECT_EQ(on_disk(), c.written) << c.text;
    if (c.written) {
      EXPECT_EQ(call("rules", {{"folder", folder_.string()}}),
                Answer::value(util::json::quote(*c.written)));
    }
  }
  EXPECT_FALSE(fs::exists(folder_ / ".fernholdignore.tmp"));

  ASSERT_EQ(save("keep/\n"), Answer::value("null"));
  // Only the first line that cannot be a rule is named, and nothing is written.
  EXPECT_EQ(save("a\nb\n[oops\nc\nd\\"), Answer::message("line 3: unclosed character class"));
  EXPECT_EQ(save("ok\nends with \\"),
            Answer::message("line 2: trailing backslash escapes nothing"));
  EXPECT_EQ(on_disk(), "keep/\n");

  // The folder must be a synced one, found by its comparison key; the
  // check comes before the rules are read.
  EXPECT_EQ(save("[oops", home_.temp() / "other"), Answer::message("not a synced folder"));
  EXPECT_EQ(save("new/", folder_.string() + "/"), Answer::value("null"));
  EXPECT_EQ(on_disk(), "new/\n");
}

TEST_F(WhatSyncs, ExplainsWhereADecisionWasTaken) {
  write_file(folder_ / "package.json", "{}");
  write_file(folder_ / "node_modules" / "x" / "index.js", "1");
  write_file(folder_ / "src" / "main.js", "1");
  const struct {
    // A path may be relative, absolute inside the folder, or empty for the folder itself. A
    // missing file does not sync and has no reason. For index.js, "at" names node_modules, where
    // the decision fell, and not the file.
    std::string path;
    std::string answer;
  } cases[] = {
      {"", R"({"syncs":true,"reason":null,"at":null,"exists":true})"},
      {"src/main.js", R"({"syncs":true,"reason":null,"at":null,"exists":true})"},
      {(folder_ / "src" / "main.js").string(),
       R"({"syncs":true,"reason":null,"at":null,"exists":true})"},
      {"src/gone.js", R"({"syncs":false,"reason":null,"at":null,"exists":false})"},
      {"node_modules/x/index.js",
       R"({"syncs":false,"reason":"node_modules is generated wherever it appears","at":"node_modules","exists":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("explain_path", {{"folder", folder_.string()}, {"path", c.path}}),
              Answer::value(c.answer))
        << c.path;
  }
  EXPECT_EQ(call("explain_path", {{"folder", folder_.string()}, {"path", "/etc/passwd"}}),
            Answer::message("path is not inside the root"));
}

TEST_F(WhatSyncs, TheBuiltInRulesAreTheFiltersTables) {
  const Answer answer = call("builtin_rules", nlohmann::json::object());
  ASSERT_TRUE(answer.ok);
  const auto b = nlohmann::ordered_json::parse(answer.text);
  // The counts and chosen entries pin the tables and their order, so a rule added to or removed
  // from the filter must be matched here.
  ASSERT_EQ(b["projects"].size(), 80u);
  EXPECT_EQ(b["projects"][0]["name"], "node");
  EXPECT_EQ(b["projects"][0]["markers"][0], "package.json");
  EXPECT_EQ(b["anywhere"].size(), 91u);
  EXPECT_EQ(b["anywhere"].front(), "node_modules");
  EXPECT_EQ(b["anywhere"].back(), ".dropbox.cache");
  EXPECT_EQ(b["signatures"],
            nlohmann::json({"CACHEDIR.TAG", "CMakeCache.txt", "pyvenv.cfg", "conda-meta/",
                            "meson-private/", "build.ninja + .ninja_log", "config.status"}));
  ASSERT_EQ(b["clutter"].size(), 58u);
  EXPECT_EQ(b["clutter"][0], "Thumbs.db");
  EXPECT_EQ(b["clutter"][23], ".swp");
  EXPECT_EQ(b["clutter"][41], "~$");
  EXPECT_EQ(b["clutter"].back(), ".nfs");
  EXPECT_EQ(call("builtin_rules", nlohmann::json::object()), answer);
}

TEST_F(WhatSyncs, TheReportComesThroughItsRow) {
  write_file(folder_ / "README.md", "0123456789");
  const Answer answer = call("scan_folder", {{"folder", folder_.string()}, {"measure", false}});
  ASSERT_TRUE(answer.ok) << answer.text;
  // ordered_json keeps the keys as they were written, which lets the order of the fields be
  // checked; plain json would sort them.
  auto r = nlohmann::ordered_json::parse(answer.text);
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"synced", "skipped", "skippedFolders", "measured", "reasons",
                                      "folders", "biggestSkipped", "suspects", "seconds"}));
  EXPECT_EQ(r["synced"].dump(), R"({"files":1,"bytes":10})");
  // The time taken differs between runs, so its type is checked and its value is not.
  EXPECT_TRUE(r["seconds"].is_number());
}

}  // namespace
}  // namespace fernhold::app
