// Where this program is installed, whether it may replace itself, checking
// and unpacking a downloaded update, and the script that swaps the install
// folder once the program has ended.

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "app/native/update.h"
#include "platform/detached.h"
#include "platform/files.h"
#include "platform/self.h"
#include "util/hex.h"
#include "util/utf8.h"

namespace fernhold::app::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotInstalled =
    "this isn't an installed Fernhold (a development build, or still on its disk image)";
constexpr std::string_view kNoKey = "this Fernhold has no key to check updates with";
// The folder an archive holds at its top level, and the program in it.
constexpr std::string_view kInstallName = "Fernhold";
constexpr std::string_view kProgram = "bin/fernhold";
constexpr size_t kReadPiece = 64 * 1024;

util::Error unpack_error(std::string message) {
  return util::Error(fmt::format("the update can't be unpacked: {}", message));
}

// ---- Signature ----

util::Result<void> check_signature(const fs::path& archive, std::string_view signature_hex,
                                   const PublicKey& key) {
  static const bool sodium_ready = sodium_init() >= 0;
  const util::Error bad("the update's signature doesn't check out");
  if (!sodium_ready) return util::fail(util::Error("libsodium could not be set up"));
  std::string_view hex = signature_hex;
  while (!hex.empty() && (hex.front() == ' ' || hex.front() == '\n' || hex.front() == '\t'))
    hex.remove_prefix(1);
  while (!hex.empty() && (hex.back() == ' ' || hex.back() == '\n' || hex.back() == '\t'))
    hex.remove_suffix(1);
  if (hex.empty()) return util::fail(util::Error("the update isn't signed"));
  std::array<uint8_t, crypto_sign_BYTES> signature{};
  if (!util::from_hex_into(hex, signature)) return util::fail(bad);

  auto fd = platform::open_for_reading(archive);
  if (!fd) return util::fail(std::move(fd.error()).context(archive.string()));
  crypto_sign_state state;
  crypto_sign_init(&state);
  std::vector<unsigned char> buf(kReadPiece);
  for (;;) {
    auto n = platform::read_some(*fd, buf);
    if (!n) return util::fail(std::move(n.error()).context(archive.string()));
    if (*n == 0) break;
    crypto_sign_update(&state, buf.data(), static_cast<unsigned long long>(*n));
  }
  if (crypto_sign_final_verify(&state, signature.data(), key.data()) != 0) return util::fail(bad);
  return {};
}

// ---- Unpacking ----

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct DiskCloser {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<struct archive, ArchiveCloser>;

enum class Kind { Folder, File, Link, HardLink };

struct Member {
  std::string path;  // normalised, relative, "" for the top folder itself
  Kind kind = Kind::File;
  std::string target;  // a link's text, or a hard link's normalised member path
};

// A member path made relative and normal; nullopt when it is absolute or
// climbs out with "..".
std::optional<std::string> member_path(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == name.npos ? name.npos : slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == name.npos) break;
    start = slash + 1;
  }
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

util::Result<Reader> open_archive(const fs::path& archive) {
  Reader a(archive_read_new());
  if (!a) return util::fail(unpack_error("out of memory"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive.c_str(), kReadPiece) != ARCHIVE_OK) {
    return util::fail(unpack_error(archive_error_string(a.get())));
  }
  return a;
}

// Reads one entry's header as a member; an error for kinds we never unpack.
util::Result<Member> read_member(struct archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  if (!name) return util::fail(unpack_error("a member has no readable name"));
  auto path = member_path(name);
  if (!path) return util::fail(unpack_error(fmt::format("member {} leaves the folder", name)));
  Member m{*path, Kind::File, {}};
  if (const char* hard = archive_entry_hardlink(entry)) {
    auto target = member_path(hard);
    if (!target) return util::fail(unpack_error(fmt::format("member {} leaves the folder", name)));
    m.kind = Kind::HardLink;
    m.target = *target;
    return m;
  }
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
      return m;
    case AE_IFDIR:
      m.kind = Kind::Folder;
      return m;
    case AE_IFLNK: {
      const char* target = archive_entry_symlink(entry);
      if (!target) return util::fail(unpack_error(fmt::format("link {} has no target", name)));
      m.kind = Kind::Link;
      m.target = target;
      return m;
    }
    default:
      return util::fail(unpack_error(fmt::format("member {} is no file, folder or link", name)));
  }
}

// The proper prefixes of a relative path: "a", "a/b" for "a/b/c".
std::vector<std::string> prefixes(const std::string& path) {
  std::vector<std::string> out;
  for (size_t slash = path.find('/'); slash != path.npos; slash = path.find('/', slash + 1))
    out.push_back(path.substr(0, slash));
  return out;
}

