/*
 * Works out where a second vault under the same master key as a folder's current vault would lie,
 * finds the ones already there, and connects another folder to one. A location is either an S3
 * address with optional "?" options or a folder path, and the helpers that edit it branch on that.
 * A lookup yields a storage, the key and whether a vault description was found. Joining relies on
 * that recorded answer and creates the vault first when there was none.
 */
#include "account/beside.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "account/connect.h"
#include "account/secrets.h"
#include "util/utf8.h"

namespace fernhold::account {

namespace {

// The top-level names of a vault's objects (keys/, devices/, journal/, ...).
constexpr std::array<std::string_view, 7> kVaultNames = {"devices", "gc",    "index",   "journal",
                                                         "keys",    "packs", "settings"};

constexpr std::string_view kS3 = "s3://";
constexpr std::string_view kConfig = "config.json";

// An S3 location cut into its path (trailing "/" removed) and its options.
struct S3Parts {
  // Both views point into the string given to the constructor, which must outlive this object.
  std::string_view path;
  std::optional<std::string_view> options;

  explicit S3Parts(std::string_view location) {
    // Callers check is_s3 first: a location shorter than the prefix would make substr throw.
    std::string_view rest = location.substr(kS3.size());
    size_t q = rest.find('?');
    path = rest.substr(0, q);
    // An empty option text after "?" is kept apart from no "?" at all, so with_path can write back
    // the same form.
    if (q != std::string_view::npos) options = rest.substr(q + 1);
    while (path.ends_with('/'))
      path.remove_suffix(1);
  }

  std::string with_path(std::string_view new_path) const {
    if (options) return fmt::format("s3://{}?{}", new_path, *options);
    return fmt::format("s3://{}", new_path);
  }
};

bool is_s3(std::string_view location) {
  return location.starts_with(kS3);
}

std::string_view without_trailing(std::string_view s, std::string_view separators) {
  while (!s.empty() && separators.find(s.back()) != std::string_view::npos)
    s.remove_suffix(1);
  return s;
}

// Lower-case ASCII letters and digits; runs of anything else become one
// "-", none at either end.
std::string slug(std::string_view name) {
  name = util::trim_white_space(name);
  std::string out;
  bool dash = false;
  for (size_t i = 0; i < name.size();) {
    auto [cp, len] = util::front_char(name.substr(i));
    i += len;
    char c = 0;
    if (cp >= 'A' && cp <= 'Z') c = static_cast<char>(cp - 'A' + 'a');
    if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) c = static_cast<char>(cp);
    if (c == 0) {
      dash = true;
      continue;
    }
    // The dash is written only once another kept character follows, so "Work & Home!" gives
    // "work-home" with nothing at the end.
    if (dash && !out.empty()) out += '-';
    dash = false;
    out += c;
  }
  return out.empty() ? "folder" : out;
}

// The location whose child folders are the candidates.
std::string parent_of(std::string_view own) {
  if (is_s3(own)) {
    S3Parts parts(own);
    size_t slash = parts.path.rfind('/');
    return parts.with_path(slash == std::string_view::npos ? parts.path
                                                           : parts.path.substr(0, slash));
  }
  std::string_view path = without_trailing(own, "/");
  if (path.empty()) return std::string(own);  // the root has no parent
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(own);
  std::string_view parent = without_trailing(path.substr(0, slash + 1), "/");
  // For "/work" the cut leaves only "/", which trimming empties, so the root is put back.
  return parent.empty() ? "/" : std::string(parent);
}

std::string child_of(std::string_view parent, std::string_view name) {
  if (is_s3(parent)) {
    S3Parts parts(parent);
    return parts.with_path(fmt::format("{}/{}", parts.path, name));
  }
  // Under the root this gives "/work" rather than "//work", which would not compare equal to the
  // vault's own location.
  if (parent.ends_with('/')) return fmt::format("{}{}", parent, name);
  return fmt::format("{}/{}", parent, name);
}

// A location with the trailing "/" of its path removed: "/v/work/" and
// "/v/work" name one vault, and so do "s3://b/work/" and "s3://b/work".
std::string same_form(std::string_view location) {
  if (is_s3(location)) {
    S3Parts parts(location);
    return parts.with_path(parts.path);
  }
  std::string_view path = without_trailing(location, "/");
  return path.empty() ? std::string(location) : std::string(path);
}

}  // namespace

std::string beside(std::string_view location, std::string_view name) {
  if (is_s3(location)) {
    S3Parts parts(location);
    char join = parts.path.find('/') != std::string_view::npos ? '-' : '/';
    std::string sibling = slug(name);
    // A vault at the top of a bucket keeps its own objects under these
    // names; a sibling there would lie among them and spoil its listings.
    if (join == '/' && std::ranges::find(kVaultNames, sibling) != kVaultNames.end()) {
      sibling += "-vault";
    }
    return parts.with_path(fmt::format("{}{}{}", parts.path, join, sibling));
  }
  return fmt::format("{} ({})", without_trailing(location, "/\\"), util::trim_white_space(name));
}

