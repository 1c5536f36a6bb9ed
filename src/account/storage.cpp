/*
 * Turns typed vault locations into their stored form and opens the vaults found there.
 * Storage::make settles the location, backend opens the store for it, and unlock takes one of
 * three routes by the kind of unlock given, each handing a fresh back end to the repo it opens.
 */
#include "account/storage.h"

#include <filesystem>
#include <system_error>

#include "account/recovery.h"
#include "util/utf8.h"

namespace fernhold::account {

namespace {

constexpr std::string_view kS3 = "s3://";
constexpr std::string_view kFile = "file://";

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

}  // namespace

// Exactly two leading slashes stay two: POSIX leaves their meaning open.
Result<std::string> make_absolute(std::string_view path) {
  if (path.empty()) return fail(Error::invalid_input("cannot make an empty path absolute"));
  std::string out;
  if (path.front() == '/') {
    // "//a" keeps both slashes, while "///a" starts from a single one.
    out = path.starts_with("//") && !path.starts_with("///") ? "//" : "/";
  } else {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return fail(Error::from_code(ec));
    out = cwd.native();
  }
  // With "./a//b/" in "/srv", the text grows to "/srv/a" and then "/srv/a/b"; the empty and "."
  // parts add nothing, and the final slash is put back after the loop.
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (out.back() != '/') out += '/';
    out += part;
  }
  if (path.back() == '/' && out.back() != '/') out += '/';
  return out;
}

Result<Storage> Storage::make(std::string_view location, std::optional<S3Credentials> s3) {
  if (location.starts_with(kS3)) return Storage{std::string(location), std::move(s3)};
  if (location.starts_with(kFile)) location.remove_prefix(kFile.size());
  auto path = make_absolute(location);
  if (!path) return fail(std::move(path.error()));
  return Storage{util::lossy_utf8(*path), std::move(s3)};
}

Result<std::unique_ptr<store::Backend>> Storage::backend() const {
  auto b = store::backend::open(location, s3);
  if (!b) return fail(from_store(b.error()));
  return std::move(*b);
}

Result<store::RepoPtr> Storage::unlock(const Unlock& how) const {
  if (const auto* p = std::get_if<Unlock::Passphrase>(&how.how)) {
    auto b = backend();
    if (!b) return fail(std::move(b.error()));
    auto repo = store::Repo::open(std::move(*b), p->text);
    if (!repo) return fail(from_store(repo.error()));
    return std::move(*repo);
  }
  if (const auto* r = std::get_if<Unlock::RecoveryKey>(&how.how)) {
    auto key = recovery::decode(r->text);
    if (!key) return fail(std::move(key.error()));
    store::MasterKey master(*key);
    // Wiped before the back end is opened, so the early returns below leave no decoded key here.
    sodium_memzero(key->data(), key->size());
    auto b = backend();
    if (!b) return fail(std::move(b.error()));
    auto repo = store::Repo::open_with_key(std::move(*b), std::move(master));
    if (!repo) {
      // No passphrase is involved on this route, so this kind means the vault's key check refused
      // the key.
      if (repo.error().is(store::Error::Kind::WrongPassphrase)) {
        return fail(Error("that recovery key is for another vault"));
      }
      return fail(from_store(repo.error()));
    }
    return std::move(*repo);
  }
  // std::get throws for any other alternative, so a new kind of unlock needs its own branch above.
  const auto& k = std::get<Unlock::Key>(how.how);
  auto b = backend();
  if (!b) return fail(std::move(b.error()));
  auto repo = store::Repo::open_with_key(std::move(*b), store::MasterKey(*k.key));
  if (!repo) return fail(from_store(repo.error()));
  return std::move(*repo);
}

std::string vault_name(std::string_view location) {
  if (location.starts_with(kS3)) {
    location.remove_prefix(kS3.size());
    location = location.substr(0, location.find('?'));
  }
  while (!location.empty() && is_separator(location.back()))
    location.remove_suffix(1);
  size_t last = location.find_last_of("/\\");
  if (last != std::string_view::npos) location.remove_prefix(last + 1);
  return std::string(location);
}

}  // namespace fernhold::account
