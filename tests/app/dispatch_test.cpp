/*
 * Checks how a dispatcher turns a command name and a JSON argument text into one answer handed to
 * a sink. Small hand-made tables pin down argument decoding, error texts, throwing tasks and
 * dropped tasks; the application's own table is checked for order, for where its rows run, and for
 * its answers over a made-up home and shared state. Pool commands are queued and answer when a
 * test drains the queue on its own thread, so answers arrive in a fixed order; one test uses real
 * threads instead. Commands that need the shared state answer with an error until `manage` has
 * been called.
 */
#include "app/native/dispatch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app_home.h"
#include "folder_db.h"
#include "opened.h"
#include "platform/thread.h"

namespace fernhold::app {
namespace {

// Runs posted tasks when the test says so, on the test's thread.
class HeldPool final : public Pool {
 public:
  // Queues the task without running it, so `dispatch` returns before a pool command has answered.
  void post(std::function<void()> task) override { tasks_.push_back(std::move(task)); }
  // Takes each task out of the queue before calling it, so a task that posts another one leaves
  // the loop intact; the new task is then run by the same call.
  void run_all() {
    while (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      task();
    }
  }
  // Destroys the queued tasks uncalled. The cancellation test depends on that destruction alone
  // producing an answer.
  void drop_all() { tasks_.clear(); }
  size_t size() const { return tasks_.size(); }

