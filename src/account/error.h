#pragma once

// The account layer's failures are util::Error chains. Errors of the store
// and of the state database keep their own text; a store error also keeps
// its kind as the error's code, so callers can still tell a wrong key.

#include <system_error>

#include "engine/state/db.h"
#include "store/error.h"
#include "util/error.h"

namespace fernhold::account {

using util::Error;
using util::fail;
using util::Result;

// The error category whose codes are store::Error::Kind values.
const std::error_category& store_category();
std::error_code make_error_code(store::Error::Kind kind);

// A store error with its text; an `Io` error keeps its system code.
Error from_store(const store::Error& e);
// A state-database error with SQLite's message.
Error from_db(const engine::DbError& e);

// Whether the error is the store's `WrongPassphrase`: a passphrase or key
// that does not open the vault.
bool is_wrong_passphrase(const Error& e);

}  // namespace fernhold::account
