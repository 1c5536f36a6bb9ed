// Conflict copies: the reader of their names against the engine's own
// names, the list from a real state database, and settling a copy either way
// into the Trash of a made-up user (its XDG_DATA_HOME in a temporary folder).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "account/connect.h"
#include "account/fixture.h"
#include "app/native/commands/conflicts.h"
#include "app/native/dispatch.h"
#include "engine/applied.h"
#include "engine/state/state.h"
#include "testing/expected.h"
#include "testing/temp_dir.h"

namespace fernhold::app::commands {
namespace {
namespace fs = std::filesystem;
using account::testing::TestUser;
using conflicts::Parsed;
using fernhold::testing::entries_below;
using fernhold::testing::read_file;
using fernhold::testing::write_file;

// parse cuts the marker out of a name and joins the two ends: src/main (conflict old-mac
// 2025-01-31 235959Z).rs gives src/main.rs, old-mac and 23:59 UTC, with the seconds dropped. The
// first marker counts, and the last two words inside the brackets are the date and the time, so
// all between belongs to the device, even when it holds spaces or is empty.
TEST(ConflictNames, ReadAsTheCopyOfTheirFile) {
  const struct {
    std::string path;
    // nullopt means the name is no conflict copy. That covers a marker with a capital letter, a
    // missing device or bracket, a time of fewer than four characters such as 235, and the two
    // times with an é in them: hours and minutes are two bytes each, and in 1é34 or 123é one of
    // those cuts would fall inside the two-byte letter.
    std::optional<Parsed> expected;
  } cases[] = {
      {"src/main (conflict old-mac 2025-01-31 235959Z).rs",
       Parsed{"src/main.rs", "old-mac", "2025-01-31 23:59 UTC"}},
      {"a (conflict my old mac 2025-01-31 235959Z).txt",
       Parsed{"a.txt", "my old mac", "2025-01-31 23:59 UTC"}},
      {"notes (conflict x 2025-01-31 235959Z)", Parsed{"notes", "x", "2025-01-31 23:59 UTC"}},
      {".env (conflict x 2025-01-31 235959Z)", Parsed{".env", "x", "2025-01-31 23:59 UTC"}},
      {"f(x) (conflict d 2025-01-31 010203Z).txt", Parsed{"f(x).txt", "d", "2025-01-31 01:02 UTC"}},
      // A second " (conflict " belongs to the device part.
      {"a (conflict b (conflict c 2025-01-31 235959Z).txt",
       Parsed{"a.txt", "b (conflict c", "2025-01-31 23:59 UTC"}},
      {"a (conflict  2025-01-31 235959Z).txt", Parsed{"a.txt", "", "2025-01-31 23:59 UTC"}},
      // Numbered because the copy's name was taken.
      {"d/a (conflict x 2025-01-31 235959Z) 2.txt", Parsed{"d/a.txt", "x", "2025-01-31 23:59 UTC"}},
      {"notes (conflict x 2025-01-31 235959Z) 12", Parsed{"notes", "x", "2025-01-31 23:59 UTC"}},
      // A ")" in the extension or after the stamp.
      {"a (conflict x 2025-01-31 235959Z).b)c", Parsed{"a.b)c", "x", "2025-01-31 23:59 UTC"}},
      {"v1 (conflict x 2025-01-31 235959Z).2 (draft)",
       Parsed{"v1.2 (draft)", "x", "2025-01-31 23:59 UTC"}},
      // Not in the engine's form, read as the last ")" says.
      {"a (conflict x y 1234)tail", Parsed{"atail", "x", "y 12:34 UTC"}},
      {"a (conflict x y 1234) 0.txt", Parsed{"a 0.txt", "x", "y 12:34 UTC"}},
      // Not conflict copies.
      {"plain.txt", std::nullopt},
      {"a (Conflict x 2025-01-31 235959Z).txt", std::nullopt},
      {"a (conflict 2025-01-31 235959Z).txt", std::nullopt},
      {"a (conflict x 2025-01-31 235).txt", std::nullopt},
      {"a (conflict x 2025-01-31 235959Z.txt", std::nullopt},
      {"a (conflict x d 1\xc3\xa9"
       "34).txt",
       std::nullopt},
      {"a (conflict x d 123\xc3\xa9).txt", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conflicts::parse(c.path), c.expected) << c.path;
  }
}

TEST(ConflictNames, EveryNameTheEngineMakesReadsBackAsItsFile) {
  // Names that could mislead parse: brackets in the stem or the extension, a leading or trailing
  // dot, dots in a folder's name, several extensions. n (conflict).txt holds the word but not the
  // marker, which needs a space after it.
  const std::string paths[] = {
      "src/main.rs", "notes",        ".env",        "archive.tar.gz",       "a.b/c",
      "f(x).txt",    "v1.2 (draft)", "x.b)c",       "dir with space/a b.c", "日本/ファイル.txt",
      "a.",          "trailing (x)", "deep/er/.rc", "n (conflict).txt",
  };
  // from is what can be read back, not the device's name: conflict_name turns spaces, apostrophes
  // and brackets into hyphens and keeps ü and the underscore. No bracket of the device can
  // therefore end the marker early.
  const struct {
    std::string device;
    std::string from;
  } devices[] = {
      {"old mac", "old-mac"},   {"J\xc3\xbcrgen's MacBook", "J\xc3\xbcrgen-s-MacBook"},
      {"desk_1", "desk_1"},     {"", ""},
      {"(laptop)", "-laptop-"},
  };
  // The last millisecond of the day shows that the time is cut and not rounded: rounding up would
  // give 2025-02-01 00:00.
  const int64_t ms = 1'738'367'999'999;  // 2025-01-31 23:59:59.999 UTC
  for (const std::string& path : paths) {
    for (const auto& d : devices) {
      const std::string copy = engine::sync::conflict_name(path, d.device, ms);
      const Parsed expected{path, d.from, "2025-01-31 23:59 UTC"};
      EXPECT_EQ(conflicts::parse(copy), expected) << copy;
      // The added number must vanish again, so a copy and its numbered form read as the same
      // Parsed.
      const std::string numbered = engine::sync::numbered_name(copy, 3);
      EXPECT_EQ(conflicts::parse(numbered), expected) << numbered;
    }
  }
}

// A made-up user with a synced folder and its state database.
class Conflicts : public ::testing::Test {
 protected:
  Conflicts() { fs::create_directories(folder_); }