 private:
  std::deque<std::function<void()>> tasks_;
};

// Collects what the dispatcher answers, in order of arrival. The sink holds a bare pointer to this
// object, so it must outlive every task that still carries the sink; the tests drain, drop or join
// before it goes away.
struct Answers {
  // Needed when answers come from several threads at once, as in the concurrency test. The tests
  // read `got` without it, after the tasks have ended.
  std::mutex mu;
  std::vector<Answer> got;
  std::function<void(Answer)> sink() {
    return [this](Answer a) {
      std::lock_guard lock(mu);
      got.push_back(std::move(a));
    };
  }
};

// A table with one command per argument kind, shaped like the real rows.
std::vector<Command> kinds_table() {
  // Generic because each argument kind decodes to its own result type. The decoded value is
  // dropped and "ok" stands for it, so these rows show whether a value is accepted, not what it
  // became. The handlers capture by copy since they outlive this function.
  auto echo = [](auto decoded) -> Answer {
    if (!decoded) return decoded.error();
    return Answer::value("ok");
  };
  return {
      {"activity", Runs::main, [=](const Call& c) { return echo(c.args.count("limit")); }},
      {"set_paused", Runs::main,
       [=](const Call& c) {
         // Decoded before `paused` and returned at once on failure, which is what makes `folder`
         // the argument named when both are wrong.
         auto folder = c.args.text("folder");
         if (!folder) return folder.error();
         return echo(c.args.boolean("paused"));
       }},
      {"set_vault_settings", Runs::pool,
       [=](const Call& c) {
         // Same order as above: the folder first, then the day count, which must fit 32 bits.
         auto folder = c.args.text("folder");
         if (!folder) return folder.error();
         return echo(c.args.days("keepDays"));
       }},
      {"add_folder", Runs::pool,
       [](const Call& c) {
         // The result has two layers: the outer one fails on a wrong type such as 7, the inner one
         // is empty when the key is missing or null. So `{}` and `{"recoveryKey": null}` both
         // answer null, while "AB-CD" comes back quoted.
         auto key = c.args.optional_text("recoveryKey");
         if (!key) return key.error();
         return Answer::value(*key ? util::json::quote(**key) : "null");
       }},
      // Answers the vault location the storage record gives, or why not.
      {"create_vault", Runs::pool,
       [](const Call& c) {
         auto storage = c.args.storage("storage");
         if (!storage) return storage.error();
         auto s = storage->storage();
         return s ? Answer::value(s->location) : Answer::message(s.error().to_string());
       }},
      {"setup_join", Runs::pool,
       [](const Call& c) {
         auto chosen = c.args.chosen("folders");
         if (!chosen) return chosen.error();
         std::string out;
         // Writes the entries in the order of the list, not of their indexes: index 1 with "/a"
         // followed by index 0 with "/b" gives "1:/a;0:/b;".
         for (const commands::Chosen& one : *chosen)
           out += fmt::format("{}:{};", one.index, one.path);
         return Answer::value(out);
       }},
  };
}

// Dispatches one command and drains the pool, so commands of both kinds can be called alike; for a
// main command the drain finds nothing to do. `pool` must be the one `d` was built with. Exactly
// one answer is expected, and an empty one is returned if none came, since `front()` on an empty
// vector is undefined.
Answer call(Dispatcher& d, std::string_view name, std::string args, HeldPool& pool) {
  Answers answers;
  EXPECT_TRUE(d.dispatch(name, std::move(args), answers.sink()));
  pool.run_all();
  EXPECT_EQ(answers.got.size(), 1u);
  return answers.got.empty() ? Answer{} : answers.got.front();
}

// Runs every row through one dispatcher and compares the complete error text, because the wording,
// with the argument and command it names, is part of what is being fixed here.
TEST(Dispatch, DecodesEachArgumentByKeyAndKind) {
  auto pool = std::make_shared<HeldPool>();
  Dispatcher d(kinds_table(), pool);
  struct Case {
    const char* name;
    std::string args;
    Answer expected;
  };
  const auto msg = Answer::message;
  // The number rows sit on the edges of their ranges: 18446744073709551615 is the largest 64-bit
  // value and passes; 4294967295 is the largest 32-bit value and passes, while 4294967296 is
  // refused. 30.0 is refused although it is whole, because it is written as a floating point
  // number. A missing key and a null give different texts, except for the optional key, which
  // takes both as absent.
  const Case cases[] = {
      {"activity", R"({"limit": 5})", Answer::value("ok")},
      {"activity", R"({"limit": "5"})",
       msg("invalid args `limit` for command `activity`: invalid type: string \"5\", expected an "
           "unsigned 64-bit integer")},
      {"activity", R"({"limit": -1})",
       msg("invalid args `limit` for command `activity`: invalid type: integer `-1`, expected an "
           "unsigned 64-bit integer")},
      {"activity", R"({"limit": 1.5})",
       msg("invalid args `limit` for command `activity`: invalid type: floating point `1.5`, "
           "expected an unsigned 64-bit integer")},
      {"activity", R"({"limit": 18446744073709551615})", Answer::value("ok")},
      {"activity", "{}",
       msg("invalid args `limit` for command `activity`: command activity missing required key "
           "limit")},
      {"activity", "[5]",
       msg("invalid args `limit` for command `activity`: the arguments are not a JSON object")},
      {"activity", "not json",
       msg("invalid args `limit` for command `activity`: the arguments are not a JSON object")},
      {"set_paused", R"({"folder": "/x"})",
       msg("invalid args `paused` for command `set_paused`: command set_paused missing required "
           "key paused")},
      {"set_paused", R"({"folder": "/x", "paused": null})",
       msg("invalid args `paused` for command `set_paused`: invalid type: null, expected a "
           "boolean")},
      // The first bad argument in table order is the one named.
      {"set_paused", R"({"folder": 1, "paused": null})",
       msg("invalid args `folder` for command `set_paused`: invalid type: integer `1`, expected a "
           "string")},
      {"set_paused", R"({"folder": ["/x"], "paused": true})",
       msg("invalid args `folder` for command `set_paused`: invalid type: sequence, expected a "
           "string")},
      {"set_paused", R"({"folder": {}, "paused": true})",
       msg("invalid args `folder` for command `set_paused`: invalid type: map, expected a string")},
      {"set_paused", R"({"folder": "/x", "paused": false, "extra": 1})", Answer::value("ok")},
      {"set_vault_settings", R"({"folder": "/x", "keepDays": 4294967295})", Answer::value("ok")},
      {"set_vault_settings", R"({"folder": "/x", "keepDays": 4294967296})",
       msg("invalid args `keepDays` for command `set_vault_settings`: invalid type: integer "
           "`4294967296`, expected an unsigned 32-bit integer")},
      {"set_vault_settings", R"({"folder": "/x", "keepDays": -1})",
       msg("invalid args `keepDays` for command `set_vault_settings`: invalid type: integer "
           "`-1`, expected an unsigned 32-bit integer")},
      {"set_vault_settings", R"({"folder": "/x", "keepDays": 30.0})",
       msg("invalid args `keepDays` for command `set_vault_settings`: invalid type: floating "
           "point `30.0`, expected an unsigned 32-bit integer")},
      {"set_vault_settings", R"({"folder": "/x", "keepDays": true})",
       msg("invalid args `keepDays` for command `set_vault_settings`: invalid type: boolean "
           "`true`, expected an unsigned 32-bit integer")},
      {"add_folder", "{}", Answer::value("null")},
      {"add_folder", R"({"recoveryKey": null})", Answer::value("null")},
      {"add_folder", R"({"recoveryKey": "AB-CD"})", Answer::value(R"("AB-CD")")},
      {"add_folder", R"({"recoveryKey": 7})",
       msg("invalid args `recoveryKey` for command `add_folder`: invalid type: integer `7`, "
           "expected a string")},
      // The storage record: its reading failures come in declaration order.
      {"create_vault", "{}",
       msg("invalid args `storage` for command `create_vault`: command create_vault missing "
           "required key storage")},
      {"create_vault", R"({"storage": null})",
       msg("invalid args `storage` for command `create_vault`: invalid type: null, expected "
           "internally tagged enum StorageInput")},
      {"create_vault", R"({"storage": {}})",
       msg("invalid args `storage` for command `create_vault`: missing field `kind`")},
      {"create_vault", R"({"storage": {"kind": 3}})",
       msg("invalid args `storage` for command `create_vault`: invalid type: integer `3`, "
           "expected variant identifier")},
      {"create_vault", R"({"storage": {"kind": "S3"}})",
       msg("invalid args `storage` for command `create_vault`: unknown variant `S3`, expected "
           "`s3` or `folder`")},
      {"create_vault", R"({"storage": {"kind": "s3"}})",
       msg("invalid args `storage` for command `create_vault`: missing field `bucket`")},
      {"create_vault",
       R"({"storage": {"kind": "s3", "bucket": "b", "prefix": "", "endpoint": "", "region": ""}})",
       msg("invalid args `storage` for command `create_vault`: missing field `accessKeyId`")},
      // A field of the wrong type is named before a missing one.
      {"create_vault", R"({"storage": {"kind": "s3", "region": 5}})",
       msg("invalid args `storage` for command `create_vault`: invalid type: integer `5`, "
           "expected a string")},
      {"create_vault", R"({"storage": {"kind": "folder", "path": null}})",
       msg("invalid args `storage` for command `create_vault`: invalid type: null, expected a "
           "string")},
      {"create_vault", R"({"storage": {"kind": "folder", "bucket": 1, "path": "/v"}})",
       Answer::value("/v")},
      {"create_vault",
       R"({"storage": {"kind": "s3", "bucket": " b ", "prefix": "", "endpoint": "", )"
       R"("region": "", "accessKeyId": "", "secretAccessKey": "", "path": 7}})",
       Answer::value("s3://b")},
      {"create_vault",
       R"({"storage": {"kind": "s3", "bucket": " ", "prefix": "", "endpoint": "", )"
       R"("region": "", "accessKeyId": "", "secretAccessKey": ""}})",
       msg("enter the bucket name")},
      // The list of chosen folders.
      {"setup_join",
       R"({"folders": [{"index": 1, "path": "/a", "x": 0}, {"path": "/b", "index": 0}]})",
       Answer::value("1:/a;0:/b;")},
      {"setup_join", R"({"folders": {}})",
       msg("invalid args `folders` for command `setup_join`: invalid type: map, expected a "
           "sequence")},
      {"setup_join", R"({"folders": [1]})",
       msg("invalid args `folders` for command `setup_join`: invalid type: integer `1`, expected "
           "struct Chosen")},
      {"setup_join", R"({"folders": [{"index": 1.5, "path": "/a"}]})",
       msg("invalid args `folders` for command `setup_join`: invalid type: floating point `1.5`, "
           "expected an unsigned 64-bit integer")},
      {"setup_join", R"({"folders": [{"index": -1, "path": "/a"}]})",
       msg("invalid args `folders` for command `setup_join`: invalid type: integer `-1`, "
           "expected an unsigned 64-bit integer")},
      {"setup_join", R"({"folders": [{"index": 0}]})",
       msg("invalid args `folders` for command `setup_join`: missing field `path`")},
  };
  for (const Case& c : cases) {
    // The name and arguments are printed on a mismatch, since otherwise a failure inside the loop
    // would not tell which row it came from.
    EXPECT_EQ(call(d, c.name, c.args, *pool), c.expected) << c.name << " " << c.args;
  }
}

// Names must match exactly: other case, a trailing space or a hyphen in place of an underscore is
// enough to miss. `dispatch` then returns false, posts nothing and leaves the sink uncalled, so
// the caller has to produce the reply itself, with the text from `not_found`.
TEST(Dispatch, UnknownNamesAreNotHandled) {
  auto pool = std::make_shared<HeldPool>();
  Dispatcher d(command_table(), pool);
  Answers answers;
  for (const char* name :
       {"Overview", "WINDOW_SHOWN", "window_shown ", "", "no_such_command", "add-folder"}) {
    EXPECT_FALSE(d.dispatch(name, "{}", answers.sink())) << name;
  }
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_TRUE(answers.got.empty());
  EXPECT_EQ(not_found("Overview"), "Command Overview not found");
}

TEST(Dispatch, WindowShownFollowsTheSharedFlagOnceTheStateIsThere) {
  auto pool = std::make_shared<HeldPool>();
  Dispatcher d(command_table(), pool);
  // The command is known, so `dispatch` still returns true and the sink gets an error answer; a
  // missing state is not treated like an unknown name.
  EXPECT_EQ(call(d, "window_shown", "{}", *pool),
            Answer::message("the application state is not available yet for command window_shown"));
  auto state = std::make_shared<AppState>(Config{}, RunnerHooks{});
  d.manage(state);
  EXPECT_EQ(call(d, "window_shown", "{}", *pool), Answer::value("false"));
  // Changed through the test's own pointer after `manage`, without calling it again: the next
  // answer turns to true because the dispatcher reads the same state object, not a copy.
  state->shown = true;
  EXPECT_EQ(call(d, "window_shown", "", *pool), Answer::value("true"));
  // Without an updater a check has nothing to wake.
  EXPECT_EQ(call(d, "update_check", "{}", *pool), Answer::value("null"));
}

// Walks the built table and the expected list together. The table's rows must appear in the list
// in the same relative order and with the same place to run, but the list may hold names that the
// table does not.
TEST(Dispatch, EachCommandRunsWhereItBelongsInTheTablesOrder) {
  using enum Runs;
  // Every command of the interface, in the order of the table, with where
  // it runs: the built rows must follow it.
  const std::vector<std::pair<std::string, Runs>> all = {
      {"overview", main},
      {"activity", main},
      {"repos", main},
      {"computer_name", main},
      {"app_info", main},
      {"save_diagnostics", pool},
      {"open_logs", main},
      {"open_site", main},
      {"open_path", main},
      {"reveal_path", main},
      {"window_shown", main},
      {"autostart", main},
      {"set_autostart", main},
      {"update_status", main},
      {"update_check", main},
      {"update_install", main},
      {"set_auto_update", main},
      {"add_folder", pool},
      {"remove_folder", pool},
      {"set_paused", main},
      {"rename_device", pool},
      {"create_vault", pool},
      {"vault_exists", pool},
      {"vaults_beside", pool},
      {"vault_beside", pool},
      {"add_folder_beside", pool},
      {"recovery_key", pool},
      {"save_recovery_key", pool},
      {"change_passphrase", pool},
      {"setup_create", pool},
      {"save_setup_text", main},
      {"read_setup_file", main},
      {"setup_open", pool},
      {"setup_join", pool},
      {"list_conflicts", main},
      {"resolve_conflict", main},
      {"history_list", pool},
      {"file_versions", pool},
      {"restore_version", pool},
      {"vault_settings", pool},
      {"set_vault_settings", pool},
      {"copy_start", main},
      {"copy_progress", main},
      {"copy_stop", main},
      {"copy_reveal", main},
      {"scan_folder", pool},
      {"rules", main},
      {"save_rules", main},
      {"builtin_rules", main},
      {"explain_path", main},
  };
  // Guards the list itself, so that a row lost while editing it is noticed here.
  ASSERT_EQ(all.size(), 50u);
  auto next = all.begin();
  for (const Command& c : command_table()) {
    // The search starts from the previous match, so going backwards fails. If the table had
    // `update_check` before `update_status`, the search for the latter would start past its row
    // and reach the end.
    next = std::find_if(next, all.end(), [&](const auto& row) { return row.first == c.name; });
    // Must stop the test, not just record a failure: the next line reads through `next`, which is
    // invalid at the end of the list.
    ASSERT_NE(next, all.end()) << c.name << " is out of the table's order or not a command";
    EXPECT_EQ(c.runs, next->second) << c.name;
  }
}

// The application's rows over a data home, two configured folders (the
// second paused) and made-up folders' databases.
class Rows : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, and later ones use earlier ones: the folder
  // paths need `home_`, the host needs `user_`, the dispatcher needs the host and pool, and the
  // state needs both paths. Keep that order when adding a member.
  testing::AppHome home_;
  testing::StatusUser user_;
  testing::Opened opened_;
  const std::filesystem::path a_ = home_.temp() / "a";
  const std::filesystem::path b_ = home_.temp() / "b";
  std::shared_ptr<HeldPool> pool_ = std::make_shared<HeldPool>();
  // A fixed environment in place of the real one, with the home and data directories under the
  // test user's directory. The computer name contains double quotes on purpose, so `computer_name`
  // must escape them to answer valid JSON.
  status::Host host_{user_.clock, std::make_shared<platform::FakeUserEnv>(
                                      std::map<std::string, std::string, std::less<>>{
                                          {"HOME", (user_.dir / "home").string()},
                                          {"XDG_DATA_HOME", (user_.dir / "data").string()},
                                          {"COMPUTERNAME", "desk \"7\""}})};
  // Starts without any state. Tests that need it call `manage` themselves, which leaves one test
  // free to check the answers given before that.
  Dispatcher d_{command_table(host_), pool_};
  // The first folder is active and the second paused. The fixture starts no runner for either,
  // which is why the status test expects "error" for the first.
  std::shared_ptr<AppState> state_ =
      std::make_shared<AppState>(Config{{{a_, false}, {b_, true}}, {}, {}}, RunnerHooks{});

