/*
 * Turns a command name and a JSON argument text into one answer. Dispatcher looks the name up in a
 * fixed table, copies the shared state pointer under its mutex and runs the command at once or as
 * a pool task, both ways through run_command and a Once. The command reads its arguments from Args
 * by key, and a reader that fails returns a finished failure Answer which the command can hand
 * back as it is.
 */
#include "app/native/dispatch.h"

#include <fmt/format.h>

#include <exception>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/native/reasons.h"
#include "platform/thread.h"

namespace fernhold::app {
namespace json = util::json;

namespace {

constexpr std::string_view kNotAnObject = "the arguments are not a JSON object";

// Answers once: the first answer goes through; a task dropped unanswered by
// the pool answers that it was cancelled.
class Once {
 public:
  Once(uint64_t task, std::function<void(Answer)> respond)
      : task_(task), respond_(std::move(respond)) {}
  // Does nothing when an answer has gone out already. After dispatch returns, the posted closure
  // holds the remaining references, so dropping it unrun ends up here.
  ~Once() { answer(Answer::message(fmt::format("task {} was cancelled", task_))); }
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

  void answer(Answer a) {
    // The exchange sets the flag and reads its old value in one step, so of two racing answers
    // just one gets through. The flag is set before respond_ runs: if respond_ throws, the handler
    // in run_command does not call it again.
    if (answered_.exchange(true)) return;
    respond_(std::move(a));
  }