  // Records live files in the folder's database as its engine would.
  void record(const std::vector<std::string>& paths) {
    // This is the path the commands read too, and opening it creates the database if there is
    // none. The handle is closed at the end of record, before a command opens the file.
    auto state = engine::State::open(accounts_.state_path(folder_));
    ASSERT_TRUE(state);
    for (const std::string& p : paths) {
      ASSERT_TRUE(state->put(p, 1, 1, engine::Hash{}, engine::Origin{{{"aa", 1}}, "aa", 1, {}}));
    }
  }

  // Runs a command through the dispatcher's real table. Its Accounts is a second object over the
  // same host as accounts_, so both find the same state database and Trash.
  Answer call(std::string_view name, const nlohmann::json& args) {
    // These commands have to answer on the caller's thread. A posted task fails the test and is
    // dropped, and got would then stay empty and come back as the message "no answer".
    struct Unused final : Pool {
      void post(std::function<void()>) override { ADD_FAILURE() << "a pool task"; }
    };
    Dispatcher d(command_table(status::Host{}, std::make_shared<Accounts>(user_.host)),
                 std::make_shared<Unused>());
    std::optional<Answer> got;
    EXPECT_TRUE(d.dispatch(name, args.dump(), [&](Answer a) { got = std::move(a); }));
    return got.value_or(Answer::message("no answer"));
  }

  util::Result<void> resolve(std::string_view copy, bool keep_copy, ResolveHooks hooks = {}) {
    return resolve_conflict(accounts_, folder_, copy, keep_copy, hooks);
  }

  fs::path trash() const { return dir_ / "user" / "data" / "Trash"; }
  // Names under files in the Trash; the folder is missing until something is trashed, which counts
  // as nothing trashed.
  std::vector<std::string> trashed() const {
    return fs::exists(trash() / "files") ? entries_below(trash() / "files")
                                         : std::vector<std::string>{};
  }