  Answer run(std::string_view name, std::string args) {
    return call(d_, name, std::move(args), *pool_);
  }
};

// The rows share one state and run in order, so effects of the setting commands add up and are
// checked together after the loop.
TEST_F(Rows, DecodeTheirArgumentsThenRun) {
  d_.manage(state_);
  const auto msg = Answer::message;
  const auto val = Answer::value;
  // The parent directory does not exist either, so the report cannot be created and the system's
  // error text becomes the answer.
  const std::string missing = (home_.temp() / "missing" / "report.txt").string();
  struct Case {
    const char* name;
    std::string args;
    Answer expected;
  };
  const Case cases[] = {
      {"activity", R"({"limit": "5"})",
       msg("invalid args `limit` for command `activity`: invalid type: string \"5\", expected an "
           "unsigned 64-bit integer")},
      {"activity", R"({"limit": 5})", val("[]")},
      {"repos", "{}",
       msg("invalid args `folder` for command `repos`: command repos missing required key "
           "folder")},
      {"repos", R"({"folder": 1})",
       msg("invalid args `folder` for command `repos`: invalid type: integer `1`, expected a "
           "string")},
      {"repos", R"({"folder": "/nowhere"})", val("[]")},
      {"computer_name", "{}", val(R"("desk \"7\"")")},
      {"save_diagnostics", "{}",
       msg("invalid args `path` for command `save_diagnostics`: command save_diagnostics "
           "missing required key path")},
      {"save_diagnostics", nlohmann::json({{"path", missing}}).dump(),
       msg("No such file or directory (os error 2)")},
      {"open_site", R"({"page": null})",
       msg("invalid args `page` for command `open_site`: invalid type: null, expected a string")},
      {"open_site", R"({"page": "about.html"})", msg("about.html isn't a Fernhold page")},
      {"open_site", R"({"page": "contact.html"})", val("null")},
      {"open_path", R"({"path": "/etc/passwd"})",
       msg("only files in synced folders can be opened")},
      {"open_path", R"({"path": ""})", msg("cannot make an empty path absolute")},
      {"window_shown", "{}", val("false")},
      {"autostart", "{}", val(R"({"installed":false,"enabled":false})")},
      {"set_autostart", "{}",
       msg("invalid args `on` for command `set_autostart`: command set_autostart missing "
           "required key on")},
      {"set_autostart", R"({"on": "yes"})",
       msg("invalid args `on` for command `set_autostart`: invalid type: string \"yes\", "
           "expected a boolean")},
      {"set_autostart", R"({"on": false})", val("null")},
      {"set_auto_update", R"({"on": 1})",
       msg("invalid args `on` for command `set_auto_update`: invalid type: integer `1`, "
           "expected a boolean")},
      {"set_auto_update", R"({"on": false})", val("null")},
      {"update_status", "{}",
       val(R"({"canUpdate":false,"whyNot":null,"current":"","checkedMs":null,"checking":false,)"
           R"("available":null,"notes":"","ready":false,"error":null,"auto":false})")},
      {"update_check", "{}", val("null")},
      {"update_install", "{}", msg("no update is ready")},
      {"set_paused", R"({"paused": true})",
       msg("invalid args `folder` for command `set_paused`: command set_paused missing required "
           "key folder")},
      {"set_paused", nlohmann::json({{"folder", a_.string()}}).dump(),
       msg("invalid args `paused` for command `set_paused`: command set_paused missing required "
           "key paused")},
      {"set_paused", R"({"folder": "/elsewhere", "paused": true})", msg("not a synced folder")},
      {"set_paused", nlohmann::json({{"folder", a_.string()}, {"paused", true}}).dump(),
       val("null")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.name, c.args), c.expected) << c.name << " " << c.args;
  }
  // Just the accepted page was opened: the refused page and the refused paths in the rows above
  // left no trace here.
  EXPECT_EQ(testing::Opened::targets(),
            std::vector<std::string>{"https://fernhold.app/contact.html"});
  EXPECT_EQ(state_->config.start_at_login, false);
  EXPECT_EQ(state_->config.auto_update, false);
  // This folder began unpaused, so the value can only have come from the last `set_paused` row.
  EXPECT_TRUE(state_->config.folders[0].paused);
  // Compares the saved settings with those in memory; a command that changed the state without
  // writing the file would fail here.
  EXPECT_EQ(Config::load_from(Config::file()), state_->config);
}

TEST_F(Rows, AnswerTheStatusRecords) {
  d_.manage(state_);
  // The two entries lie in different folders and have different times, so that a limit of 1 has to
  // choose between folders: the one at 20 in the second folder wins over the one at 10.
  user_.log_at(a_, 10, "captured", "x.txt", "3 bytes");
  user_.log_at(b_, 20, "applied", "y.txt", "from laptop");
  const Answer overview = run("overview", "{}");
  // Stops here on an error answer, whose plain text would make the JSON parse below throw and hide
  // the real message.
  ASSERT_TRUE(overview.ok) << overview.text;
  // The ordered variant keeps keys as they were written. The default `nlohmann::json` sorts them
  // by name, so its first key would say nothing about the order in the answer.
  const auto o = nlohmann::ordered_json::parse(overview.text);
  EXPECT_EQ(o.begin().key(), "folders");
  ASSERT_EQ(o["folders"].size(), 2u);
  EXPECT_EQ(o["folders"][0]["path"], a_.string());
  EXPECT_EQ(o["folders"][0]["state"], "error");  // no runner
  EXPECT_EQ(o["folders"][1]["state"], "paused");
  // One folder in error and one paused give "error" for the whole.
  EXPECT_EQ(o["state"], "error");

  // The folder is given by its last path component, "b", not by its full path as in the overview.
  EXPECT_EQ(
      run("activity", R"({"limit": 1})"),
      Answer::value(
          R"([{"folder":"b","atMs":20,"kind":"applied","path":"y.txt","detail":"from laptop"}])"));
}

// `manage` is not called in this test. Waiting here does not mean blocking: the command answers at
// once with an error that names it.
TEST_F(Rows, ThatTakeTheSharedStateWaitForIt) {
  for (const char* name : {"overview", "update_status", "set_auto_update"}) {
    // `set_auto_update` needs a valid argument to get as far as the state; with `{}` it would
    // answer about the missing key instead.
    const std::string args = std::string(name) == "set_auto_update" ? R"({"on": true})" : "{}";
    EXPECT_EQ(run(name, args),
              Answer::message(
                  fmt::format("the application state is not available yet for command {}", name)));
  }
  // Arguments are read first: a wrong one is named even before the state is there.
  EXPECT_EQ(run("activity", R"({"limit": -2})"),
            Answer::message("invalid args `limit` for command `activity`: invalid type: integer "
                            "`-2`, expected an unsigned 64-bit integer"));
}

TEST(Dispatch, APoolTaskThatThrowsAnswersItsTextAndTheOthersGoOn) {
  // Static so that the handler lambda can reach it without a capture. That also makes it survive a
  // repeated run in the same process, hence the reset below.
  static std::atomic<int> escaped{0};
  auto before = platform::set_escape_handler([](std::string_view, std::string_view) { ++escaped; });
  escaped = 0;
  auto pool = std::make_shared<HeldPool>();
  // One handler throws a standard exception, which has a text, and one throws an int, which has
  // none; the answers differ accordingly. The quotes and line break in the text show that it is
  // escaped in the answer.
  std::vector<Command> table = {
      {"boom", Runs::pool,
       [](const Call&) -> Answer { throw std::runtime_error("disk \"gone\"\nfor good"); }},
      {"odd", Runs::pool, [](const Call&) -> Answer { throw 42; }},
      {"fine", Runs::pool, [](const Call&) { return Answer::value("1"); }},
  };
  Dispatcher d(std::move(table), pool);
  Answers answers;
  ASSERT_TRUE(d.dispatch("boom", "{}", answers.sink()));
  ASSERT_TRUE(d.dispatch("fine", "{}", answers.sink()));
  ASSERT_TRUE(d.dispatch("odd", "{}", answers.sink()));
  ASSERT_TRUE(d.dispatch("fine", "{}", answers.sink()));
  EXPECT_TRUE(answers.got.empty());  // pool commands answer later
  // `run_all` catches nothing, so an exception leaving a task would end the drain and leave the
  // later tasks unrun. Four answers therefore mean that both exceptions were stopped inside their
  // tasks.
  pool->run_all();
  ASSERT_EQ(answers.got.size(), 4u);
  EXPECT_EQ(answers.got[0],
            Answer::message(R"(task 1 panicked with message "disk \"gone\"\nfor good")"));
  EXPECT_EQ(answers.got[1], Answer::value("1"));
  // Task numbers count every posted task, not just failing ones: "boom" is 1, "fine" is 2 and
  // "odd" is 3.
  EXPECT_EQ(answers.got[2], Answer::message("task 3 panicked"));
  EXPECT_EQ(answers.got[3], Answer::value("1"));
  // Each failure also went to the crash hook.
  EXPECT_EQ(escaped.load(), 2);
  // Puts the earlier handler back so that later tests do not count into this one's counter.
  platform::set_escape_handler(before);
}

TEST(Dispatch, ATaskThePoolDropsAnswersThatItWasCancelled) {
  auto pool = std::make_shared<HeldPool>();
  Dispatcher d({{"slow", Runs::pool, [](const Call&) { return Answer::value("null"); }}}, pool);
  Answers answers;
  ASSERT_TRUE(d.dispatch("slow", "{}", answers.sink()));
  // Nothing is run between the dispatch and the check, so the answer has to be sent while the
  // queued task is being destroyed. A caller is thus not left without a reply when the pool
  // discards its work.
  pool->drop_all();
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_EQ(answers.got[0], Answer::message("task 1 was cancelled"));
}

TEST(Dispatch, PoolCommandsRunConcurrently) {
  // Two calls of one command wait for each other: they only finish when both
  // run at once, on real threads.
  class ThreadPool final : public Pool {
   public:
    // Starts one thread per task. They must be joined before the pool goes away, because
    // destroying a joinable `std::thread` terminates the process.
    void post(std::function<void()> task) override {
      threads.push_back(std::thread(std::move(task)));
    }
    std::vector<std::thread> threads;
  };
  auto pool = std::make_shared<ThreadPool>();
  // The handler uses these by reference from both threads, which is sound because the threads are
  // joined before the test returns.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  Dispatcher d({{"meet", Runs::pool,
                 [&](const Call&) {
                   std::unique_lock lock(mu);
                   ++arrived;
                   cv.notify_all();
                   // Waiting releases the lock, which lets the second call in to raise `arrived`
                   // to 2 and wake the first. Run one after the other, the first call would give
                   // up after ten seconds and answer "false" instead of hanging, and the second
                   // would still answer "true"; that is why both answers are checked.
                   bool met =
                       cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == 2; });
                   return Answer::value(met ? "true" : "false");
                 }}},
               pool);
  Answers answers;
  ASSERT_TRUE(d.dispatch("meet", "{}", answers.sink()));
  ASSERT_TRUE(d.dispatch("meet", "{}", answers.sink()));
  // Joining first means both answers are in and `got` can be read without its lock.
  for (auto& t : pool->threads)
    t.join();
  ASSERT_EQ(answers.got.size(), 2u);
  EXPECT_EQ(answers.got[0], Answer::value("true"));
  EXPECT_EQ(answers.got[1], Answer::value("true"));
}

TEST(Dispatch, DebugQuoteEscapesWhatAMessageCannotShow) {
  EXPECT_EQ(debug_quote("plain"), "\"plain\"");
  EXPECT_EQ(debug_quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(debug_quote(std::string("\t\r\n\0\x1b\x7f", 6)), R"("\t\r\n\0\u{1b}\u{7f}")");
  // Printable characters outside ASCII stay as they are, although each takes several bytes in
  // UTF-8.
  EXPECT_EQ(debug_quote("héllo"), "\"héllo\"");
}

}  // namespace
}  // namespace fernhold::app
