// The table of the interface's commands: one row per command with its name,
// where it runs, its arguments in the order they are read, and the call it
// makes. What each command does lives in the file of its area.

#include <nlohmann/json.hpp>

#include "account/connect.h"
#include "app/native/commands/application.h"
#include "app/native/commands/conflicts.h"
#include "app/native/commands/folders.h"
#include "app/native/commands/vaults.h"
#include "app/native/commands/what_syncs.h"
#include "app/native/dispatch.h"
#include "app/native/scan.h"

namespace fernhold::app {
namespace {

// ---- Arguments, read in the order a row lists them ----

struct Text {
  // A view, so the text it points to must outlive the table. The rows pass string literals, which
  // last as long as the program.
  std::string_view key;
  // A reader is a small value that holds its key and is called with a call's arguments. It gives
  // either the decoded value or the answer to send back when reading failed; the readers below
  // differ in the type they give.
  Decoded<std::string> operator()(const Args& a) const { return a.text(key); }
};
struct Boolean {
  std::string_view key;
  Decoded<bool> operator()(const Args& a) const { return a.boolean(key); }
};
struct Count {
  std::string_view key;
  Decoded<uint64_t> operator()(const Args& a) const { return a.count(key); }
};
struct Days {
  std::string_view key;
  Decoded<uint32_t> operator()(const Args& a) const { return a.days(key); }
};
struct OptionalText {
  std::string_view key;
  // Two layers: the outer one tells whether reading worked, the inner one whether a text was
  // given. A row can so tell an absent recovery key from an empty one.
  Decoded<std::optional<std::string>> operator()(const Args& a) const {
    return a.optional_text(key);
  }
};
struct Storage {
  std::string_view key;
  // Gives the storage as the interface described it. Turning it into a usable location is a later
  // step that can fail on its own, as add_folder does with storage().
  Decoded<commands::StorageInput> operator()(const Args& a) const { return a.storage(key); }
};
struct ChosenList {
  std::string_view key;
  Decoded<std::vector<commands::Chosen>> operator()(const Args& a) const { return a.chosen(key); }
};

// Reads the arguments one after the other and calls `f` with all of them;
// the first that cannot be read is the answer, and nothing runs.
template <class F>
Answer decoded(const Args&, F&& f) {
  // The end of the recursion: no readers are left, and `f` already carries the values read so far.
  return f();
}
// Takes the first reader off the list and passes the others on. Since `f` is wrapped once per
// reader, the values reach it in the order of the row.
template <class F, class Key, class... Keys>
Answer decoded(const Args& args, F&& f, const Key& key, const Keys&... keys) {
  auto value = key(args);
  // Returning here leaves the later readers untouched, so a call with several bad arguments
  // reports the first one in the row's order.
  if (!value) return value.error();
  // For set_paused, "folder" is read and `f` becomes a call that still lacks one value; "paused"
  // is read and fills it; the last step then runs f(folder, paused). The lambda may hold
  // references and move the value out because everything runs once, before this frame returns.
  return decoded(
      args,
      [&](auto&&... rest) { return f(std::move(*value), std::forward<decltype(rest)>(rest)...); },
      keys...);
}

// A row: `run(call, arguments...)` answers once the arguments are read.
template <class Run, class... Keys>
Command row(std::string name, Runs runs, Run run, Keys... keys) {
  // The row keeps its own copies of `run` and the readers, as it is called long after this
  // function returned. The lambda is not mutable, so `run` is const at each call and cannot use up
  // what it captured: one row serves many calls.
  return {std::move(name), runs, [run = std::move(run), keys...](const Call& c) {
            // The call itself goes first, ahead of the decoded values, so a row's lambda takes
            // `const Call&` and then one parameter per reader, in the same order.
            return decoded(
                c.args, [&](auto&&... v) { return run(c, std::forward<decltype(v)>(v)...); },
                keys...);
          }};
}

// ---- Answers ----

// Null for a command without a result, or the failure's text.
Answer done(const util::Result<void>& r) {
  // Answer::value takes finished JSON, which is why the word null is written out; Answer::message
  // takes plain text.
  return r ? Answer::value("null") : Answer::message(r.error().to_string());
}

// A text result as a JSON string, or the failure's text.
Answer text_answer(const util::Result<std::string>& r) {
  // Quoting is what makes a plain text valid JSON here. A result that is JSON already belongs in
  // json_answer, or the interface would get it as one long string.
  return r ? Answer::value(util::json::quote(*r)) : Answer::message(r.error().to_string());
}

// A result already written as JSON, or the failure's text.
Answer json_answer(const util::Result<std::string>& r) {
  // Passed on unchanged, so the command must have written valid JSON.
  return r ? Answer::value(*r) : Answer::message(r.error().to_string());
}

// The JSON of a command's result (written by `json`), or the failure's text.
template <class T, class Json>
Answer answer(const util::Result<T>& r, Json json) {
  // `json` is called on success alone and must return JSON text, not a plain string.
  return r ? Answer::value(json(*r)) : Answer::message(r.error().to_string());
}

// The JSON of a status record or a list of them.
template <class T>
std::string dump(const T& value) {
  // The conversion finds the type's own to_json, and ordered_json keeps the keys in the order that
  // function wrote them.
  const nlohmann::ordered_json j = value;
  // The arguments give one compact line with non-ASCII characters left as UTF-8. With `replace`,
  // bytes that are not valid UTF-8, which a file name on disk may hold, become the replacement
  // character; the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The JSON of a result, or the failure's text.
template <class T>
Answer dumped(const util::Result<T>& r) {
  return r ? Answer::value(dump(*r)) : Answer::message(r.error().to_string());
}

// Runs `op` on the shared state, or answers that it is not there yet.
template <class Op>
Answer with_state(const Call& call, Op op) {
  // Rows that go through here fail with a message until the state exists. Rows that do without it
  // can answer earlier.
  auto state = call.need_state();
  if (!state) return state.error();
  // The first star opens the result, the second reaches the state it points to.
  return op(**state);
}

}  // namespace

// The rows copy `host` and share `accounts`, so the table does not depend on the caller keeping
// either.
std::vector<Command> command_table(const status::Host& host,
                                   std::shared_ptr<commands::Accounts> accounts) {
  using namespace commands;
  // Only the environment: the default computer name needs no keyring.
  const account::Host names{host.env, nullptr};
  // A main-thread row holds up the interface while it runs, so work that waits on a vault, a
  // keyring or an ending runner belongs on the pool.
  const Runs sync = Runs::main, async = Runs::pool;
  // A vector built from a braced list copies its elements, so whatever a row captures must be
  // copyable; a unique_ptr would not compile.
  return {
      // ---- The application ----
      row("overview", sync,
          [host](const Call& c) {
            return with_state(c,
                              [&](AppState& s) { return Answer::value(dump(overview(s, host))); });
          }),
      row(
          "activity", sync,
          [host](const Call& c, uint64_t limit) {
            return with_state(
                c, [&](AppState& s) { return Answer::value(dump(activity(s, limit, host))); });
          },
          Count{"limit"}),
      row(
          "repos", sync,
          [host](const Call&, const std::string& folder) {
            // Works from the folder and the host alone, without the shared state.
            return Answer::value(dump(status::repos(folder, host)));
          },
          Text{"folder"}),
      row("computer_name", sync,
          [names](const Call&) {
            return Answer::value(util::json::quote(account::computer_name(names)));
          }),
      row("app_info", sync, [](const Call&) { return Answer::value(to_json(app_info())); }),
      row(
          "save_diagnostics", async,
          [host](const Call& c, const std::string& path) {
            return with_state(c,
                              [&](AppState& s) { return done(save_diagnostics(s, path, host)); });
          },
          Text{"path"}),
      row("open_logs", sync, [](const Call&) { return done(open_logs()); }),
      row(
          "open_site", sync,
          [](const Call&, const std::string& page) { return done(open_site(page)); }, Text{"page"}),
      row(
          "open_path", sync,
          [](const Call& c, const std::string& path) {
            return with_state(c, [&](AppState& s) { return done(open_path(s, path)); });
          },
          Text{"path"}),
      row(
          "reveal_path", sync,
          [](const Call& c, const std::string& path) {
            return with_state(c, [&](AppState& s) { return done(reveal_path(s, path)); });
          },
          Text{"path"}),
      row("window_shown", sync,
          [](const Call& c) {
            // Bare true and false are complete JSON values and need no quoting.
            return with_state(
                c, [](AppState& s) { return Answer::value(s.shown.load() ? "true" : "false"); });
          }),
      row("autostart", sync,
          [](const Call&) { return Answer::value(to_json(commands::autostart())); }),
      row(
          "set_autostart", sync,
          [](const Call& c, bool on) {
            return with_state(c, [&](AppState& s) { return done(set_autostart(s, on)); });
          },
          Boolean{"on"}),
      row("update_status", sync,
          [](const Call& c) {
            return with_state(c,
                              [](AppState& s) { return Answer::value(to_json(update_status(s))); });
          }),
      row("update_check", sync,
          [](const Call& c) {
            return with_state(c, [](AppState& s) {
              // There may be no updater; the answer is null either way and tells nothing about
              // what the check found.
              if (s.updater) s.updater->check_now();
              return Answer::value("null");
            });
          }),
      row("update_install", sync,
          [](const Call& c) {
            return with_state(c, [](AppState& s) { return done(update_install(s)); });
          }),
      row(
          "set_auto_update", sync,
          [](const Call& c, bool on) {
            return with_state(c, [&](AppState& s) { return done(set_auto_update(s, on)); });
          },
          Boolean{"on"}),

      // ---- Folders ----
      row(
          "add_folder", async,
          [accounts](const Call& c, std::string folder, StorageInput storage,
                     std::string passphrase, std::optional<std::string> recovery_key,
                     std::string device_name) {
            // The parameters are taken by value so that they can be moved on into the request.
            return with_state(c, [&](AppState& s) {
              // The braces fill AddFolder in the order of its fields. Four of the five are texts,
              // so swapping two, here or in the readers below, could compile and send a passphrase
              // to the wrong place.
              return done(add_folder(s, *accounts,
                                     {std::move(folder), std::move(storage), std::move(passphrase),
                                      std::move(recovery_key), std::move(device_name)}));
            });
          },
          Text{"folder"}, Storage{"storage"}, Text{"passphrase"}, OptionalText{"recoveryKey"},
          Text{"deviceName"}),
      row(
          "remove_folder", async,
          [accounts](const Call& c, const std::string& folder) {
            return with_state(
                c, [&](AppState& s) { return done(remove_folder(s, *accounts, folder)); });
          },
          Text{"folder"}),
      row(
          "set_paused", sync,
          [](const Call& c, const std::string& folder, bool paused) {
            return with_state(c, [&](AppState& s) { return done(set_paused(s, folder, paused)); });
          },
          Text{"folder"}, Boolean{"paused"}),
      row(
          "rename_device", async,
          [accounts](const Call&, const std::string& folder, const std::string& name) {
            // Leaves the settings and the runners alone, so it needs the accounts but not the
            // shared state.
            return done(rename_device(*accounts, folder, name));
          },
          Text{"folder"}, Text{"name"}),

      // ---- Vaults ----
      row(
          "create_vault", async,
          [](const Call&, const StorageInput& storage, const std::string& passphrase) {
            return text_answer(create_vault(storage, passphrase));
          },
          Storage{"storage"}, Text{"passphrase"}),
      row(
          "vault_exists", async,
          [](const Call&, const StorageInput& storage) {
            // A failed look is answered with its message, never with "false", so the interface can
            // tell a missing vault from one it could not reach.
            return answer(vault_exists(storage), [](bool b) { return b ? "true" : "false"; });
          },
          Storage{"storage"}),
      row(
          "vaults_beside", async,
          [accounts](const Call& c, const std::string& from) {
            return with_state(c, [&](AppState& s) {
              // The generic lambda leaves the choice of to_json to the type of the result, so the
              // same line serves vault_beside too.
              return answer(vaults_beside(s, *accounts, from),
                            [](const auto& v) { return to_json(v); });
            });
          },
          Text{"from"}),
      row(
          "vault_beside", async,
          [accounts](const Call& c, const std::string& from, const std::string& name) {
            return with_state(c, [&](AppState& s) {
              return answer(vault_beside(s, *accounts, from, name),
                            [](const auto& v) { return to_json(v); });
            });
          },
          Text{"from"}, Text{"name"}),
      row(
          "add_folder_beside", async,
          [accounts](const Call& c, std::string from, std::optional<std::string> location,
                     std::string name, std::string folder, std::string passphrase,
                     std::string device_name) {
            return with_state(c, [&](AppState& s) {
              // Filled by position, like the request of add_folder. The location is the one value
              // that may be absent.
              return done(add_folder_beside(
                  s, *accounts,
                  {std::move(from), std::move(location), std::move(name), std::move(folder),
                   std::move(passphrase), std::move(device_name)}));
            });
          },
          Text{"from"}, OptionalText{"location"}, Text{"name"}, Text{"folder"}, Text{"passphrase"},
          Text{"deviceName"}),

      // ---- Keys ----
      row(
          "recovery_key", async,
          [accounts](const Call&, const std::string& folder) {
            return text_answer(recovery_key(*accounts, folder));
          },
          Text{"folder"}),
      row(
          "save_recovery_key", async,
          [accounts](const Call&, const std::string& folder, const std::string& path) {
            return done(save_recovery_key(*accounts, folder, path));
          },
          Text{"folder"}, Text{"path"}),
      row(
          "change_passphrase", async,
          [accounts](const Call&, const std::string& folder, const std::string& passphrase) {
            return done(change_passphrase(*accounts, folder, passphrase));
          },
          Text{"folder"}, Text{"passphrase"}),

      // ---- Conflict copies ----
      row(
          "list_conflicts", sync,
          [accounts](const Call&, const std::string& folder) {
            // The list is converted entry by entry through Conflict's to_json, which also names
            // the keys the interface reads.
            return dumped(list_conflicts(*accounts, folder));
          },
          Text{"folder"}),
      row(
          "resolve_conflict", sync,
          [accounts](const Call&, const std::string& folder, const std::string& copy,
                     bool keep_copy) {
            // No hooks are passed, so the default empty ones apply and nothing runs between the
            // move to the Trash and the rename.
            return done(resolve_conflict(*accounts, folder, copy, keep_copy));
          },
          Text{"folder"}, Text{"copy"}, Boolean{"keepCopy"}),

      // ---- What syncs ----
      row(
          "scan_folder", async,
          [](const Call&, const std::string& folder, bool measure) {
            // The scan returns its record directly rather than a result, so this row has no
            // failure text of its own beyond unreadable arguments.
            return Answer::value(scan::to_json(scan::scan(folder, measure)));
          },
          Text{"folder"}, Boolean{"measure"}),
      row(
          "rules", sync,
          [](const Call&, const std::string& folder) { return text_answer(rules(folder)); },
          Text{"folder"}),
      row(
          "save_rules", sync,
          [](const Call& c, const std::string& folder, const std::string& text) {
            return with_state(c, [&](AppState& s) { return done(save_rules(s, folder, text)); });
          },
          Text{"folder"}, Text{"text"}),
      row("builtin_rules", sync, [](const Call&) { return Answer::value(builtin_rules()); }),
      row(
          "explain_path", sync,
          [](const Call&, const std::string& folder, const std::string& path) {
            // The explanation arrives as JSON, hence json_answer, while the text of the rules
            // above goes through text_answer to be quoted.
            return json_answer(explain_path(folder, path));
          },
          Text{"folder"}, Text{"path"}),
  };
}

}  // namespace fernhold::app