  // First, because the user, the accounts and the folder are built on it in this order; it is also
  // destroyed last.
  fernhold::testing::TempDir dir_;
  TestUser user_{dir_ / "user"};
  Accounts accounts_{user_.host};
  fs::path folder_ = dir_ / "code";
};

TEST_F(Conflicts, AreListedByTheirFileFromTheStateDatabase) {
  // No database: an empty list, and none is made.
  EXPECT_EQ(call("list_conflicts", {{"folder", folder_.string()}}), Answer::value("[]"));
  EXPECT_FALSE(fs::exists(accounts_.state_path(folder_)));

  // Of all the files named here only src/main.rs and the folder a exist on disk. The copies stand
  // in the database alone, so the list takes its names from there and looks at the disk just for
  // original_exists.
  write_file(folder_ / "src/main.rs", "main");
  record({
      "src/main (conflict laptop 2025-01-31 235959Z).rs",
      "gone (conflict desk 2025-02-01 080000Z).txt",
      "src/main (conflict desk 2025-01-30 120000Z).rs",
      "odd (conflict only-two).txt",
      "src/lib.rs",
      "a (conflict x 2025-01-31 000000Z)",
  });
  // A deleted copy is not listed.
  {
    auto state = engine::State::open(accounts_.state_path(folder_));
    ASSERT_TRUE(state->put("old (conflict x 2025-01-01 000000Z).txt", 1, 1, engine::Hash{},
                           engine::Origin{{{"aa", 1}}, "aa", 1, {}}));
    ASSERT_TRUE(state->remove("old (conflict x 2025-01-01 000000Z).txt",
                              engine::Origin{{{"aa", 2}}, "aa", 2, {}}));
  }
  fs::create_directories(folder_ / "a");

  auto listed = list_conflicts(accounts_, folder_);
  ASSERT_OK(listed);
  // Six names are recorded: src/lib.rs has no marker and odd (conflict only-two).txt no date and
  // time, which leaves four. They come sorted by original, so a leads although it was recorded
  // last.
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ((*listed)[0], (Conflict{"a (conflict x 2025-01-31 000000Z)", "a", "x",
                                    "2025-01-31 00:00 UTC", true}));
  EXPECT_EQ((*listed)[1], (Conflict{"gone (conflict desk 2025-02-01 080000Z).txt", "gone.txt",
                                    "desk", "2025-02-01 08:00 UTC", false}));
  // Two copies of one file, one after the other, in the database's order.
  EXPECT_EQ((*listed)[2].original, "src/main.rs");
  EXPECT_EQ((*listed)[3].original, "src/main.rs");
  EXPECT_TRUE((*listed)[2].original_exists);
  EXPECT_NE((*listed)[2].copy, (*listed)[3].copy);

  const Answer answer = call("list_conflicts", {{"folder", folder_.string()}});
  ASSERT_TRUE(answer.ok) << answer.text;
  // Entry 1 is the copy whose original is gone. The JSON key is originalExists, spelled
  // differently from the field original_exists.
  EXPECT_EQ(nlohmann::json::parse(answer.text)[1],
            (nlohmann::json{{"copy", "gone (conflict desk 2025-02-01 080000Z).txt"},
                            {"original", "gone.txt"},
                            {"from", "desk"},
                            {"when", "2025-02-01 08:00 UTC"},
                            {"originalExists", false}}));
}

TEST_F(Conflicts, KeepingEitherSideMovesTheOtherToTheTrash) {
  const std::string copy = "src/main (conflict laptop 2025-01-31 235959Z).rs";
  write_file(folder_ / "src/main.rs", "desk's version");
  write_file(folder_ / copy, "laptop's version");

  // Keeping the original: the copy goes.
  ASSERT_OK(resolve(copy, false));
  EXPECT_EQ(read_file(folder_ / "src/main.rs"), "desk's version");
  EXPECT_FALSE(fs::exists(folder_ / copy));
  // The Trash holds the bare file name: src/ is left out there.
  EXPECT_EQ(trashed(), std::vector<std::string>{"main (conflict laptop 2025-01-31 235959Z).rs"});
  EXPECT_TRUE(
      fs::exists(trash() / "info" / "main (conflict laptop 2025-01-31 235959Z).rs.trashinfo"));

  // Keeping the copy: the original goes and the copy takes its name.
  write_file(folder_ / copy, "laptop's version");
  EXPECT_EQ(
      call("resolve_conflict", {{"folder", folder_.string()}, {"copy", copy}, {"keepCopy", true}}),
      Answer::value("null"));
  EXPECT_EQ(read_file(folder_ / "src/main.rs"), "laptop's version");
  EXPECT_FALSE(fs::exists(folder_ / copy));
  EXPECT_EQ(trashed(),
            (std::vector<std::string>{"main (conflict laptop 2025-01-31 235959Z).rs", "main.rs"}));
  EXPECT_EQ(read_file(trash() / "files" / "main.rs"), "desk's version");

  // The original already gone: the copy just takes its name.
  const std::string other = "b (conflict x 2025-01-31 235959Z).txt";
  write_file(folder_ / other, "b");
  ASSERT_OK(resolve(other, true));
  EXPECT_EQ(read_file(folder_ / "b.txt"), "b");
  // Still two, as there was no b.txt to move away.
  EXPECT_EQ(trashed().size(), 2u);
}

TEST_F(Conflicts, RefusalsChangeNothing) {
  write_file(folder_ / "a.txt", "a");
  write_file(folder_ / "outside" / "x.txt", "x");
  fs::create_directory_symlink(folder_ / "outside", folder_ / "link");
  // A copy does exist behind the link, so refusing link/x cannot be put down to a missing file.
  write_file(folder_ / "outside" / "x (conflict d 2025-01-31 235959Z).txt", "copy");
  const auto before = entries_below(folder_);

  // The texts also fix the order of the checks. a.txt exists but is refused for its name, and the
  // paths with ../ and / are refused as unsafe although no such file was made.
  const struct {
    std::string copy;
    std::string expected;
  } cases[] = {
      {"a.txt", "not a conflict copy"},
      {"a (conflict d 2025-01-31 235959Z).txt",
       "a (conflict d 2025-01-31 235959Z).txt is no longer there"},
      {"missing/a (conflict d 2025-01-31 235959Z).txt",
       "missing/a (conflict d 2025-01-31 235959Z).txt is no longer there"},
      {"../a (conflict d 2025-01-31 235959Z).txt",
       "repository data is damaged or not ours: refusing to write to unsafe path \"../a (conflict "
       "d 2025-01-31 235959Z).txt\""},
      {"/a (conflict d 2025-01-31 235959Z).txt",
       "repository data is damaged or not ours: refusing to write to unsafe path \"/a (conflict d "
       "2025-01-31 235959Z).txt\""},
      // Through a link, even to a place inside the folder: refused.
      {"link/x (conflict d 2025-01-31 235959Z).txt",
       "link is a symbolic link, and links are not followed"},
  };
  for (const auto& c : cases) {
    for (bool keep : {false, true}) {
      auto r = resolve(c.copy, keep);
      ASSERT_FALSE(r) << c.copy;
      EXPECT_EQ(r.error().to_string(), c.expected);
    }
  }
  EXPECT_EQ(entries_below(folder_), before);
  EXPECT_TRUE(trashed().empty());
}

TEST_F(Conflicts, WhenTheCopyCannotTakeTheNameTheOriginalComesBack) {
  const std::string copy = "a (conflict d 2025-01-31 235959Z).txt";
  write_file(folder_ / "a.txt", "original");
  write_file(folder_ / copy, "copy");

  // The copy vanishes after the original went to the Trash.
  auto r = resolve(copy, true, {.before_rename = [&] {
                     EXPECT_FALSE(fs::exists(folder_ / "a.txt"));
                     fs::remove(folder_ / copy);
                   }});
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().to_string(),
      "replacing a.txt; is it open in another program?: a (conflict d 2025-01-31 235959Z).txt: "
      "No such file or directory (os error 2)");
  EXPECT_EQ(read_file(folder_ / "a.txt"), "original");
  EXPECT_TRUE(trashed().empty());
  // Bringing a.txt back must also remove its .trashinfo file, or the Trash would list an item it
  // no longer holds.
  EXPECT_TRUE(fs::is_empty(trash() / "info"));

  // A folder stands at the original's name: it is neither trashed nor
  // replaced, and the copy keeps its name.
  fs::remove(folder_ / "a.txt");
  fs::create_directories(folder_ / "a.txt" / "inside");
  write_file(folder_ / copy, "copy");
  r = resolve(copy, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "replacing a.txt; is it open in another program?: File exists (os error 17)");
  EXPECT_TRUE(fs::is_directory(folder_ / "a.txt" / "inside"));
  EXPECT_EQ(read_file(folder_ / copy), "copy");
  EXPECT_TRUE(trashed().empty());
}

}  // namespace
}  // namespace fernhold::app::commands
