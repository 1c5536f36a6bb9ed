/*
 * Tests how a folder's state is worked out from three sources: the paused flag, the runner's life
 * and last failure, and the values kept in the folder's database. folder_status combines them for
 * one folder, overview_of does so for a list and picks one overall state, and activity and repos
 * read the log and the repository list. Databases are planted through StatusUser, whose host is
 * passed to the readers and keeps heartbeat ages fixed against kNow. Reading must not create
 * files, and bytes that are not UTF-8 must be replaced, since the results are serialised as JSON.
 */
#include "app/native/status.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app_home.h"
#include "folder_db.h"

namespace fernhold::app::status {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::kNow;
using testing::StatusUser;
using Values = std::map<std::string, std::string>;

engine::Hash hash_of(uint8_t b) {
  engine::Hash h{};
  h.fill(b);
  return h;
}

// Fixture with one folder that has no database until a test calls set_status or open. user_ comes
// first because folder_ is built from its directory, and members are initialised in declaration
// order.
class Status : public ::testing::Test {
 protected:
  StatusUser user_;
  fs::path folder_ = user_.dir / "work" / "code";

  FolderStatus status_of(bool paused, bool alive, std::optional<std::string> failure,
                         bool full = false) {
    return folder_status(folder_, paused, alive, std::move(failure), full, user_.host);
  }
};

TEST_F(Status, StateRules) {
  const std::string fresh = std::to_string(kNow - 1000);
  // Laid under each case's values, so a case names just what differs and no counter from the case
  // before it stays in the database.
  const Values idle = {
      {"pending", "0"}, {"inbox", "0"}, {"upload_queue", "0"}, {"heartbeat_ms", "0"}};
  // The cases show an order of precedence. Paused comes first; then a runner that is not alive is
  // an error, even with a fresh heartbeat. For a live one, a heartbeat less than 45 s old gives
  // synced, or syncing when a counter is above 0. An older heartbeat gives error if a failure is
  // known and starting if not. The edge is exact: 44,999 ms is fresh, 45,000 ms is stale.
  struct Case {
    const char* name;
    Values values;
    bool paused;
    bool alive;
    std::optional<std::string> failure;
    FolderState state;
    std::optional<std::string> error;
  } cases[] = {
      {"paused wins over everything",
       {{"heartbeat_ms", fresh}},
       true,
       false,
       "boom",
       FolderState::paused,
       std::nullopt},
      {"fresh and idle",
       {{"heartbeat_ms", fresh}},
       false,
       true,
       std::nullopt,
       FolderState::synced,
       std::nullopt},
      {"an upload queued",
       {{"heartbeat_ms", fresh}, {"upload_queue", "2"}},
       false,
       true,
       std::nullopt,
       FolderState::syncing,
       std::nullopt},
      {"a change settling",
       {{"heartbeat_ms", fresh}, {"pending", "1"}},
       false,
       true,
       std::nullopt,
       FolderState::syncing,
       std::nullopt},
      {"a version incoming",
       {{"heartbeat_ms", fresh}, {"inbox", "3"}},
       false,
       true,
       std::nullopt,
       FolderState::syncing,
       std::nullopt},
      {"an older failure is not shown while the heartbeat is fresh",
       {{"heartbeat_ms", std::to_string(kNow - 44'999)}},
       false,
       true,
       "old failure",
       FolderState::synced,
       std::nullopt},
      {"a heartbeat in the future counts as fresh",
       {{"heartbeat_ms", std::to_string(kNow + 60'000)}},
       false,
       true,
       std::nullopt,
       FolderState::synced,
       std::nullopt},
      {"stale heartbeat",
       {{"heartbeat_ms", std::to_string(kNow - 45'000)}},
       false,
       true,
       std::nullopt,
       FolderState::starting,
       std::nullopt},
      {"stale heartbeat and a failure",
       {{"heartbeat_ms", std::to_string(kNow - 45'000)}},
       false,
       true,
       "vault unreachable",
       FolderState::error,
       "vault unreachable"},
      {"no heartbeat yet",
       {{"heartbeat_ms", "0"}},
       false,
       true,
       std::nullopt,
       FolderState::starting,
       std::nullopt},
      {"the runner ended",
       {{"heartbeat_ms", fresh}},
       false,
       false,
       std::nullopt,
       FolderState::error,
       std::string(kEngineStopped)},
      {"the runner ended with a failure",
       {},
       false,
       false,
       "engine failed",
       FolderState::error,
       "engine failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Values values = idle;
    for (const auto& [k, v] : c.values)
      values[k] = v;
    user_.set_status(folder_, values);
    FolderStatus s = status_of(c.paused, c.alive, c.failure);
    EXPECT_EQ(s.state, c.state) << text(s.state);
    EXPECT_EQ(s.error, c.error);
  }
}

TEST_F(Status, WithoutADatabaseNothingIsCreated) {
  // Without a database a runner that is not alive reads as starting, not as stopped, unless it
  // left a failure. Paused still wins and hides the failure.
  struct Case {
    bool paused;
    bool alive;
    std::optional<std::string> failure;
    FolderState state;
    std::optional<std::string> error;
  } cases[] = {
      {false, true, std::nullopt, FolderState::starting, std::nullopt},
      {false, false, std::nullopt, FolderState::starting, std::nullopt},
      // A runner that fails before its engine made the database (the folder
      // is gone, say) shows why.
      {false, false, "/x is not a folder", FolderState::error, "/x is not a folder"},
      {false, true, "/x is not a folder", FolderState::error, "/x is not a folder"},
      {true, false, "/x is not a folder", FolderState::paused, std::nullopt},
  };
  for (const Case& c : cases) {
    FolderStatus s = status_of(c.paused, c.alive, c.failure, /*full=*/true);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(s.device, std::nullopt);
    EXPECT_EQ(s.vault, std::nullopt);
    EXPECT_EQ(s.vault_stored_bytes, std::nullopt);
    EXPECT_EQ(s.pending + s.incoming + s.tracked_files + s.repos, 0u);
  }
  EXPECT_TRUE(repos(folder_, user_.host).empty());
  EXPECT_TRUE(activity({{folder_, false}}, 10, user_.host).empty());
  EXPECT_FALSE(fs::exists(user_.dir / "data")) << "reading made a state folder";
}

TEST_F(Status, ADatabaseThatDoesNotOpenIsAnError) {
  // A directory in the database's place exists but cannot be opened as a file, which sets this
  // case apart from a missing database.
  fs::create_directories(user_.db_of(folder_));
  // Here the error shows even when paused, unlike a runner's failure, which pausing hides.
  for (bool paused : {false, true}) {
    FolderStatus s = status_of(paused, true, std::nullopt);
    EXPECT_EQ(s.state, FolderState::error);
    ASSERT_TRUE(s.error);
    EXPECT_FALSE(s.error->empty());
  }
}

TEST_F(Status, CountersReadOnlyPlainDecimals) {
  // Digits alone count, leading zeros included. A sign, a space, a point or a value past 2^64 - 1
  // makes the text unreadable rather than partly read: "7 " gives 0, not 7.
  struct Case {
    const char* text;
    uint64_t value;
  } cases[] = {
      {"7", 7},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"-1", 0},
      {"7 ", 0},
      {" 7", 0},
      {"+7", 0},
      {"", 0},
      {"7.0", 0},
      {"18446744073709551616", 0},
  };
  for (const Case& c : cases) {
    user_.set_status(folder_, {{"pending", c.text}, {"vault_live_bytes", c.text}});
    FolderStatus s = status_of(false, true, std::nullopt, /*full=*/true);
    EXPECT_EQ(s.pending, c.value) << c.text;
    // An unreadable value is 0 for a plain counter but nullopt for an optional one, so the
    // expectation splits them: a value of 0 from a text other than "0" means unreadable.
    EXPECT_EQ(s.vault_live_bytes, c.value == 0 && std::string(c.text) != "0"
                                      ? std::nullopt
                                      : std::optional<uint64_t>(c.value))
        << c.text;
  }
  // A heartbeat beyond the signed range is no heartbeat.
  user_.set_status(folder_, {{"pending", "0"}, {"heartbeat_ms", "9223372036854775808"}});
  // 9223372036854775808 is 2^63, one more than a signed 64-bit number holds, so the folder looks
  // as if it never had a heartbeat.
  EXPECT_EQ(status_of(false, true, std::nullopt).state, FolderState::starting);
}

TEST_F(Status, FieldsFromTheDatabase) {
  {
    engine::State state = user_.open(folder_);
    ASSERT_TRUE(state.set_meta("device_name", "laptop"));
    ASSERT_TRUE(state.set_meta("repo_location", "s3://bucket/photos/"));
    ASSERT_TRUE(state.put("a.txt", 10, 1, hash_of(1), {}));
    ASSERT_TRUE(state.put("b (conflict 2024-01-01 120000Z).txt", 5, 1, hash_of(2), {}));
    ASSERT_TRUE(state.applied("c.txt", 100, 1, hash_of(3), {}));
  }
  // The first repository has a device in state held, lib has a held count but no devices, and x
  // has a device that is in sync and no held count.
  const std::string repos_json =
      R"([{"repo":"","devices":[{"device":"d1","head":"h","state":"held","note":"n"}],"held":2},)"
      R"({"repo":"lib","held":3},{"repo":"x","devices":[{"device":"d2","branch":null,)"
      R"("head":"h","state":"in sync","note":""}]}])";
  user_.set_status(folder_, {{"pending", "1"},
                             {"inbox", "2"},
                             {"hot", "app\r\nlib/x\n\nlast\n"},
                             {"heartbeat_ms", std::to_string(kNow)},
                             {"vault_stored_bytes", "900"},
                             {"repos", repos_json}});

  FolderStatus s = status_of(false, true, std::nullopt, /*full=*/true);
  EXPECT_EQ(s.path, folder_.string());
  EXPECT_EQ(s.name, "code");
  EXPECT_EQ(s.device, "laptop");
  EXPECT_EQ(s.vault, "bucket/photos on AWS S3");
  EXPECT_EQ(s.state, FolderState::syncing);
  EXPECT_EQ(s.pending, 1u);
  EXPECT_EQ(s.incoming, 2u);
  // Each line is one entry, and the \r before a newline is dropped. The empty line in the middle
  // stays as an entry, while the final newline adds none.
  EXPECT_EQ(s.busy, (std::vector<std::string>{"app", "lib/x", "", "last"}));
  // Files recorded with put wait for upload, 10 + 5 = 15 bytes, while the one recorded with
  // applied adds its 100 bytes to the tracked total alone.
  EXPECT_EQ(s.uploading_files, 2u);
  EXPECT_EQ(s.uploading_bytes, 15u);
  EXPECT_EQ(s.tracked_files, 3u);
  EXPECT_EQ(s.tracked_bytes, 115u);
  EXPECT_EQ(s.conflicts, 1u);
  EXPECT_EQ(s.vault_stored_bytes, 900u);
  EXPECT_EQ(s.vault_live_bytes, std::nullopt);
  EXPECT_EQ(s.repos, 3u);
  // 2 + 3 + 0, as a missing held counts as 0.
  EXPECT_EQ(s.held, 5u);
  // The first repository alone needs attention: lib's held count without a device does not raise
  // this number.
  EXPECT_EQ(s.repos_attention, 1u);

  // The tray's cheap reading leaves the full-detail fields empty.
  FolderStatus cheap = status_of(false, true, std::nullopt, /*full=*/false);
  EXPECT_EQ(cheap.uploading_files, 2u);
  EXPECT_EQ(cheap.tracked_files + cheap.tracked_bytes + cheap.conflicts + cheap.repos + cheap.held +
                cheap.repos_attention,
            0u);
  EXPECT_EQ(cheap.vault_stored_bytes, std::nullopt);

  // Without a vault nothing counts as uploading.
  ASSERT_TRUE(user_.open(folder_).delete_meta("repo_location"));
  FolderStatus local = status_of(false, true, std::nullopt);
  EXPECT_EQ(local.vault, std::nullopt);
  EXPECT_EQ(local.uploading_files, 0u);
  EXPECT_EQ(local.uploading_bytes, 0u);
}

TEST(StatusNames, LastComponent) {
  StatusUser user;
  // The name is the last real component, skipping a trailing slash or dot. Where there is none, as
  // for / or a path ending in .., the whole path is used.
  struct Case {
    fs::path path;
    std::string name;
  } cases[] = {
      {"/home/me/code", "code"},   {"/home/me/code/", "code"},
      {"/home/me/code/.", "code"}, {"/", "/"},
      {"/home/..", "/home/.."},    {"/home/\xff", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(folder_status(c.path, false, true, std::nullopt, false, user.host).name, c.name)
        << c.path;
  }
}

TEST(Overall, RanksAndTies) {
  using enum FolderState;
  // Error outranks starting and syncing, and paused outranks synced. Starting and syncing tie, and
  // the later folder in the list wins: {starting, syncing} gives syncing. No folders at all gives
  // synced.
  struct Case {
    std::vector<FolderState> states;
    FolderState overall;
  } cases[] = {
      {{}, synced},
      {{paused, synced}, paused},
      {{synced, paused}, paused},
      {{starting, syncing}, syncing},
      {{syncing, starting}, starting},
      {{syncing, error, starting}, error},
      {{synced, synced}, synced},
  };
  for (const Case& c : cases) {
    std::vector<FolderStatus> folders;
    for (FolderState s : c.states) {
      folders.emplace_back().state = s;
    }
    EXPECT_EQ(overall_state(folders), c.overall);
  }
}

TEST(Overview, AsksTheRunnerOfEachFolder) {
  testing::AppHome home;  // the runners log there
  StatusUser user;
  const fs::path running = user.dir / "running", ended = user.dir / "ended",
                 fresh = user.dir / "fresh";
  for (const fs::path& f : {running, ended}) {
    // Both folders get the same fresh heartbeat, so what separates them below is whether a runner
    // is alive.
    user.set_status(f, {{"heartbeat_ms", std::to_string(kNow)}, {"pending", "0"}});
  }
  Runners runners(
      {[](const fs::path&) -> util::Result<std::optional<VaultLink>> { return std::nullopt; },
       [](const fs::path&, std::optional<VaultLink>,
          const std::shared_ptr<util::StopSignal>& stop) -> util::Result<void> {
         while (!stop->wait_for(std::chrono::hours(1))) {
         }
         return {};
       }});
  runners.start(running);

  Overview o = overview_of({{running, false}, {ended, false}, {fresh, true}}, runners,
                           /*full=*/false, user.host);
  ASSERT_EQ(o.folders.size(), 3u);
  EXPECT_EQ(o.folders[0].state, FolderState::synced);
  EXPECT_EQ(o.folders[1].state, FolderState::error);
  EXPECT_EQ(o.folders[1].error, std::string(kEngineStopped));
  EXPECT_EQ(o.folders[2].state, FolderState::paused);
  EXPECT_EQ(o.state, FolderState::error);

  EXPECT_EQ(overview_of({}, runners, true, user.host).state, FolderState::synced);
  // Waits for the runner so that it does not log after home is gone.
  for (RunnerThread& t : runners.stop_all())
    t.wait();
}

TEST(DisplayLocation, Table) {
  struct Case {
    std::string location;
    std::string shown;
  } cases[] = {
      {"s3://bucket/photos/", "bucket/photos on AWS S3"},
      {"s3://bucket", "bucket on AWS S3"},
      {"s3://bucket/p?region=eu-west-1", "bucket/p on AWS S3"},
      {"s3://bucket/p//?region=eu&endpoint=https://minio.example.com:9000/",
       "bucket/p on minio.example.com:9000"},
      {"s3://b?endpoint=http://127.0.0.1:9000", "b on 127.0.0.1:9000"},
      {"s3://b?endpoint=https://https://x//", "b on x"},
      {"s3://b?endpoint=http://https://x", "b on https://x"},
      {"s3://b?endpoint=a%2Fb&endpoint=second", "b on a%2Fb"},
      {"s3://b?xendpoint=no", "b on AWS S3"},
      {"/srv/vaults/code", "/srv/vaults/code"},
      {"file:///srv/vaults/code", "file:///srv/vaults/code"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(display_location(c.location), c.shown) << c.location;
  }
}

TEST(Feed, NewestFirstAcrossFoldersUpToTheLimit) {
  StatusUser user;
  const fs::path a = user.dir / "alpha", b = user.dir / "beta";
  // The times interleave: alpha has 10 to 50 and beta 15 to 55, so the three newest are 55, 50 and
  // 45, taken from both folders.
  for (int i = 1; i <= 5; ++i) {
    user.log_at(a, i * 10, "captured", "a" + std::to_string(i), "");
    user.log_at(b, i * 10 + 5, "captured", "b" + std::to_string(i), "");
  }
  // beta is paused, yet its entries still appear.
  std::vector<FeedItem> feed = activity({{a, false}, {b, true}}, 3, user.host);
  ASSERT_EQ(feed.size(), 3u);
  EXPECT_EQ(feed[0], (FeedItem{"beta", 55, "captured", "b5", ""}));
  EXPECT_EQ(feed[1], (FeedItem{"alpha", 50, "captured", "a5", ""}));
  EXPECT_EQ(feed[2], (FeedItem{"beta", 45, "captured", "b4", ""}));

  EXPECT_TRUE(activity({{a, false}}, 0, user.host).empty());
  EXPECT_TRUE(activity({}, 10, user.host).empty());
  EXPECT_EQ(activity({{a, false}, {b, false}}, 100, user.host).size(), 10u);
}

TEST(Feed, EqualTimesKeepFolderAndWritingOrder) {
  StatusUser user;
  const fs::path a = user.dir / "alpha", root = "/", b = user.dir / "beta";
  // Rows with the same time follow the folder list, not the order of writing, and within one
  // folder the later row comes first. beta is written first here but listed last, so it ends the
  // feed.
  user.log_at(b, 100, "error", "", "b first");
  user.log_at(a, 100, "held", "x", "a first");
  user.log_at(a, 100, "held", "y", "a second");
  user.log_at(root, 100, "merged", "z", "root");
  std::vector<FeedItem> feed = activity({{a, false}, {root, false}, {b, false}}, 10, user.host);
  ASSERT_EQ(feed.size(), 4u);
  EXPECT_EQ(feed[0].detail, "a second");
  EXPECT_EQ(feed[1].detail, "a first");
  EXPECT_EQ(feed[2].detail, "root");
  // The feed names the root with an empty text, where folder_status gives "/".
  EXPECT_EQ(feed[2].folder, "");
  EXPECT_EQ(feed[3].detail, "b first");
}

TEST(Repos, ReadStrictly) {
  StatusUser user;
  const fs::path folder = user.dir / "code";
  const std::string device =
      R"({"device":"d","branch":"main","head":"h","state":"held","note":"n"})";
  // One bad entry empties the whole list, even when the others are fine. A device without its head
  // or note is refused, while in a repository the repo key alone is enough. Unknown keys pass,
  // repeated keys and text after the array do not, and held must be a whole number of 0 or more.
  struct Case {
    std::string value;
    size_t count;
  } cases[] = {
      {"[]", 0},
      {" \t\r\n[{\"repo\":\"a\"}]\n ", 1},
      {R"([{"repo":"a"}] x)", 0},
      {R"([{"repo":"a"}][])", 0},
      {R"({"repo":"a"})", 0},
      {"null", 0},
      {"", 0},
      {R"([{"repo":"a","unknown":[1,{}],"devices":[)" + device + R"(]}])", 1},
      {R"([{"repo":"a","devices":[{"device":"d","head":"h","state":"held"}]}])", 0},
      {R"([{"repo":"a","devices":[{"device":"d","state":"held","note":""}]}])", 0},
      {R"([{"repo":"a","repo":"b"}])", 0},
      {R"([{"repo":"a"},{"branch":"main"}])", 0},
      {R"([{"repo":"a","held":"1"}])", 0},
      {R"([{"repo":"a","held":-1}])", 0},
      {R"([{"repo":"a","held":1.5}])", 0},
      {R"([{"repo":"a","branch":7}])", 0},
      {R"([{"repo":"a","devices":null}])", 0},
      {R"([{"repo":"a","heldWhy":["x",1]}])", 0},
      {R"([{"repo":"a","branch":null,"head":null,"busy":null}])", 1},
      {R"([{"repo":"a","devices":[{"device":"d","branch":null,"head":"h","state":"s","note":"",)"
       R"("device":"e"}]}])",
       0},
  };
  engine::State state = user.open(folder);
  EXPECT_TRUE(repos_of(state).empty()) << "no value yet";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(state.set_status("repos", c.value));
    EXPECT_EQ(repos_of(state).size(), c.count);
    // Checks both ways in: repos_of uses the State already open, repos starts from the folder's
    // path.
    EXPECT_EQ(repos(folder, user.host).size(), c.count);
  }
}

TEST(Repos, DefaultsAndJson) {
  StatusUser user;
  const fs::path folder = user.dir / "code";
  user.set_status(folder,
                  {{"repos", R"([{"repo":"a"},{"heldWhy":["busy"],"held":2,"busy":"a rebase",)"
                             R"("devices":[{"note":"n","state":"held","head":"h","device":"d"}],)"
                             R"("head":"c0ffee","branch":"main","repo":"b"}])"}});
  std::vector<RepoStatus> list = repos(folder, user.host);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (RepoStatus{"a", std::nullopt, std::nullopt, std::nullopt, {}, 0, {}}));
  // The input for b lists its keys in another order, so this shows that the output order is fixed.
  // ordered_json keeps insertion order, where plain nlohmann::json would sort the keys.
  EXPECT_EQ(nlohmann::ordered_json(list).dump(),
            R"([{"repo":"a","branch":null,"head":null,"busy":null,"devices":[],"held":0,)"
            R"("heldWhy":[]},{"repo":"b","branch":"main","head":"c0ffee","busy":"a rebase",)"
            R"("devices":[{"device":"d","branch":null,"head":"h","state":"held","note":"n"}],)"
            R"("held":2,"heldWhy":["busy"]}])");
}

TEST(StatusJson, KeyOrderAndNulls) {
  FolderStatus f;
  f.path = "/home/me/\xEF\xBF\xBD";
  f.name = "\xEF\xBF\xBD";
  f.device = "laptop";
  f.state = FolderState::error;
  f.error = "the sync engine stopped";
  f.pending = 1;
  f.busy = {"app"};
  f.vault_live_bytes = 5;
  Overview o{{f}, FolderState::error};
  // An unset optional is written as null, not left out, so a reader finds the key either way.
  EXPECT_EQ(nlohmann::ordered_json(o).dump(),
            "{\"folders\":[{\"path\":\"/home/me/\xEF\xBF\xBD\",\"name\":\"\xEF\xBF\xBD\","
            "\"device\":\"laptop\",\"vault\":null,\"state\":\"error\","
            "\"error\":\"the sync engine stopped\",\"pending\":1,\"uploadingFiles\":0,"
            "\"uploadingBytes\":0,\"incoming\":0,\"trackedFiles\":0,\"trackedBytes\":0,"
            "\"busy\":[\"app\"],\"conflicts\":0,\"vaultStoredBytes\":null,\"vaultLiveBytes\":5,"
            "\"repos\":0,\"held\":0,\"reposAttention\":0}],\"state\":\"error\"}");
  // atMs is signed: a time before 1970 keeps its minus.
  EXPECT_EQ(nlohmann::ordered_json(FeedItem{"code", -5, "held", "a/b", "why"}).dump(),
            R"({"folder":"code","atMs":-5,"kind":"held","path":"a/b","detail":"why"})");
}

TEST(StatusJson, BytesThatAreNotUtf8AreReplaced) {
  StatusUser user;
  // The byte \xe9 alone is not UTF-8, yet Linux allows it in a file name, so such a folder can
  // exist.
  const fs::path folder = user.dir / "caf\xe9";
  {
    engine::State state = user.open(folder);
    ASSERT_TRUE(state.set_meta("device_name", "box\xff"));
    ASSERT_TRUE(state.set_status("hot", "p\xfe"));
  }
  user.log_at(folder, 1, "error", "x\xff", "bad \xc3");
  FolderStatus s = folder_status(folder, false, false, "failed on \xff", true, user.host);
  // Each bad byte becomes one U+FFFD, in text from the path, the database and the caller alike.
  EXPECT_EQ(s.name, "caf\xEF\xBF\xBD");
  EXPECT_EQ(s.device, "box\xEF\xBF\xBD");
  EXPECT_EQ(s.error, "failed on \xEF\xBF\xBD");
  EXPECT_EQ(s.busy, std::vector<std::string>{"p\xEF\xBF\xBD"});
  std::vector<FeedItem> feed = activity({{folder, false}}, 5, user.host);
  ASSERT_EQ(feed.size(), 1u);
  // Serialising throws on invalid UTF-8: these must not.
  EXPECT_NO_THROW((void)nlohmann::ordered_json(s).dump());
  EXPECT_NO_THROW((void)nlohmann::ordered_json(feed).dump());
}

}  // namespace
}  // namespace fernhold::app::status
