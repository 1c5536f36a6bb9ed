// The login keyring through libsecret's Secret Service client.

#include <libsecret/secret.h>

#include <fmt/format.h>

#include "platform/secret_store.h"

namespace fernhold::platform {

namespace {

// Items are matched by their two attributes only, so that an item made by
// another tool with the same attributes is found too.
const SecretSchema kSchema = {
    "app.fernhold.Secret",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// GLib allocates a GError and must free it too, so plain delete would be wrong. unique_ptr skips
// its deleter for null, so an ErrorPtr can be built from `raw` whether or not a call failed.
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Errors that mean nobody answers on the session bus for the Secret
// Service: no bus at all, no keyring daemon, or one that cannot be started.
bool no_service(const GError& e) {
  // In the I/O domain every code counts; in the D-Bus domain only the codes listed below do. An
  // access-denied reply, for instance, reaches the default case and `describe` passes on its own
  // message.
  if (e.domain == G_IO_ERROR) return true;
  if (e.domain != G_DBUS_ERROR) return false;
  switch (e.code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      return true;
    default:
      return false;
  }
}

util::Error describe(const GError& e) {
  if (no_service(e)) {
    return util::Error(fmt::format(
        "no Secret Service answers ({}); Fernhold keeps its key in the login keyring, so run it "
        "in a desktop session whose keyring (such as GNOME Keyring or KWallet) is unlocked at "
        "login",
        e.message));
  }
  return util::Error(e.message);
}

// The caller owns the returned table and must unref it. The trailing nullptr ends the variadic
// name and value pairs.
GHashTable* attributes(const SecretName& name) {
  return secret_attributes_build(&kSchema, "service", name.service.c_str(), "account",
                                 name.account.c_str(), nullptr);
}

class LoginKeyring : public SecretStore {
 public:
  util::Result<std::optional<util::Bytes>> lookup(const SecretName& name) override {
    GError* raw = nullptr;
    GHashTable* attrs = attributes(name);
    // Unlocking may ask the user; an item that stays locked is reported,
    // never taken for a missing one (which would make a new key).
    GList* items = secret_service_search_sync(
        nullptr, &kSchema, attrs,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                       SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &raw);
    g_hash_table_unref(attrs);
    ErrorPtr error(raw);
    if (error) return util::fail(describe(*error));

    std::optional<util::Bytes> found;
    bool locked = false;
    // The first unlocked item that yields a value wins. With one locked and one readable match the
    // readable one is returned; with only locked matches the call fails; with no match at all the
    // result is an empty optional and no error.
    for (GList* l = items; l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (found) continue;
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      SecretValue* value = secret_item_get_secret(item);
      if (!value) continue;
      gsize length = 0;
      const gchar* data = secret_value_get(value, &length);
      const auto* bytes = reinterpret_cast<const uint8_t*>(data);
      // The length comes from the value, so zero bytes inside the secret survive. The bytes are
      // copied here because `data` belongs to `value`, which is released next.
      found = util::Bytes(bytes, bytes + length);
      secret_value_unref(value);
    }
    // Drops the reference held on each item as well as the list itself; an empty list is a null
    // pointer, which this accepts.
    g_list_free_full(items, g_object_unref);
    if (!found && locked) {
      return util::fail(util::Error("the login keyring is locked; unlock it and try again"));
    }
    return found;
  }

  util::Result<void> store(const SecretName& name, std::string_view label,
                           util::ByteView secret) override {
    // The explicit size keeps libsecret from measuring the secret as a zero-terminated string.
    SecretValue* value =
        secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                         static_cast<gssize>(secret.size()), "application/octet-stream");
    GHashTable* attrs = attributes(name);
    GError* raw = nullptr;
    // An item in the default collection with the same two attributes is updated, not duplicated.
    // The label is copied to a std::string because a string_view need not end in a zero byte; the
    // temporary lives until the call returns.
    gboolean ok =
        secret_password_storev_binary_sync(&kSchema, attrs, SECRET_COLLECTION_DEFAULT,
                                           std::string(label).c_str(), value, nullptr, &raw);
    // Both references are dropped before the result is checked, so the failure paths below have
    // only the error left to free, which ErrorPtr does.
    g_hash_table_unref(attrs);
    secret_value_unref(value);
    ErrorPtr error(raw);
    if (!ok) {
      if (error) return util::fail(describe(*error));
      return util::fail(util::Error("the keyring refused the item"));
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<SecretStore> login_keyring() {
  // Built on the first call and shared by later ones; the object has no fields, so callers share
  // no state through it.
  static const auto keyring = std::make_shared<LoginKeyring>();
  return keyring;
}

}  // namespace fernhold::platform
