/*
 * Converts errors of the store and of the state database into the account layer's Error. A store
 * error's kind becomes an error code in a category of its own. is_wrong_passphrase can then
 * recognise it by comparing codes, without reading the text.
 */
#include "account/error.h"

#include <string>

namespace fernhold::account {

namespace {

class StoreCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "store"; }
  std::string message(int value) const override {
    using Kind = store::Error::Kind;
    switch (static_cast<Kind>(value)) {
      case Kind::Io:
        return "i/o";
      case Kind::Backend:
        return "backend";
      case Kind::NotFound:
        return "not found";
      case Kind::Corrupt:
        return "corrupt";
      case Kind::WrongPassphrase:
        return "wrong passphrase";
      case Kind::AlreadyExists:
        return "already exists";
      case Kind::Stopped:
        return "stopped";
    }
    return "unknown";
  }
};

}  // namespace

const std::error_category& store_category() {
  // Error codes compare their categories by address, so codes made in different places are equal
  // only if they share this one instance.
  static const StoreCategory category;
  return category;
}

std::error_code make_error_code(store::Error::Kind kind) {
  return {static_cast<int>(kind), store_category()};
}

Error from_store(const store::Error& e) {
  // An Io error without a system code falls through and carries its kind instead.
  if (e.is(store::Error::Kind::Io) && e.code()) return Error(e.to_string(), e.code());
  return Error(e.to_string(), make_error_code(e.kind()));
}

Error from_db(const engine::DbError& e) {
  return Error(e.message());
}

bool is_wrong_passphrase(const Error& e) {
  return e.code() == make_error_code(store::Error::Kind::WrongPassphrase);
}

}  // namespace fernhold::account
