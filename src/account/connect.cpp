/*
 * Ties a folder to a vault through two local records, the meta values in its state database and
 * the sealed secrets file beside it. connect_with writes both, connected turns them back into an
 * open vault, and disconnect removes the location and the secrets. Meta "repo_location" decides
 * whether a folder counts as connected, so it is written after the secrets and deleted before
 * them. The functions for the passphrase, the device name and the recovery key go through
 * require_connected and so work from the saved master key.
 */
#include "account/connect.h"

#include <fmt/format.h>

#include <array>
#include <system_error>

#include "account/recovery.h"
#include "account/secrets.h"
#include "engine/config.h"
#include "engine/state/state.h"
#include "util/hex.h"
#include "util/random.h"
#include "util/utf8.h"

namespace fernhold::account {

namespace {

constexpr std::string_view kSecretsFile = "secrets.bin";

Result<engine::State> open_state(const std::filesystem::path& path) {
  auto state = engine::State::open(path);
  if (!state) return fail(from_db(state.error()));
  return std::move(*state);
}

// The Result tells whether the read worked and the optional whether the key has a value, so a
// missing key is not an error.
Result<std::optional<std::string>> read_meta(engine::State& state, std::string_view key) {
  auto v = state.meta(key);
  if (!v) return fail(from_db(v.error()));
  return std::move(*v);
}

Result<void> write_meta(engine::State& state, std::string_view key, std::string_view value) {
  if (auto r = state.set_meta(key, value); !r) return fail(from_db(r.error()));
  return {};
}

// Whether the path's metadata can be read (following links).
bool readable_entry(const std::filesystem::path& path) {
  // This overload does not throw: an entry whose status can't be read gives false, the same as a
  // missing one.
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st);
}

// The message is a runtime format string, unchecked by the compiler, so callers must pass a valid
// one; its {} receives the minimum. Characters are counted, not bytes: eight two-byte letters
// pass, seven (14 bytes) do not.
Result<void> check_passphrase(std::string_view passphrase, std::string_view message) {
  if (util::count_chars(passphrase) < kMinPassphrase) {
    return fail(Error(fmt::format(fmt::runtime(message), kMinPassphrase)));
  }
  return {};
}

std::string new_device_id() {
  std::array<uint8_t, 8> bytes;
  util::random_bytes(bytes);
  return util::to_hex(bytes);
}

}  // namespace

std::filesystem::path state_path(const std::filesystem::path& folder, const Host& host) {
  const platform::UserEnv& env = *host.env;
  // Without a user data folder the temporary directory takes its place. secrets_path derives from
  // this result, so the two files stay together.
  return engine::state_path_under(platform::user_data_dir(env).value_or(platform::temp_dir(env)),
                                  folder);
}

std::filesystem::path secrets_path(const std::filesystem::path& folder, const Host& host) {
  return state_path(folder, host).parent_path() / kSecretsFile;
}

Result<std::string> create_vault(const Storage& storage, std::string_view passphrase) {
  // Checked before the storage is touched, so that a short passphrase leaves nothing there.
  if (auto r = check_passphrase(
          passphrase,
          "use a passphrase of at least {} characters; it is the only way into the vault");
      !r) {
    return fail(std::move(r.error()));
  }
  auto backend = storage.backend();
  if (!backend) return fail(std::move(backend.error()));
  auto repo = store::Repo::init(std::move(*backend), passphrase);
  if (!repo) return fail(from_store(repo.error()));
  return (*repo)->repo_id();
}

Result<std::string> connect_with(const std::filesystem::path& folder, const Storage& storage,
                                 const Unlock& unlock,
                                 const std::optional<std::string>& device_name, const Host& host) {
  std::error_code ec;
  // Comes before the state database is opened, so that a mistyped path leaves no state behind.
  if (!std::filesystem::is_directory(folder, ec)) {
    return fail(Error(fmt::format("{} is not a folder", folder.string())));
  }
  // Unlocking comes before any local write: a wrong passphrase leaves an earlier connection of the
  // folder as it was.
  auto repo = storage.unlock(unlock);
  if (!repo) return fail(std::move(repo.error()));

  std::filesystem::path db = state_path(folder, host);
  auto state = open_state(db);
  if (!state) return fail(std::move(state.error()));
  auto saved_id = read_meta(*state, "device_id");
  if (!saved_id) return fail(std::move(saved_id.error()));
  // disconnect keeps the saved id, so a folder that is connected again registers under the same id
  // instead of a new one.
  std::string device_id = *saved_id ? **saved_id : new_device_id();
  std::string name = device_name ? *device_name : computer_name(host);

  if (auto r = (*repo)->register_device(device_id, name); !r) return fail(from_store(r.error()));

  // Saved before the location: connected treats a missing location as not connected but fails on a
  // location without secrets. A first connection that breaks off here therefore still reads as not
  // connected.
  Secrets secrets = Secrets::make((*repo)->master(), storage.s3);
  if (auto r = secrets.save(db.parent_path() / kSecretsFile, host); !r) {
    return fail(std::move(r.error()));
  }

  // The history read from another vault does not describe this one: the
  // engine reads the new vault's history again.
  auto old_vault = read_meta(*state, "repo_id");
  if (!old_vault) return fail(std::move(old_vault.error()));
  // A first connection has no saved id and a reconnection to the same vault finds an equal one;
  // both keep "versions_ready". disconnect leaves "repo_id" alone, so a change of vault is noticed
  // even after a disconnect.
  if (*old_vault && **old_vault != (*repo)->repo_id()) {
    if (auto r = state->delete_meta("versions_ready"); !r) return fail(from_db(r.error()));
  }

  if (auto r = write_meta(*state, "repo_location", storage.location); !r)
    return fail(std::move(r.error()));
  if (auto r = write_meta(*state, "device_id", device_id); !r) return fail(std::move(r.error()));
  if (auto r = write_meta(*state, "device_name", name); !r) return fail(std::move(r.error()));
  return (*repo)->repo_id();
}

