/*
 * Creates and opens vaults and moves their sealed records in and out of the back end. Creation
 * stores the wrapped master key, then a key check, then the plain config. Opening starts from the
 * config, whose repo id is needed to unwrap the key, and then proves the key on the check. Records
 * of an opened vault pass through one pair of helpers that bind each to its object key; the device
 * and settings calls build on them.
 */
#include "store/repo.h"

#include <fmt/format.h>

#include "store/chunk.h"
#include "store/format.h"
#include "store/layout.h"
#include "util/hex.h"
#include "util/json.h"
#include "util/random.h"

namespace fernhold::store {

using util::as_bytes;

MasterKey MasterKey::random() {
  Key key;
  util::random_bytes(key);
  MasterKey out(key);
  // The new holder has its own copy, so this one is zeroed; sodium_memzero is not optimised away
  // as a plain memset could be.
  sodium_memzero(key.data(), key.size());
  return out;
}

// ---- Config ----

std::string Config::to_json() const {
  util::json::Writer w(/*pretty=*/true);
  w.begin_object()
      .key("format")
      .u64(format)
      .key("repo_id")
      .string(repo_id)
      .key("chunk_min")
      .u64(chunk_min)
      .key("chunk_avg")
      .u64(chunk_avg)
      .key("chunk_max")
      .u64(chunk_max)
      .key("created_ms")
      .i64(created_ms)
      .end_object();
  return w.take();
}

util::json::Result<Config> Config::from_json(std::string_view text) {
  auto v = util::json::parse(text);
  if (!v) return std::unexpected(v.error());
  auto o = util::json::Object::of(*v, "a vault description");
  if (!o) return std::unexpected(o.error());
  Config c;
  auto format = o->u32("format");
  if (!format) return std::unexpected(format.error());
  c.format = *format;
  auto id = o->str("repo_id");
  if (!id) return std::unexpected(id.error());
  c.repo_id = std::move(*id);
  for (auto [key, target] : {std::pair{"chunk_min", &c.chunk_min},
                             {"chunk_avg", &c.chunk_avg},
                             {"chunk_max", &c.chunk_max}}) {
    auto n = o->u64(key);
    if (!n) return std::unexpected(n.error());
    *target = *n;
  }
  auto created = o->i64("created_ms");
  if (!created) return std::unexpected(created.error());
  c.created_ms = *created;
  return c;
}

namespace repo {

// Checks presence, JSON form, format number and id in that order. A missing object becomes a
// not-found error with its own text, other back end errors pass through, and unusable content
// counts as corrupt.
Result<Config> read_config(Backend& backend) {
  auto bytes = backend.get(layout::kConfig);
  if (!bytes) {
    if (bytes.error().is(Error::Kind::NotFound)) {
      return fail(Error::not_found("a repository (no config.json)"));
    }
    return fail(bytes.error());
  }
  auto config = Config::from_json(util::as_text(*bytes));
  if (!config) return fail(Error::corrupt(fmt::format("{}: {}", layout::kConfig, config.error())));
  if (config->format != 1) {
    return fail(Error::corrupt(
        fmt::format("repository format {} is not supported by this version", config->format)));
  }
  // The id binds the key wrapping and the key check; one of another form is
  // damage, not a reason to blame the passphrase.
  if (!layout::is_repo_id(config->repo_id)) {
    return fail(Error::corrupt(fmt::format("{}: repo_id {} is not 32 lowercase hex digits",
                                           layout::kConfig, util::json::quote(config->repo_id))));
  }
  return std::move(*config);
}

}  // namespace repo

// ---- Creating and opening ----

Repo::Repo(std::string repo_id, std::unique_ptr<Backend> backend, MasterKey master)
    : repo_id_(std::move(repo_id)),
      backend_(std::move(backend)),
      keys_(master.bytes()),
      master_(std::move(master)) {}

Result<RepoPtr> Repo::init(std::unique_ptr<Backend> backend, std::string_view passphrase,
                           Wrap wrap) {
  return init_with_key(std::move(backend), MasterKey::random(), passphrase, wrap);
}

Result<RepoPtr> Repo::init_with_key(std::unique_ptr<Backend> backend, MasterKey master,
                                    std::string_view passphrase, Wrap wrap) {
  // Comes before make_ready, so that a location already holding a vault is left untouched.
  auto exists = backend->exists(layout::kConfig);
  if (!exists) return fail(exists.error());
  if (*exists) return fail(Error::already_exists());
  if (auto r = backend->make_ready(); !r) return fail(r.error());

  // 16 bytes give 32 hex digits, the length read_config insists on when the vault is opened.
  std::array<uint8_t, 16> id_bytes;
  util::random_bytes(id_bytes);
  std::string repo_id = util::to_hex(id_bytes);
  Keys keys(master.bytes());

  // config.json goes last: a location becomes a vault only once its keys
  // are in place, and a creation cut short leaves a location that still
  // counts as empty.
  WrappedKey wrapped = wrap(master.bytes(), as_bytes(passphrase), as_bytes(repo_id));
  if (auto r = backend->put(layout::kMasterKey, as_bytes(wrapped.to_json())); !r)
    return fail(r.error());
  // Sealed with keys made from the master key itself, so open_with_key can test a key without a
  // passphrase.
  util::Bytes check = keys.seal_meta(layout::key_check_aad(repo_id), as_bytes(format::kKeyCheck));
  if (auto r = backend->put(layout::kKeyCheck, check); !r) return fail(r.error());
  Config config{1, repo_id, chunk::kMinSize, chunk::kAvgSize, chunk::kMaxSize, now_ms()};
  if (auto r = backend->put(layout::kConfig, as_bytes(config.to_json())); !r) {
    return fail(r.error());
  }
  // The constructor is private, which rules out std::make_shared. It makes the keys from master
  // before moving it, since the move wipes the source.
  return RepoPtr(new Repo(std::move(repo_id), std::move(backend), std::move(master)));
}

Result<RepoPtr> Repo::open(std::unique_ptr<Backend> backend, std::string_view passphrase) {
  auto config = repo::read_config(*backend);
  if (!config) return fail(config.error());
  auto bytes = backend->get(layout::kMasterKey);
  if (!bytes) return fail(bytes.error());
  auto wrapped = WrappedKey::from_json(util::as_text(*bytes));
  if (!wrapped) return fail(parse_failure(layout::kMasterKey, wrapped.error()));
  // The repo id has to be the one the key was wrapped under, which is why the config is read
  // first.
  auto key = wrapped->unwrap(as_bytes(passphrase), as_bytes(config->repo_id));
  if (!key) return fail(key.error());
  MasterKey master(*key);
  // master holds its own copy by now, so the unwrapped one is zeroed instead of being left behind
  // in memory.
  sodium_memzero(key->data(), key->size());
  return open_with_key(std::move(backend), std::move(master));
}

Result<RepoPtr> Repo::open_with_key(std::unique_ptr<Backend> backend, MasterKey master) {
  auto config = repo::read_config(*backend);
  if (!config) return fail(config.error());
  Keys keys(master.bytes());
  auto check = backend->get(layout::kKeyCheck);
  if (!check) return fail(check.error());
  // Being able to open the check is the proof; its content is not compared.
  // Only an envelope that fails to authenticate can mean a wrong key: one
  // too short or of another version, or one that authenticates and still
  // does not decompress, is damage whatever the key.
  const std::string aad = layout::key_check_aad(config->repo_id);
  if (auto opened = keys.open_meta(aad, *check); !opened) {
    // The size is tested first, so front() is not reached on a check shorter than an envelope.
    const bool envelope =
        check->size() >= format::kEnvelopeOverhead && check->front() == format::kEnvelopeVersion;
    // Opens the bare envelope again to tell the failures apart: if this fails too, the key is
    // wrong; if it succeeds, a later step of open_meta failed and the object is damaged.
    if (envelope && !store::open(keys.meta_key(), as_bytes(aad), *check)) {
      return fail(Error::wrong_passphrase());
    }
    return fail(Error::corrupt(fmt::format("{}: {}", layout::kKeyCheck, opened.error().payload())));
  }
  return RepoPtr(new Repo(std::move(config->repo_id), std::move(backend), std::move(master)));
}

// Replaces just the wrapped key object. The master key stays the same, so the key check and the
// sealed records still open with it. The repo id goes in again because open unwraps with it.
Result<void> Repo::change_passphrase(std::string_view passphrase, Wrap wrap) const {
  WrappedKey wrapped = wrap(master(), as_bytes(passphrase), as_bytes(repo_id_));
  return backend_->put(layout::kMasterKey, as_bytes(wrapped.to_json()));
}

// ---- Sealed records ----

Result<util::Bytes> Repo::get_meta(std::string_view key) const {
  // The error is passed on with its kind, since register_device and settings treat NotFound
  // differently from other failures.
  auto sealed = backend_->get(key);
  if (!sealed) return fail(sealed.error());
  return keys_.open_meta(key, *sealed);
}

Result<void> Repo::put_meta(std::string_view key, std::string_view json) const {
  // The object key doubles as associated data, so a record copied to another key does not open
  // there.
  return backend_->put(key, keys_.seal_meta(key, as_bytes(json)));
}

Error Repo::parse_failure(std::string_view key, const util::Error& e) {
  return Error::corrupt(fmt::format("{}: {}", key, e));
}

// Reads the old record first to carry its registration time over: a device registered at 1000 and
// seen again at 5000 gets registered_ms 1000 and seen_ms 5000.
Result<void> Repo::register_device(std::string_view device, std::string_view name) const {
  std::string key = layout::device_key(device);
  auto existing = get_sealed<DeviceInfo>(key);
  int64_t registered_ms;
  if (existing) {
    registered_ms = existing->registered_ms;
  } else if (existing.error().is(Error::Kind::NotFound)) {
    registered_ms = now_ms();
  } else {
    // An unreadable record must not pass for a new device, or the write below would replace the
    // first registration time.
    return fail(existing.error());
  }
  return put_sealed(key, DeviceInfo{std::string(name), "linux", registered_ms, now_ms()});
}

namespace {

// What `name_of` reads from the keys listed under `prefix`, skipping keys it
// reads nothing from.
Result<std::vector<std::string>> names_under(
    Backend& backend, std::string_view prefix,
    std::optional<std::string> (*name_of)(std::string_view)) {
  auto keys = backend.list(prefix);
  if (!keys) return fail(keys.error());
  std::vector<std::string> names;
  for (const std::string& key : *keys) {
    if (auto name = name_of(key)) names.push_back(std::move(*name));
  }
  return names;
}

}  // namespace

Result<std::vector<std::string>> Repo::device_ids() const {
  return names_under(*backend_, layout::kDevices, layout::device_of_record);
}

// Lists the ids first and reads the records after, without a restart, so a record deleted in
// between fails the whole call.
Result<std::vector<std::pair<std::string, DeviceInfo>>> Repo::devices() const {
  auto ids = device_ids();
  if (!ids) return fail(ids.error());
  std::vector<std::pair<std::string, DeviceInfo>> out;
  out.reserve(ids->size());
  for (std::string& id : *ids) {
    auto info = get_sealed<DeviceInfo>(layout::device_key(id));
    if (!info) return fail(info.error());
    out.emplace_back(std::move(id), std::move(*info));
  }
  return out;
}

Result<VaultSettings> Repo::settings() const {
  auto settings = get_sealed<VaultSettings>(layout::kSettings);
  // Creation stores no settings, so a missing record is a normal state; a damaged one is still
  // returned as an error and not hidden behind the default.
  if (!settings && settings.error().is(Error::Kind::NotFound)) return VaultSettings{30};
  return settings;
}

Result<void> Repo::set_settings(const VaultSettings& settings) const {
  return put_sealed(layout::kSettings, settings);
}

// Works from the listed key names alone; no marker is read or opened.
Result<std::vector<std::string>> Repo::condemned() const {
  return names_under(*backend_, layout::kCondemned, layout::condemned_pack);
}

}  // namespace fernhold::store
