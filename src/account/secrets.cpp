/*
 * Keeps a folder's master key and optional S3 key pair in a file sealed with a per-user key from
 * the login keyring. save turns the fields into JSON and seals it; load opens the file and parses
 * it back. Both get the sealing key from keyring::key, which makes one when the keyring has none,
 * and both overwrite that key and the JSON buffer after use.
 */
#include "account/secrets.h"

#include <sodium.h>

#include <fmt/format.h>

#include <mutex>

#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/private_file.h"
#include "store/wrap.h"
#include "util/hex.h"
#include "util/json.h"
#include "util/random.h"

namespace fernhold::account {

namespace {

// Associated data of every secrets file, used for nothing else.
constexpr std::string_view kLabel = "fernhold-secrets";
// save and load must pass the same bytes: with a changed label, files already saved would no
// longer open.
static_assert(kLabel.size() == 16);

constexpr std::string_view kItemLabel = "Fernhold secrets key";
// Beside the folders' state folders in the program's data folder.
constexpr std::string_view kLockFile = "keyring.lock";

// sodium_memzero is not optimised away, as a plain memset on a buffer about to be freed can be.
// The string keeps its length.
void wipe(std::string& s) {
  sodium_memzero(s.data(), s.size());
}
void wipe(util::Bytes& b) {
  sodium_memzero(b.data(), b.size());
}

// Serialises the read-or-create step of the key within the process.
std::mutex& making() {
  static std::mutex m;
  return m;
}

// The keyring's answer as the key, when it holds one of the right length.
Result<std::optional<store::Key>> accept(util::Result<std::optional<util::Bytes>> found) {
  // An empty optional means there is no key yet and lets key() make one. A wrong length is an
  // error instead: treated as missing, it would lead to a new key, and files sealed under the
  // earlier one would not open.
  if (!found)
    return fail(std::move(found.error()).context("the login keyring didn't give Fernhold its key"));
  if (!*found) return std::nullopt;
  util::Bytes& bytes = **found;
  if (bytes.size() != store::Key().size()) {
    wipe(bytes);
    return fail(Error("Fernhold's key in the login keyring is damaged"));
  }
  store::Key key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  wipe(bytes);
  return key;
}

}  // namespace

Secrets::~Secrets() {
  wipe(master_key);
  if (s3_secret_access_key) wipe(*s3_secret_access_key);
}

Secrets Secrets::make(const store::Key& master, const std::optional<store::S3Credentials>& s3) {
  Secrets s;
  s.master_key = util::to_hex(master);
  if (s3) {
    s.s3_access_key_id = s3->access_key_id;
    s.s3_secret_access_key = s3->secret_access_key;
  }
  return s;
}

Result<store::MasterKey> Secrets::key() const {
  store::Key key{};
  if (auto r = util::from_hex_into(master_key, key); !r) {
    return fail(Error(r.error()).context("saved master key is damaged"));
  }
  store::MasterKey master(key);
  sodium_memzero(key.data(), key.size());
  return master;
}

std::optional<store::S3Credentials> Secrets::s3() const {
  // Half a pair counts as none, the same as secrets made without S3 credentials.
  if (!s3_access_key_id || !s3_secret_access_key) return std::nullopt;
  return store::S3Credentials{*s3_access_key_id, *s3_secret_access_key};
}

std::string Secrets::to_json() const {
  util::json::Writer w;
  w.begin_object();
  // These three names are the file's format and must match those in from_json; an absent S3 value
  // is written as null.
  w.key("master_key").string(master_key);
  w.key("s3_access_key_id").nullable_string(s3_access_key_id);
  w.key("s3_secret_access_key").nullable_string(s3_secret_access_key);
  w.end_object();
  return w.take();
}

Result<Secrets> Secrets::from_json(std::string_view text) {
  auto doc = util::json::parse(text);
  // The parser's message quotes what it read last: part of a secret.
  if (!doc) return fail(Error("the saved secrets are not valid JSON"));
  auto obj = util::json::Object::of(*doc, "secrets");
  if (!obj) return fail(Error(obj.error()));
  Secrets s;
  auto master = obj->str("master_key");
  if (!master) return fail(Error(master.error()));
  s.master_key = std::move(*master);
  auto id = obj->nullable_str("s3_access_key_id");
  if (!id) return fail(Error(id.error()));
  s.s3_access_key_id = std::move(*id);
  auto secret = obj->nullable_str("s3_secret_access_key");
  if (!secret) return fail(Error(secret.error()));
  s.s3_secret_access_key = std::move(*secret);
  return s;
}

Result<Secrets> Secrets::load(const std::filesystem::path& path, const Host& host) {
  // Read before the keyring is asked, because keyring::key may create a key, which a folder
  // without saved secrets doesn't need.
  auto sealed = platform::read_regular(path);
  if (!sealed) {
    return fail(
        std::move(sealed.error())
            .context(fmt::format("no saved key at {}; connect the folder first", path.string())));
  }
  auto key = keyring::key(host);
  if (!key) return fail(std::move(key.error()));
  // If the keyring has lost its key, keyring::key has just made a new one, and opening fails here
  // as it does for another user's file.
  auto plain = store::open_with_key(*key, util::as_bytes(kLabel), util::as_bytes(*sealed));
  sodium_memzero(key->data(), key->size());
  if (!plain) {
    return fail(from_store(plain.error())
                    .context("the saved secrets can't be opened with this user's login keyring "
                             "key (were they saved by another user?)"));
  }
  auto secrets = from_json(util::as_text(*plain));
  // The parsed values have strings of their own by now, so the text is overwritten whether or not
  // parsing worked.
  wipe(*plain);
  return secrets;
}

Result<void> Secrets::save(const std::filesystem::path& path, const Host& host) const {
  std::string json = to_json();
  auto key = keyring::key(host);
  if (!key) {
    wipe(json);
    return fail(std::move(key.error()));
  }
  util::Bytes sealed = store::seal_with_key(*key, util::as_bytes(kLabel), util::as_bytes(json));
  sodium_memzero(key->data(), key->size());
  wipe(json);
  // The key and the JSON are already overwritten, so a failed write needs no further cleanup.
  if (auto w = platform::write_private_file(path, sealed); !w) {
    return fail(std::move(w.error()).context(path.string()));
  }
  return {};
}

namespace keyring {

// Lookup and store share this name; under a different one the existing key would not be found and
// a new one would be made.
platform::SecretName item() {
  return {"Fernhold", "secrets key"};
}

Result<store::Key> key(const Host& host) {
  // Covers threads of this process, while the file lock below covers other processes. The mutex is
  // held from the first lookup to the return, so two threads can't both find nothing and both make
  // a key.
  std::lock_guard lock(making());
  auto found = accept(host.keyring->lookup(item()));
  if (!found) return fail(std::move(found.error()));
  if (*found) return **found;

  // Another process may be making the key right now: wait for it, then
  // look again before making one.
  auto lock_path = platform::app_data_dir(*host.env) / kLockFile;
  auto file_lock = platform::FileLock::acquire(lock_path);
  if (!file_lock) {
    return fail(
        std::move(file_lock.error()).context(fmt::format("locking {}", lock_path.string())));
  }
  // Say two processes both found nothing: the first to get the lock stores its key, and the second
  // finds that key here. Without this look it would make another, and the two would seal files
  // under different keys.
  found = accept(host.keyring->lookup(item()));
  if (!found) return fail(std::move(found.error()));
  if (*found) return **found;

  store::Key fresh;
  util::random_bytes(fresh);
  // The key is handed out only once the keyring has taken it; a file sealed under an unstored key
  // could not be opened later.
  if (auto stored = host.keyring->store(item(), kItemLabel, fresh); !stored) {
    sodium_memzero(fresh.data(), fresh.size());
    return fail(std::move(stored.error()).context("the login keyring didn't take Fernhold's key"));
  }
  return fresh;
}

}  // namespace keyring
}  // namespace fernhold::account
