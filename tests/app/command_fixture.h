#pragma once

// What the command tests share: the real account layer behind a seam that
// counts its calls (or, where a test says so, answers `connect_with` in its
// place), a pool that runs tasks at once, and a call through the
// dispatcher's real row.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/native/commands/common.h"
#include "app/native/dispatch.h"
#include "inline_pool.h"

namespace fernhold::app {

// Answers as failures show them: the value's JSON or the message.
inline void PrintTo(const Answer& a, std::ostream* os) {
  *os << (a.ok ? "value " : "message ") << a.text;
}

}  // namespace fernhold::app

namespace fernhold::app::testing {

class CountingAccounts : public commands::Accounts {
 public:
  using Accounts::Accounts;
  using Path = std::filesystem::path;

  // Every call made through the seam.
  std::atomic<int> calls{0};
  std::function<account::Result<std::string>(const Path&)> connect_hook;

  account::Result<std::string> connect_with(const Path& folder, const account::Storage& storage,
                                            const account::Unlock& unlock,
                                            const std::optional<std::string>& device) override {
    ++calls;
    if (connect_hook) return connect_hook(folder);
    return Accounts::connect_with(folder, storage, unlock, device);
  }
  account::Result<void> disconnect(const Path& folder) override {
    ++calls;
    return Accounts::disconnect(folder);
  }
  account::Result<void> rename_device(const Path& folder, std::string_view name) override {
    ++calls;
    return Accounts::rename_device(folder, name);
  }
  account::Result<std::vector<std::string>> vaults_beside(const Path& folder) override {
    ++calls;
    return Accounts::vaults_beside(folder);
  }
  account::Result<account::Beside> vault_beside(const Path& folder,
                                                std::string_view name) override {
    ++calls;
    return Accounts::vault_beside(folder, name);
  }
  account::Result<account::Beside> vault_at(const Path& folder,
                                            std::string_view location) override {
    ++calls;
    return Accounts::vault_at(folder, location);
  }
  account::Result<std::string> join_beside(const account::Beside& beside, const Path& from,
                                           const Path& folder, const std::string& passphrase,
                                           const std::optional<std::string>& device) override {
    ++calls;
    return Accounts::join_beside(beside, from, folder, passphrase, device);
  }
  account::Result<std::string> recovery_key(const Path& folder) override {
    ++calls;
    return Accounts::recovery_key(folder);
  }
  account::Result<void> change_passphrase(const Path& folder,
                                          std::string_view passphrase) override {
    ++calls;
    return Accounts::change_passphrase(folder, passphrase);
  }
};

// Answers one call through the dispatcher's real row, on the caller's
// thread, with `state` as the shared state.
inline Answer call_command(const status::Host& host, std::shared_ptr<commands::Accounts> accounts,
                           std::shared_ptr<AppState> state, std::string_view name,
                           const nlohmann::json& args) {
  Dispatcher d(command_table(host, std::move(accounts)), std::make_shared<InlinePool>());
  d.manage(std::move(state));
  std::optional<Answer> got;
  if (!d.dispatch(name, args.dump(), [&](Answer a) { got = std::move(a); })) {
    return Answer::message("no such command");
  }
  return got.value_or(Answer::message("no answer"));
}

}  // namespace fernhold::app::testing
