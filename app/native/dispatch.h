#pragma once

// The command dispatcher: the one door through which the web interface
// reaches the back end. A call names a command and carries one JSON object
// of arguments; it gets exactly one answer, the JSON text of the result or
// one message that the interface shows unchanged.
//
// Threads: `dispatch` and `manage` are called on the main thread. A
// main-thread (synchronous) command runs and answers before `dispatch`
// returns; a pool (asynchronous) command is posted to the worker pool and
// answers from a pool thread, so the caller's `respond` must be safe to call
// from any thread. Pool commands run concurrently with each other and with
// the main thread; they share data only through `AppState` and its mutexes.
//
// A pool command runs whole as one pool task: reading its arguments, its
// quick checks, its blocking work (vault, network, key derivation, waiting
// for a runner thread) and its follow-up steps, in that order, without any
// lock held while it blocks. When its work throws, nothing after the throw
// runs (no follow-up step); the call answers "task {n} panicked with message
// {text}" ("task {n} panicked" without a text) and the escape goes on to
// the crash hook. A task the pool drops unrun answers "task {n} was
// cancelled". What the work had done stays done.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/native/app_state.h"
#include "app/native/commands/arguments.h"
#include "app/native/commands/common.h"
#include "app/native/reasons.h"
#include "app/native/status.h"
#include "util/json.h"

namespace fernhold::app {

// Where a command runs: on the main thread before the dispatcher returns, or
// as a task on the worker pool.
enum class Runs { main, pool };

// One answer: the JSON text of the result when `ok`, else the message.
struct Answer {
  bool ok = false;
  std::string text;

  static Answer value(std::string json) { return {true, std::move(json)}; }
  static Answer message(std::string text) { return {false, std::move(text)}; }
  friend bool operator==(const Answer&, const Answer&) = default;
};

template <class T>
using Decoded = std::expected<T, Answer>;

// The arguments of one call, read by key. A value that cannot be read
// answers "invalid args `{key}` for command `{command}`: {reason}".
class Args {
 public:
  Args(std::string_view command, std::string_view json);

  Decoded<std::string> text(std::string_view key) const;
  Decoded<bool> boolean(std::string_view key) const;
  // A non-negative integer of at most 64 bits.
  Decoded<uint64_t> count(std::string_view key) const;
  // A non-negative integer that fits in 32 bits.
  Decoded<uint32_t> days(std::string_view key) const;
  // A string; absent or null is none.
  Decoded<std::optional<std::string>> optional_text(std::string_view key) const;
  // The record arguments.
  Decoded<commands::StorageInput> storage(std::string_view key) const;
  Decoded<std::vector<commands::Chosen>> chosen(std::string_view key) const;

 private:
  // The value under `key`; nullopt when absent.
  Decoded<std::optional<util::json::Value>> find(std::string_view key) const;
  Decoded<util::json::Value> need(std::string_view key) const;
  Answer invalid(std::string_view key, std::string_view reason) const;

  std::string command_;
  std::optional<util::json::Document> doc_;
};

// What a command gets: its name, its arguments and the shared state.
struct Call {
  std::string_view name;
  const Args& args;
  // Null until start-up has handed the state over.
  std::shared_ptr<AppState> state;
  // The number that tells this call's task apart in its failure texts.
  uint64_t task = 0;

  // The shared state, or the answer that it is not available yet.
  Decoded<AppState*> need_state() const;
};

struct Command {
  std::string name;
  Runs runs;
  std::function<Answer(const Call&)> run;
};

// The worker pool pool commands run on. `post` may run the task later on any
// thread, or drop it without running it.
class Pool {
 public:
  virtual ~Pool() = default;
  virtual void post(std::function<void()> task) = 0;
};

class Dispatcher {
 public:
  Dispatcher(std::vector<Command> table, std::shared_ptr<Pool> pool);

  // Hands the shared state to the commands; before this, commands that need
  // it answer that it is not available yet.
  void manage(std::shared_ptr<AppState> state);

  // Runs the command `name` (matched exactly) with the JSON text `args`.
  // False when no command has that name: nothing runs and `respond` is not
  // called. Otherwise `respond` is called exactly once.
  bool dispatch(std::string_view name, std::string args, std::function<void(Answer)> respond);

 private:
  const Command* find(std::string_view name) const;

  const std::shared_ptr<const std::vector<Command>> table_;
  const std::shared_ptr<Pool> pool_;
  mutable std::mutex mu_;
  std::shared_ptr<AppState> state_;
  std::atomic<uint64_t> next_task_{1};
};

// The application's commands, one row each (commands/table.cpp). `host`
// places the folders' state databases and tells the time; `accounts` is the
// account layer the folder and vault commands call. Tests pass made-up ones.
std::vector<Command> command_table(
    const status::Host& host = status::Host::system(),
    std::shared_ptr<commands::Accounts> accounts = std::make_shared<commands::Accounts>());

// What the shell answers for a name no command has.
std::string not_found(std::string_view name);

// The answer for a command that failed by throwing: "task {id} panicked with
// message {quoted}", or "task {id} panicked" without a message.
std::string panicked(uint64_t task, std::string_view message);

}  // namespace fernhold::app
