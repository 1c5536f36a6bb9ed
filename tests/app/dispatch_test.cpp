#include "app/native/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/thread.h"

namespace fernhold::app {
namespace {

// Runs posted tasks when the test says so, on the test's thread.
class HeldPool final : public Pool {
 public:
  void post(std::function<void()> task) override { tasks_.push_back(std::move(task)); }
  void run_all() {
    while (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      task();
    }
  }
  void drop_all() { tasks_.clear(); }
  size_t size() const { return tasks_.size(); }

 private:
  std::deque<std::function<void()>> tasks_;
};

struct Answers {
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
  auto echo = [](auto decoded) -> Answer {
    if (!decoded) return decoded.error();
    return Answer::value("ok");
  };
  return {
      {"activity", Runs::main, [=](const Call& c) { return echo(c.args.count("limit")); }},
      {"set_paused", Runs::main,
       [=](const Call& c) {
         auto folder = c.args.text("folder");
         if (!folder) return folder.error();
         return echo(c.args.boolean("paused"));
       }},
      {"set_vault_settings", Runs::pool,
       [=](const Call& c) {
         auto folder = c.args.text("folder");
         if (!folder) return folder.error();
         return echo(c.args.days("keepDays"));
       }},
      {"add_folder", Runs::pool,
       [](const Call& c) {
         auto key = c.args.optional_text("recoveryKey");
         if (!key) return key.error();
         return Answer::value(*key ? util::json::quote(**key) : "null");
       }},
  };
}

Answer call(Dispatcher& d, std::string_view name, std::string args, HeldPool& pool) {
  Answers answers;
  EXPECT_TRUE(d.dispatch(name, std::move(args), answers.sink()));
  pool.run_all();
  EXPECT_EQ(answers.got.size(), 1u);
  return answers.got.empty() ? Answer{} : answers.got.front();
}

TEST(Dispatch, DecodesEachArgumentByKeyAndKind) {
  auto pool = std::make_shared<HeldPool>();
  Dispatcher d(kinds_table(), pool);
  struct Case {
    const char* name;
    std::string args;
    Answer expected;
  };
  const auto msg = Answer::message;
  const Case cases[] = {
      {"activity", R"({"limit": 5})", Answer::value("ok")},
      {"activity", R"({"limit": "5"})",
       msg("invalid args `limit` for command `activity`: invalid type: string \"5\", expected an "
           "unsigned 64-bit integer")},
      {"activity", R"({"limit": -1})",
       msg("invalid args `limit` for command `activity`: invalid value: integer `-1`, expected an "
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
       msg("invalid args `keepDays` for command `set_vault_settings`: invalid value: integer "
           "`4294967296`, expected an unsigned 32-bit integer")},
      {"set_vault_settings", R"({"folder": "/x", "keepDays": -1})",
       msg("invalid args `keepDays` for command `set_vault_settings`: invalid value: integer "
           "`-1`, expected an unsigned 32-bit integer")},
      {"set_vault_settings", R"({"folder": "/x", "keepDays": true})",
       msg("invalid args `keepDays` for command `set_vault_settings`: invalid type: boolean "
           "`true`, expected an unsigned 32-bit integer")},
      {"add_folder", "{}", Answer::value("null")},
      {"add_folder", R"({"recoveryKey": null})", Answer::value("null")},
      {"add_folder", R"({"recoveryKey": "AB-CD"})", Answer::value(R"("AB-CD")")},
      {"add_folder", R"({"recoveryKey": 7})",
       msg("invalid args `recoveryKey` for command `add_folder`: invalid type: integer `7`, "
           "expected a string")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(d, c.name, c.args, *pool), c.expected) << c.name << " " << c.args;
  }
}

TEST(Dispatch, UnknownNamesAreNotHandled) {
  auto pool = std::make_shared<HeldPool>();
  Dispatcher d(command_table(), pool);
  Answers answers;
  for (const char* name : {"Overview", "WINDOW_SHOWN", "window_shown ", "", "no_such_command"}) {
    EXPECT_FALSE(d.dispatch(name, "{}", answers.sink())) << name;
  }
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_TRUE(answers.got.empty());
  EXPECT_EQ(not_found("Overview"), "Command Overview not found");
}

TEST(Dispatch, WindowShownFollowsTheSharedFlagOnceTheStateIsThere) {
  auto pool = std::make_shared<HeldPool>();
  Dispatcher d(command_table(), pool);
  EXPECT_EQ(call(d, "window_shown", "{}", *pool),
            Answer::message("the application state is not available yet for command window_shown"));
  auto state = std::make_shared<AppState>(Config{}, RunnerHooks{});
  d.manage(state);
  EXPECT_EQ(call(d, "window_shown", "{}", *pool), Answer::value("false"));
  state->shown = true;
  EXPECT_EQ(call(d, "window_shown", "", *pool), Answer::value("true"));
  // Without an updater a check has nothing to wake.
  EXPECT_EQ(call(d, "update_check", "{}", *pool), Answer::value("null"));
}

TEST(Dispatch, APoolTaskThatThrowsAnswersItsTextAndTheOthersGoOn) {
  static std::atomic<int> escaped{0};
  auto before = platform::set_escape_handler([](std::string_view, std::string_view) { ++escaped; });
  escaped = 0;
  auto pool = std::make_shared<HeldPool>();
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
  pool->run_all();
  ASSERT_EQ(answers.got.size(), 4u);
  EXPECT_EQ(answers.got[0],
            Answer::message(R"(task 1 panicked with message "disk \"gone\"\nfor good")"));
  EXPECT_EQ(answers.got[1], Answer::value("1"));
  EXPECT_EQ(answers.got[2], Answer::message("task 3 panicked"));
  EXPECT_EQ(answers.got[3], Answer::value("1"));
  // Each failure also went to the crash hook.
  EXPECT_EQ(escaped.load(), 2);
  platform::set_escape_handler(before);
}

TEST(Dispatch, ATaskThePoolDropsAnswersThatItWasCancelled) {
  auto pool = std::make_shared<HeldPool>();
  Dispatcher d({{"slow", Runs::pool, [](const Call&) { return Answer::value("null"); }}}, pool);
  Answers answers;
  ASSERT_TRUE(d.dispatch("slow", "{}", answers.sink()));
  pool->drop_all();
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_EQ(answers.got[0], Answer::message("task 1 was cancelled"));
}

TEST(Dispatch, PoolCommandsRunConcurrently) {
  // Two calls of one command wait for each other: they only finish when both
  // run at once, on real threads.
  class ThreadPool final : public Pool {
   public:
    void post(std::function<void()> task) override {
      threads.push_back(std::thread(std::move(task)));
    }
    std::vector<std::thread> threads;
  };
  auto pool = std::make_shared<ThreadPool>();
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  Dispatcher d({{"meet", Runs::pool,
                 [&](const Call&) {
                   std::unique_lock lock(mu);
                   ++arrived;
                   cv.notify_all();
                   bool met =
                       cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == 2; });
                   return Answer::value(met ? "true" : "false");
                 }}},
               pool);
  Answers answers;
  ASSERT_TRUE(d.dispatch("meet", "{}", answers.sink()));
  ASSERT_TRUE(d.dispatch("meet", "{}", answers.sink()));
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
  EXPECT_EQ(debug_quote("héllo"), "\"héllo\"");
}

}  // namespace
}  // namespace fernhold::app