Result<std::optional<Connection>> connected(const std::filesystem::path& folder, const Host& host) {
  std::filesystem::path db = state_path(folder, host);
  if (!readable_entry(db)) return std::nullopt;
  auto state = open_state(db);
  if (!state) return fail(std::move(state.error()));
  auto location = read_meta(*state, "repo_location");
  if (!location) return fail(std::move(location.error()));
  // The database can exist without a location, for instance after disconnect, which deletes just
  // this value and the secrets.
  if (!*location) return std::nullopt;
  auto device_id = read_meta(*state, "device_id");
  if (!device_id) return fail(std::move(device_id.error()));
  if (!*device_id) return fail(Error("connected, but no device id; connect the folder again"));
  auto device_name = read_meta(*state, "device_name");
  if (!device_name) return fail(std::move(device_name.error()));

  auto secrets = Secrets::load(db.parent_path() / kSecretsFile, host);
  if (!secrets) return fail(std::move(secrets.error()));
  auto backend = store::backend::open(**location, secrets->s3());
  if (!backend) return fail(from_store(backend.error()));
  auto key = secrets->key();
  if (!key) return fail(std::move(key.error()));
  auto repo = store::Repo::open_with_key(std::move(*backend), std::move(*key));
  if (!repo) {
    return fail(
        from_store(repo.error()).context(fmt::format("opening {} with the saved key", **location)));
  }
  // The id is copied here because the return below moves it into the Connection.
  std::string name = *device_name ? **device_name : **device_id;
  return Connection{std::move(*repo), std::move(**device_id), std::move(name),
                    std::move(**location)};
}

Result<Connection> require_connected(const std::filesystem::path& folder, const Host& host) {
  auto c = connected(folder, host);
  if (!c) return fail(std::move(c.error()));
  if (!*c) return fail(Error(fmt::format("{} isn't syncing with a vault", folder.string())));
  return std::move(**c);
}

Result<void> disconnect(const std::filesystem::path& folder, const Host& host) {
  std::filesystem::path db = state_path(folder, host);
  // The database and the secrets file are looked for separately, so a folder that has just one of
  // them, or neither, can still be disconnected.
  if (readable_entry(db)) {
    auto state = open_state(db);
    if (!state) return fail(std::move(state.error()));
    // Deleted first, so that the folder reads as not connected even if removing the secrets then
    // fails; in the other order, connected would report an error.
    if (auto r = state->delete_meta("repo_location"); !r) return fail(from_db(r.error()));
  }
  std::filesystem::path secrets = db.parent_path() / kSecretsFile;
  if (readable_entry(secrets)) {
    std::error_code ec;
    // remove also returns false, with no error set, when the file has gone since the check; that
    // counts as success.
    if (!std::filesystem::remove(secrets, ec) && ec) return fail(Error::from_code(ec));
  }
  return {};
}

Result<void> change_passphrase(const std::filesystem::path& folder, std::string_view passphrase,
                               const Host& host) {
  if (auto r = check_passphrase(passphrase, "use a passphrase of at least {} characters"); !r) {
    return r;
  }
  auto c = require_connected(folder, host);
  if (!c) return fail(std::move(c.error()));
  // Nothing is rewritten on this computer: the saved secrets hold the master key and not the
  // passphrase, so they stay valid.
  if (auto r = c->repo->change_passphrase(passphrase); !r) return fail(from_store(r.error()));
  return {};
}

Result<void> rename_device(const std::filesystem::path& folder, std::string_view name,
                           const Host& host) {
  auto c = require_connected(folder, host);
  if (!c) return fail(std::move(c.error()));
  // The vault comes first: if registering fails, the locally saved name is still the old one.
  if (auto r = c->repo->register_device(c->device_id, name); !r) {
    return fail(from_store(r.error()));
  }
  auto state = open_state(state_path(folder, host));
  if (!state) return fail(std::move(state.error()));
  return write_meta(*state, "device_name", name);
}

Result<std::string> recovery_key(const std::filesystem::path& folder, const Host& host) {
  auto c = require_connected(folder, host);
  if (!c) return fail(std::move(c.error()));
  // The text encodes the master key itself, so a change of passphrase does not make a saved
  // recovery key out of date.
  return recovery::encode(c->repo->master());
}

std::string computer_name(const Host& host) {
  for (std::string_view name : {"COMPUTERNAME", "HOSTNAME"}) {
    if (auto v = host.env->var(name); v && util::valid_utf8(*v)) return *v;
  }
  if (auto h = host.env->host_name(); h && !h->empty() && util::valid_utf8(*h)) return *h;
  return "this computer";
}

}  // namespace fernhold::account
