#pragma once

// What the account functions reach of the computer they run on. Every
// public function takes a Host last, defaulting to the real one; tests pass
// a made-up user (environment, user folders) and an in-memory keyring.

#include <memory>

#include "platform/secret_store.h"
#include "platform/user_env.h"

namespace fernhold::account {

struct Host {
  // Environment variables, host name and user folders: where folders'
  // state databases and secrets lie, and the default computer name.
  std::shared_ptr<const platform::UserEnv> env;
  // Where the per-user key that seals the secrets files is kept.
  std::shared_ptr<platform::SecretStore> keyring;

  // The process environment and the login keyring.
  static const Host& system();
};

}  // namespace fernhold::account
