#include "app/native/dispatch.h"

#include <fmt/format.h>

#include <exception>
#include <limits>
#include <nlohmann/json.hpp>

#include "account/connect.h"
#include "app/native/commands.h"
#include "platform/thread.h"

namespace fernhold::app {
namespace json = util::json;

namespace {

constexpr std::string_view kNotAnObject = "the arguments are not a JSON object";

// What was found, as the reasons name it.
std::string unexpected(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::Null:
      return "null";
    case json::Value::Type::Bool:
      return fmt::format("boolean `{}`", v.boolean());
    case json::Value::Type::Unsigned:
      return fmt::format("integer `{}`", v.unsigned_value());
    case json::Value::Type::Negative:
      return fmt::format("integer `{}`", v.negative_value());
    case json::Value::Type::Float:
      return fmt::format("floating point `{}`", v.text());
    case json::Value::Type::String:
      return "string " + debug_quote(v.text());
    case json::Value::Type::Array:
      return "sequence";
    case json::Value::Type::Object:
      return "map";
  }
  return "value";
}

std::string invalid_type(const json::Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(v), expected);
}

std::string invalid_value(const json::Value& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected(v), expected);
}

// An unsigned integer at most `max`, or the reason it is not one.
std::expected<uint64_t, std::string> unsigned_at_most(const json::Value& v, uint64_t max,
                                                      std::string_view expected) {
  switch (v.type()) {
    case json::Value::Type::Unsigned:
      if (v.unsigned_value() > max) return std::unexpected(invalid_value(v, expected));
      return v.unsigned_value();
    case json::Value::Type::Negative:
      return std::unexpected(invalid_value(v, expected));
    default:
      return std::unexpected(invalid_type(v, expected));
  }
}

// Answers once: the first answer goes through; a task dropped unanswered by
// the pool answers that it was cancelled.
class Once {
 public:
  Once(uint64_t task, std::function<void(Answer)> respond)
      : task_(task), respond_(std::move(respond)) {}
  ~Once() { answer(Answer::message(fmt::format("task {} was cancelled", task_))); }
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

  void answer(Answer a) {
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
      Call call{command.name, args, std::move(state)};
      once.answer(command.run(call));
    } catch (const std::exception& e) {
      once.answer(Answer::message(panicked(task, e.what())));
      throw;
    } catch (...) {
      once.answer(Answer::message(panicked(task, {})));
      throw;
    }
  });
}

// The answer of a command without a result, or its failure's text.
Answer done(const util::Result<void>& r) {
  return r ? Answer::value("null") : Answer::message(r.error().to_string());
}

// The JSON of a status record or a list of them.
template <class T>
std::string dump(const T& value) {
  const nlohmann::ordered_json j = value;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Runs `op` on the shared state, or answers that it is not there yet.
template <class Op>
Answer with_state(const Call& call, Op op) {
  auto state = call.need_state();
  if (!state) return state.error();
  return op(**state);
}

}  // namespace

Args::Args(std::string_view command, std::string_view json) : command_(command) {
  auto doc = json::parse(json);
  if (doc && doc->type() == json::Value::Type::Object) doc_.emplace(std::move(*doc));
}

