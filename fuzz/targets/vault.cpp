// A whole vault in a folder: objects from the input (see vault_image.h) over
// a valid description and key check, opened with the test key, listed, and
// restored into a folder of its own. Nothing may be written outside that
// folder, and nothing may crash or allocate without bound.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/catalog.h"
#include "store/layout.h"
#include "store/local.h"
#include "store/pack.h"
#include "store/repo.h"
#include "store/restore.h"
#include "support.h"
#include "util/clock.h"
#include "vault_image.h"

namespace {

using namespace fernhold;
namespace fs = std::filesystem;
using fuzz::vault_image::Mode;

// Object keys become paths below the vault folder: only plain relative ones
// are written, so that the input cannot reach outside it.
bool plain_key(std::string_view key) {
  if (key.empty() || key.front() == '/' || key.find('\0') != std::string_view::npos) return false;
  for (size_t at = 0; at <= key.size();) {
    size_t end = key.find('/', at);
    if (end == std::string_view::npos) end = key.size();
    std::string_view part = key.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

std::string stored_form(const fuzz::vault_image::Object& o) {
  const store::Keys& keys = fuzz::test_keys();
  switch (o.mode) {
    case Mode::Raw:
      return o.payload;
    case Mode::Record:
      return std::string(util::as_text(keys.seal_meta(o.key, util::as_bytes(o.payload))));
    case Mode::Stream:
      return std::string(util::as_text(
          store::seal(keys.meta_key(), util::as_bytes(o.key), util::as_bytes(o.payload))));
    case Mode::Pack:
      return std::string(util::as_text(fuzz::vault_image::build_pack(o.key, o.payload).bytes));
  }
  return {};
}

// Whether the normal path `p` is `dir` or lies below it.
bool within(const fs::path& p, const fs::path& dir) {
  const fs::path rel = p.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

// Everything below `dir`, as relative path -> content (folders as "/").
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(dir);
    if (it->is_symlink()) {
      out[rel.string()] = "link";
    } else if (it->is_directory()) {
      out[rel.string()] = "/";
    } else {
      out[rel.string()] = "file";
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path root = fuzz::scratch();
  const fs::path vault = root / "vault";
  const fs::path dest = root / "restored";
  const fs::path beside = root / "beside";
  fuzz::write_file(beside / "keep", "unchanged");
  fs::create_directories(dest);

  const store::Keys& keys = fuzz::test_keys();
  const std::string repo_id(fuzz::vault_image::kRepoId);
  store::Config config{1, repo_id, 1024, 4096, 16384, 1};
  fuzz::write_file(vault / store::layout::kConfig, config.to_json());
  util::Bytes check =
      keys.seal_meta(store::layout::key_check_aad(repo_id), util::as_bytes("fhkeyok1"));
  fuzz::write_file(vault / store::layout::kKeyCheck, util::as_text(check));

  fuzz::Input in(data, size);
  for (const auto& object : fuzz::vault_image::read(in)) {
    if (plain_key(object.key)) fuzz::write_file(vault / object.key, stored_form(object));
  }
  const auto outside_before = tree_of(beside);

  auto repo = store::Repo::open_with_key(std::make_unique<store::Local>(vault),
                                         store::MasterKey(fuzz::test_master()));
  if (repo) {
    const store::Repo& r = **repo;
    (void)r.devices();
    (void)r.settings();
    (void)r.condemned();
    if (auto ids = r.device_ids()) {
      for (const std::string& id : *ids) {
        (void)r.changes_after(id, 0);
        (void)r.index_after(id, 0);
      }
    }
    if (auto catalog = r.catalog()) {
      std::vector<store::FileVersion> versions;
      for (const auto& [path, version] : catalog->current())
        versions.push_back(*version);
      for (const store::Trashed& t : catalog->trash(0))
        versions.push_back(*t.version);
      // Where a version would land if its path were joined naively: such a
      // place outside the restore target must still be absent afterwards.
      std::vector<fs::path> escapes;
      for (const store::FileVersion& v : versions) {
        fs::path naive = (dest / v.path).lexically_normal();
        std::error_code missing;
        if (!within(naive, dest) && !fs::exists(fs::symlink_status(naive, missing)))
          escapes.push_back(std::move(naive));
      }
      util::StopSignal stop;
      (void)store::restore::restore_until(r, *catalog, std::move(versions), dest,
                                          /*overwrite=*/false, {}, stop);
      for (const fs::path& p : escapes) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(p, ec))) __builtin_trap();
      }
    }
  }

  // Nothing but the vault and the restore target may have changed.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    if (name != "vault" && name != "restored" && name != "beside") __builtin_trap();
  }
  if (tree_of(beside) != outside_before) __builtin_trap();
  for (const auto& [path, kind] : tree_of(dest)) {
    if (kind == "link") __builtin_trap();
  }
  return 0;
}