// Only looks for the description; whether the key fits a vault found there shows when join
// connects.
Result<Beside> vault_at(const std::filesystem::path& folder, std::string_view location,
                        const Host& host) {
  auto secrets = Secrets::load(secrets_path(folder, host), host);
  if (!secrets) return fail(std::move(secrets.error()));
  Storage storage{std::string(location), secrets->s3()};
  auto backend = storage.backend();
  if (!backend) return fail(std::move(backend.error()));
  auto exists = (*backend)->exists(kConfig);
  // A failed check is returned as an error and not taken as "no vault", since join creates one on
  // that answer.
  if (!exists) return fail(from_store(exists.error()));
  backend->reset();
  auto key = secrets->key();
  if (!key) return fail(std::move(key.error()));
  return Beside{std::move(storage), std::move(*key), *exists};
}

Result<Beside> vault_beside(const std::filesystem::path& folder, std::string_view name,
                            const Host& host) {
  auto c = require_connected(folder, host);
  if (!c) return fail(std::move(c.error()));
  std::string_view trimmed = util::trim_white_space(name);
  // In a folder path a "/" would move the vault into another folder; for S3, slug turns it into a
  // dash.
  if (!is_s3(c->location) && trimmed.find('/') != std::string_view::npos) {
    return fail(Error::invalid_input(fmt::format("a vault name can't contain \"/\": {}", trimmed)));
  }
  return vault_at(folder, beside(c->location, name), host);
}

// Lists the parent's child folders and keeps those that hold a description and open with this
// folder's key. A candidate that can't be reached or opened is skipped, while a failure to list
// the parent or read the key ends the search.
Result<std::vector<std::string>> vaults_beside(const std::filesystem::path& folder,
                                               const Host& host) {
  auto c = require_connected(folder, host);
  if (!c) return fail(std::move(c.error()));
  auto secrets = Secrets::load(secrets_path(folder, host), host);
  if (!secrets) return fail(std::move(secrets.error()));

  std::string parent = parent_of(c->location);
  auto backend = store::backend::open(parent, secrets->s3());
  if (!backend) return fail(from_store(backend.error()));
  auto children = (*backend)->folders();
  if (!children) return fail(from_store(children.error()));
  backend->reset();

  std::string own = same_form(c->location);
  std::vector<std::string> found;
  for (const std::string& name : *children) {
    std::string child = child_of(parent, name);
    // Leaves out the folder's own vault, even if its stored location ends in "/".
    if (child == c->location || same_form(child) == own) continue;
    auto b = store::backend::open(child, secrets->s3());
    if (!b) continue;
    auto exists = (*b)->exists(kConfig);
    if (!exists || !*exists) continue;
    // Read anew for each candidate, because opening moves the key away.
    auto key = secrets->key();
    if (!key) return fail(std::move(key.error()));
    if (store::Repo::open_with_key(std::move(*b), std::move(*key))) found.push_back(child);
  }
  return found;
}

Result<std::string> Beside::join(const std::filesystem::path& from,
                                 const std::filesystem::path& target,
                                 const std::optional<std::string>& passphrase,
                                 const std::optional<std::string>& device_name,
                                 const Host& host) const {
  if (!exists) {
    if (!passphrase || passphrase->empty()) return fail(Error("enter the vault passphrase"));
    auto c = require_connected(from, host);
    if (!c) return fail(std::move(c.error()));
    auto secrets = Secrets::load(secrets_path(from, host), host);
    if (!secrets) return fail(std::move(secrets.error()));
    Storage source{c->location, secrets->s3()};
    // The passphrase is tried on the source vault before it goes into the new one, so a mistyped
    // one is refused before anything is created.
    if (auto opened = source.unlock(Unlock::passphrase(*passphrase)); !opened) {
      if (is_wrong_passphrase(opened.error())) {
        return fail(Error(fmt::format("that isn't the passphrase of {}'s vault", from.string())));
      }
      return fail(std::move(opened.error()));
    }
    auto backend = storage.backend();
    if (!backend) return fail(std::move(backend.error()));
    auto made =
        store::Repo::init_with_key(std::move(*backend), store::MasterKey(key.bytes()), *passphrase);
    if (!made) return fail(from_store(made.error()));
  }
  auto id = connect_with(target, storage, Unlock::key(key.bytes()), device_name, host);
  // The unlock here uses the key, so this error means that the vault has a different key, and the
  // message is reworded to say so.
  if (!id && is_wrong_passphrase(id.error())) {
    return fail(Error(fmt::format(
        "{} holds a vault made with another key: add it with its own passphrase instead",
        storage.location)));
  }
  return id;
}

}  // namespace fernhold::account