Answer Args::invalid(std::string_view key, std::string_view reason) const {
  return Answer::message(
      fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

Decoded<std::optional<json::Value>> Args::find(std::string_view key) const {
  if (!doc_) return std::unexpected(invalid(key, kNotAnObject));
  auto object = json::Object::of(*doc_, "arguments");
  if (!object) return std::unexpected(invalid(key, object.error().to_string()));
  auto v = object->find(key);
  if (!v) return std::unexpected(invalid(key, v.error().to_string()));
  return *v;
}

Decoded<json::Value> Args::need(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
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
  auto n = unsigned_at_most(*v, std::numeric_limits<uint64_t>::max(), "an unsigned 64-bit integer");
  if (!n) return std::unexpected(invalid(key, n.error()));
  return *n;
}

Decoded<uint32_t> Args::days(std::string_view key) const {
  auto v = need(key);
  if (!v) return std::unexpected(v.error());
  auto n = unsigned_at_most(*v, std::numeric_limits<uint32_t>::max(), "an unsigned 32-bit integer");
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

Decoded<AppState*> Call::need_state() const {
  if (!state) {
    return std::unexpected(Answer::message(
        fmt::format("the application state is not available yet for command {}", name)));
  }
  return state.get();
}

Dispatcher::Dispatcher(std::vector<Command> table, std::shared_ptr<Pool> pool)
    : table_(std::make_shared<const std::vector<Command>>(std::move(table))),
      pool_(std::move(pool)) {}

void Dispatcher::manage(std::shared_ptr<AppState> state) {
  std::lock_guard lock(mu_);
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
  const Command* command = find(name);
  if (!command) return false;
  std::shared_ptr<AppState> state;
  {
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
  return true;
}

std::vector<Command> command_table(const status::Host& host) {
  // Only the environment: the default computer name needs no keyring.
  const account::Host names{host.env, nullptr};
  return {
      {"overview", Runs::main,
       [host](const Call& c) {
         return with_state(
             c, [&](AppState& s) { return Answer::value(dump(commands::overview(s, host))); });
       }},
      {"activity", Runs::main,
       [host](const Call& c) {
         auto limit = c.args.count("limit");
         if (!limit) return limit.error();
         return with_state(c, [&](AppState& s) {
           return Answer::value(dump(commands::activity(s, *limit, host)));
         });
       }},
      {"repos", Runs::main,
       [host](const Call& c) {
         auto folder = c.args.text("folder");
         if (!folder) return folder.error();
         return Answer::value(dump(status::repos(*folder, host)));
       }},
      {"computer_name", Runs::main,
       [names](const Call&) {
         return Answer::value(util::json::quote(account::computer_name(names)));
       }},
      {"app_info", Runs::main,
       [](const Call&) { return Answer::value(commands::to_json(commands::app_info())); }},
      {"save_diagnostics", Runs::pool,
       [host](const Call& c) {
         auto path = c.args.text("path");
         if (!path) return path.error();
         return with_state(
             c, [&](AppState& s) { return done(commands::save_diagnostics(s, *path, host)); });
       }},
      {"open_logs", Runs::main, [](const Call&) { return done(commands::open_logs()); }},
      {"open_site", Runs::main,
       [](const Call& c) {
         auto page = c.args.text("page");
         if (!page) return page.error();
         return done(commands::open_site(*page));
       }},
      {"open_path", Runs::main,
       [](const Call& c) {
         auto path = c.args.text("path");
         if (!path) return path.error();
         return with_state(c, [&](AppState& s) { return done(commands::open_path(s, *path)); });
       }},
      {"window_shown", Runs::main,
       [](const Call& c) {
         return with_state(
             c, [](AppState& s) { return Answer::value(s.shown.load() ? "true" : "false"); });
       }},
      {"autostart", Runs::main,
       [](const Call&) { return Answer::value(commands::to_json(commands::autostart())); }},
      {"set_autostart", Runs::main,
       [](const Call& c) {
         auto on = c.args.boolean("on");
         if (!on) return on.error();
         return with_state(c, [&](AppState& s) { return done(commands::set_autostart(s, *on)); });
       }},
      {"update_status", Runs::main,
       [](const Call& c) {
         return with_state(c, [](AppState& s) {
           return Answer::value(commands::to_json(commands::update_status(s)));
         });
       }},
      {"update_check", Runs::main,
       [](const Call& c) {
         return with_state(c, [](AppState& s) {
           if (s.updater) s.updater->check_now();
           return Answer::value("null");
         });
       }},
      {"update_install", Runs::main,
       [](const Call& c) {
         return with_state(c, [](AppState& s) { return done(commands::update_install(s)); });
       }},
      {"set_auto_update", Runs::main,
       [](const Call& c) {
         auto on = c.args.boolean("on");
         if (!on) return on.error();
         return with_state(c, [&](AppState& s) { return done(commands::set_auto_update(s, *on)); });
       }},
      {"set_paused", Runs::main,
       [](const Call& c) {
         auto folder = c.args.text("folder");
         if (!folder) return folder.error();
         auto paused = c.args.boolean("paused");
         if (!paused) return paused.error();
         return with_state(
             c, [&](AppState& s) { return done(commands::set_paused(s, *folder, *paused)); });
       }},
  };
}

std::string not_found(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

std::string panicked(uint64_t task, std::string_view message) {
  if (message.empty()) return fmt::format("task {} panicked", task);
  return fmt::format("task {} panicked with message {}", task, debug_quote(message));
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace fernhold::app