// Nothing may be written through a link, and no link may lead out of the
// folder: a link's target is followed from the link's own folder, must stay
// inside, and may pass through no other link on the way (only its last
// step may be one, which is checked the same way).
util::Result<void> check_members(const std::vector<Member>& members) {
  std::set<std::string> links;
  for (const auto& m : members)
    if (m.kind == Kind::Link) links.insert(m.path);
  auto behind_link = [&](const std::string& path) {
    auto ps = prefixes(path);
    return std::any_of(ps.begin(), ps.end(), [&](const auto& p) { return links.contains(p); });
  };
  for (const auto& m : members) {
    if (behind_link(m.path)) {
      return util::fail(unpack_error(fmt::format("member {} lies behind a link", m.path)));
    }
    if (m.kind == Kind::HardLink && (behind_link(m.target) || links.contains(m.target))) {
      return util::fail(unpack_error(fmt::format("member {} links to a link", m.path)));
    }
    if (m.kind != Kind::Link) continue;
    const auto leaves = [&] {
      return util::fail(unpack_error(fmt::format("link {} leads out of the folder", m.path)));
    };
    if (m.target.empty() || m.target.starts_with('/')) return leaves();
    std::vector<std::string> at;  // the folder being resolved, from the top
    for (const auto& p : prefixes(m.path))
      at.push_back(p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1));
    std::string_view rest = m.target;
    while (!rest.empty()) {
      size_t slash = rest.find('/');
      std::string_view part = rest.substr(0, slash);
      rest = slash == rest.npos ? std::string_view() : rest.substr(slash + 1);
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (at.empty()) return leaves();
        at.pop_back();
        continue;
      }
      at.emplace_back(part);
      std::string so_far;
      for (const auto& a : at)
        so_far += (so_far.empty() ? "" : "/") + a;
      if (!rest.empty() && links.contains(so_far)) {
        return util::fail(unpack_error(fmt::format("link {} leads through another link", m.path)));
      }
    }
  }
  return {};
}

// Unpacks after every member was listed and checked, so that a refused
// archive writes nothing.
util::Result<void> unpack(const fs::path& archive, const fs::path& into) {
  std::vector<Member> members;
  {
    auto a = open_archive(archive);
    if (!a) return util::fail(std::move(a.error()));
    struct archive_entry* entry = nullptr;
    int rc;
    while ((rc = archive_read_next_header(a->get(), &entry)) == ARCHIVE_OK) {
      auto m = read_member(entry);
      if (!m) return util::fail(std::move(m.error()));
      members.push_back(std::move(*m));
    }
    if (rc != ARCHIVE_EOF) return util::fail(unpack_error(archive_error_string(a->get())));
  }
  if (auto r = check_members(members); !r) return r;

  auto a = open_archive(archive);
  if (!a) return util::fail(std::move(a.error()));
  std::unique_ptr<struct archive, DiskCloser> disk(archive_write_disk_new());
  if (!disk) return util::fail(unpack_error("out of memory"));
  archive_write_disk_set_options(disk.get(),
                                 ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  struct archive_entry* entry = nullptr;
  for (const auto& listed : members) {
    if (archive_read_next_header(a->get(), &entry) != ARCHIVE_OK) {
      return util::fail(unpack_error(archive_error_string(a->get())));
    }
    auto m = read_member(entry);
    if (!m || m->path != listed.path || m->kind != listed.kind || m->target != listed.target) {
      return util::fail(unpack_error("the archive changed while it was unpacked"));
    }
    if (m->path.empty()) continue;  // the top folder itself: `into`
    archive_entry_set_pathname(entry, (into / m->path).c_str());
    if (m->kind == Kind::HardLink) archive_entry_set_hardlink(entry, (into / m->target).c_str());
    // Never set-id bits, never writable by others.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    if (archive_read_extract2(a->get(), entry, disk.get()) != ARCHIVE_OK) {
      const char* why = archive_error_string(disk.get());
      if (!why) why = archive_error_string(a->get());
      return util::fail(unpack_error(why ? why : "unknown failure"));
    }
  }
  if (archive_write_close(disk.get()) != ARCHIVE_OK) {
    return util::fail(unpack_error(archive_error_string(disk.get())));
  }
  return {};
}

}  // namespace

// ---- Install folder ----

std::optional<fs::path> installed_folder(const fs::path& executable) {
  if (!executable.is_absolute()) return std::nullopt;
  fs::path exe = executable.lexically_normal();
  if (exe.filename() != "fernhold" || exe.parent_path().filename() != "bin") return std::nullopt;
  // An AppImage runs from a temporary read-only mount: nothing there lasts.
  for (const auto& part : exe)
    if (util::lossy_utf8(part.string()).starts_with(".mount_")) return std::nullopt;
  return exe.parent_path().parent_path();
}

bool system_install(const fs::path& folder) {
  std::string f = folder.lexically_normal().string();
  return f == "/" || f == "/usr" || f.starts_with("/usr/");
}

util::Result<fs::path> own_install(const util::Result<fs::path>& executable) {
  if (!executable) return util::fail(executable.error());
  if (auto folder = installed_folder(*executable)) return *folder;
  return util::fail(util::Error(std::string(kNotInstalled)));
}