 private:
  const uint64_t task_;
  const std::function<void(Answer)> respond_;
  std::atomic<bool> answered_{false};
};

// Runs one command, guarded: an exception answers its text and then goes
// on to the crash hook like any other escaping exception.
void run_command(const Command& command, std::string_view args_json,
                 std::shared_ptr<AppState> state, uint64_t task, Once& once) {
  platform::run_guarded("command " + command.name, [&] {
    try {
      Args args(command.name, args_json);
      Call call{command.name, args, std::move(state), task};
      once.answer(command.run(call));
    } catch (const std::exception& e) {
      // Answers before rethrowing; otherwise Once's destructor would tell the caller that the task
      // was cancelled.
      once.answer(Answer::message(panicked(task, e.what())));
      throw;
    } catch (...) {
      // A thrown value that is no std::exception has no text, so the empty message picks the short
      // form, such as "task 7 panicked".
      once.answer(Answer::message(panicked(task, {})));
      throw;
    }
  });
}

}  // namespace

Args::Args(std::string_view command, std::string_view json) : command_(command) {
  auto doc = json::parse(json);
  // Text that does not parse and JSON that is not an object both leave doc_ empty. The failure
  // shows at the first read of a key, so a command that reads no arguments runs with either.
  if (doc && doc->type() == json::Value::Type::Object) doc_.emplace(std::move(*doc));
}

Answer Args::invalid(std::string_view key, std::string_view reason) const {
  return Answer::message(
      fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

Decoded<std::optional<json::Value>> Args::find(std::string_view key) const {
  if (!doc_) return std::unexpected(invalid(key, kNotAnObject));
  // An error from opening the object or from the lookup becomes the reason in the answer; an
  // absent key is no error here but an empty optional.
  auto object = json::Object::of(*doc_, "arguments");
  if (!object) return std::unexpected(invalid(key, object.error().to_string()));
  auto v = object->find(key);
  if (!v) return std::unexpected(invalid(key, v.error().to_string()));
  return *v;
}

Decoded<json::Value> Args::need(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  // Only absence fails here. A null passes and is left to the typed reader; text, for one, answers
  // "invalid type: null, expected a string".
  if (!*v) {
    return std::unexpected(
        invalid(key, fmt::format("command {} missing required key {}", command_, key)));
  }
  return **v;
}

Decoded<std::string> Args::text(std::string_view key) const {
  auto v = need(key);
  if (!v) return std::unexpected(v.error());
  if (v->type() != json::Value::Type::String) {
    return std::unexpected(invalid(key, invalid_type(*v, "a string")));
  }
  return std::string(v->text());
}

Decoded<bool> Args::boolean(std::string_view key) const {
  auto v = need(key);
  if (!v) return std::unexpected(v.error());
  if (v->type() != json::Value::Type::Bool) {
    return std::unexpected(invalid(key, invalid_type(*v, "a boolean")));
  }
  return v->boolean();
}

Decoded<uint64_t> Args::count(std::string_view key) const {
  auto v = need(key);
  if (!v) return std::unexpected(v.error());
  auto n = unsigned_at_most(*v, std::numeric_limits<uint64_t>::max(), kUnsigned64);
  if (!n) return std::unexpected(invalid(key, n.error()));
  return *n;
}

Decoded<uint32_t> Args::days(std::string_view key) const {
  auto v = need(key);
  if (!v) return std::unexpected(v.error());
  // The bound is checked before the narrowing cast below, so the cast loses nothing: 4294967295
  // passes and 4294967296 is refused.
  auto n = unsigned_at_most(*v, std::numeric_limits<uint32_t>::max(), kUnsigned32);
  if (!n) return std::unexpected(invalid(key, n.error()));
  return static_cast<uint32_t>(*n);
}

Decoded<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return std::optional<std::string>{};
  if ((*v)->type() != json::Value::Type::String) {
    return std::unexpected(invalid(key, invalid_type(**v, "a string")));
  }
  return std::optional<std::string>(std::string((*v)->text()));
}

Decoded<commands::StorageInput> Args::storage(std::string_view key) const {
  auto v = need(key);
  if (!v) return std::unexpected(v.error());
  // The reader gets the value alone, so invalid adds the key and the command name around its
  // reason.
  auto input = commands::StorageInput::read(*v);
  if (!input) return std::unexpected(invalid(key, input.error()));
  return std::move(*input);
}

Decoded<std::vector<commands::Chosen>> Args::chosen(std::string_view key) const {
  auto v = need(key);
  if (!v) return std::unexpected(v.error());
  auto list = commands::Chosen::read_list(*v);
  if (!list) return std::unexpected(invalid(key, list.error()));
  return std::move(*list);
}

Decoded<AppState*> Call::need_state() const {
  if (!state) {
    return std::unexpected(Answer::message(
        fmt::format("the application state is not available yet for command {}", name)));
  }
  // The pointer is borrowed from this Call's shared_ptr; work that outlives the Call needs its own
  // copy of state.
  return state.get();
}

Dispatcher::Dispatcher(std::vector<Command> table, std::shared_ptr<Pool> pool)
    : table_(std::make_shared<const std::vector<Command>>(std::move(table))),
      pool_(std::move(pool)) {}

void Dispatcher::manage(std::shared_ptr<AppState> state) {
  std::lock_guard lock(mu_);
  // A call dispatched earlier keeps the pointer it copied, so a posted command that got null stays
  // without the state.
  state_ = std::move(state);
}

const Command* Dispatcher::find(std::string_view name) const {
  for (const Command& c : *table_) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

bool Dispatcher::dispatch(std::string_view name, std::string args,
                          std::function<void(Answer)> respond) {
  // An unknown name must return before a Once exists, whose destructor would call respond.
  const Command* command = find(name);
  if (!command) return false;
  std::shared_ptr<AppState> state;
  {
    // The lock covers just the copy, so a long command does not hold up manage, and the copy keeps
    // the state alive while it runs.
    std::lock_guard lock(mu_);
    state = state_;
  }
  const uint64_t task = next_task_++;
  auto once = std::make_shared<Once>(task, std::move(respond));
  if (command->runs == Runs::main) {
    run_command(*command, args, std::move(state), task, *once);
    return true;
  }
  // The task keeps the table alive, so the command outlives any dispatcher.
  pool_->post([table = table_, command, args = std::move(args), state = std::move(state), task,
               once]() mutable { run_command(*command, args, std::move(state), task, *once); });
  // True says that the name was found, not that a pool command has run or succeeded.
  return true;
}

std::string not_found(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

std::string panicked(uint64_t task, std::string_view message) {
  if (message.empty()) return fmt::format("task {} panicked", task);
  return fmt::format("task {} panicked with message {}", task, debug_quote(message));
}

}  // namespace fernhold::app