std::optional<std::string> why_not(const util::Result<fs::path>& executable,
                                   const std::optional<PublicKey>& key) {
  auto install = own_install(executable);
  if (!install) return install.error().to_string();
  if (system_install(*install)) {
    return fmt::format(
        "this Fernhold is installed for the whole system in {} (the system's package manager "
        "updates it)",
        install->string());
  }
  if (!key) return std::string(kNoKey);
  fs::path parent = install->has_relative_path() ? install->parent_path() : fs::path("/");
  // The swap renames the install folder, so its parent must be writable.
  fs::path probe = parent / fmt::format(".fernhold-update-{}", platform::process_id());
  auto fd =
      platform::open_for_writing(probe, {.existing = platform::OpenForWriting::Existing::append,
                                         .mode = 0600,
                                         .links = platform::Links::no_follow});
  if (!fd) {
    return fmt::format("Fernhold can't replace itself in {} (an administrator can update it)",
                       parent.string());
  }
  // Only a probe: a leftover costs nothing.
  (void)platform::remove_file(probe);
  return std::nullopt;
}

// ---- Verification ----

fs::path staged(const fs::path& archive, std::string_view version) {
  return archive.parent_path() / fmt::format("Fernhold {}", version) / kInstallName;
}

util::Result<fs::path> verify(const fs::path& archive, std::string_view version,
                              std::string_view signature, const PublicKey& key) {
  // Nothing of an archive is looked into before its signature holds.
  if (auto r = check_signature(archive, signature, key); !r)
    return util::fail(std::move(r.error()));
  const fs::path bundle = staged(archive, version).lexically_normal();
  const fs::path folder = bundle.parent_path();
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
  if (ec) return util::fail(util::Error::from_code(ec));
  if (auto r = unpack(archive, folder); !r) {
    fs::remove_all(folder, ec);
    return util::fail(std::move(r.error()));
  }
  auto program = fs::symlink_status(bundle / kProgram, ec);
  if (ec || !fs::is_regular_file(program) ||
      (program.permissions() & fs::perms::owner_exec) == fs::perms::none) {
    return util::fail(
        util::Error(fmt::format("the update holds no {}/{}", kInstallName, kProgram)));
  }
  return bundle;
}

// ---- Relaunch ----

std::optional<fs::path> foreign_entry(const fs::path& install, const fs::path& bundle) {
  std::error_code ec;
  fs::recursive_directory_iterator it(install, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code here_ec, there_ec;
    const fs::file_status here = it->symlink_status(here_ec);
    const fs::file_status there =
        fs::symlink_status(bundle / it->path().lexically_relative(install), there_ec);
    if (here_ec || !fs::exists(there) || fs::is_directory(here) != fs::is_directory(there)) {
      return it->path();
    }
  }
  // What can't be listed isn't known to be an install's.
  if (ec) return install;
  return std::nullopt;
}

std::string_view relaunch_script() {
  // `mv -T` never moves into an existing folder, and a failed move of the
  // new folder (a copy across file systems can stop half way) is cleared
  // before the old one goes back.
  return "pid=$1 new=$2 app=$3 shown=$4\n"
         "i=0; while kill -0 \"$pid\" 2>/dev/null && [ $i -lt 120 ]; do sleep 0.5; "
         "i=$((i+1)); done\n"
         "old=\"$app.replaced\"; rm -rf \"$old\"\n"
         "if mv -T \"$app\" \"$old\"; then\n"
         "  if mv -T \"$new\" \"$app\"; then rm -rf \"$old\"; "
         "else rm -rf \"$app\"; mv -T \"$old\" \"$app\"; fi\n"
         "fi\n"
         "if [ \"$shown\" = 1 ]; then exec \"$app/bin/fernhold\"; "
         "else exec \"$app/bin/fernhold\" --hidden; fi";
}

util::Result<void> start_relaunch(int pid, const fs::path& staged_folder,
                                  const fs::path& install_folder, bool shown) {
  auto started = platform::start_detached(
      {"/bin/sh", "-c", std::string(relaunch_script()), "fernhold-update", std::to_string(pid),
       staged_folder.string(), install_folder.string(), shown ? "1" : "0"});
  return util::with_context(std::move(started), "starting the update");
}

util::Result<void> run_after_exit(const Ready& ready, bool shown, const PublicKey& key,
                                  const util::Result<fs::path>& executable, int pid) {
  auto version = downloaded_version(ready.archive);
  if (!version) return util::fail(util::Error("not a Fernhold update"));
  fs::path bundle = staged(ready.archive, *version);
  std::error_code ec;
  // An archive verified after its download is unpacked again only when its
  // unpacked copy has gone meanwhile.
  if (!fs::is_directory(fs::symlink_status(bundle, ec))) {
    auto again = verify(ready.archive, *version, ready.signature, key);
    if (!again) return util::fail(std::move(again.error()));
  }
  auto install = own_install(executable);
  if (!install) return util::fail(std::move(install.error()));
  if (auto foreign = foreign_entry(*install, bundle)) {
    return util::fail(
        util::Error(fmt::format("Fernhold can't replace itself in {}: {} isn't part of Fernhold",
                                install->string(), foreign->string())));
  }
  return start_relaunch(pid, bundle, *install, shown);
}

}  // namespace fernhold::app::update
