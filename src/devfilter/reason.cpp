/*
 * Explains why an entry is left out and recognises clutter files, generated directories and
 * suspicious files. junk_file and suspect judge by name, the latter also by size, while signature
 * judges a directory by the names it holds and opens a file only to verify a cache tag. signature
 * returns a Reason, whose kind and payload to_string turns into a sentence.
 */
#include "devfilter/reason.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "util/ascii.h"

namespace fernhold::devfilter {

// The payload's meaning depends on the kind: a file label, a name pattern, a preset name or an
// ignore rule. Fixed sentences do not use it.
std::string Reason::to_string() const {
  switch (kind_) {
    case Kind::GitDir:
      return "git's own database; history lives on the git remote";
    case Kind::Signature:
      return fmt::format("contains {}, which marks the directory as generated", payload_);
    case Kind::Everywhere:
      return fmt::format("{} is generated wherever it appears", payload_);
    case Kind::ProjectOutput:
      return fmt::format("output of the {} project next to it", payload_);
    case Kind::Junk:
      return "OS or editor clutter";
    case Kind::Gitignore:
      return fmt::format("matches `{}` in .gitignore", payload_);
    case Kind::OwnIgnore:
      return fmt::format("matches `{}` in .fernholdignore", payload_);
    case Kind::Symlink:
      return "links are not followed";
  }
  // Reached only if kind_ holds a value outside the cases. Leaving out a default lets compilers
  // that check enum switches point out a new kind.
  return {};
}

const std::array<std::string_view, 23> CLUTTER_NAMES = std::to_array<std::string_view>({
    "Thumbs.db",
    "ehthumbs.db",
    "ehthumbs_vista.db",
    "desktop.ini",
    ".DS_Store",
    ".directory",
    ".dropbox",
    ".dropbox.attr",
    ".eslintcache",
    ".stylelintcache",
    ".yarn-integrity",
    ".node_repl_history",
    ".coverage",
    ".phpunit.result.cache",
    ".php-cs-fixer.cache",
    ".php_cs.cache",
    ".ninja_log",
    ".ninja_deps",
    ".terraform.tfstate.lock.info",
    ".hugo_build.lock",
    "erl_crash.dump",
    ".flutter-plugins",
    ".flutter-plugins-dependencies",
});

// A name equal to a suffix matches too, so a file called just .tmp is clutter.
const std::array<std::string_view, 18> CLUTTER_SUFFIXES = std::to_array<std::string_view>({
    ".swp",
    ".swo",
    ".un~",
    ".vsidx",
    ".tmp",
    ".temp",
    ".crdownload",
    ".part",
    "___jb_tmp___",
    "___jb_old___",
    ".tsbuildinfo",
    ".pyc",
    ".pyo",
    "$py.class",
    ".xcuserstate",
    ".VC.db",
    ".VC.opendb",
    ".stackdump",
});

// The final dot in ".coverage." matters: .coverage.host1 matches while the configuration file
// .coveragerc does not.
const std::array<std::string_view, 17> CLUTTER_PREFIXES = std::to_array<std::string_view>({
    "~$",
    ".~lock.",
    ".#",
    "npm-debug.log",
    "yarn-debug.log",
    "yarn-error.log",
    "pnpm-debug.log",
    ".pnpm-debug.log",
    "lerna-debug.log",
    ".coverage.",
    "hs_err_pid",
    "replay_pid",
    "mono_crash.",
    ".metro-health-check",
    "._",
    ".fuse_hidden",
    ".nfs",
});

// Entries must be lower-case and without a dot, because suspect compares them exactly with a
// lowered extension.
const std::array<std::string_view, 16> SUSPECT_EXTENSIONS = std::to_array<std::string_view>({
    "a",
    "o",
    "so",
    "exe",
    "dll",
    "obj",
    "lib",
    "pdb",
    "ilk",
    "dmp",
    "etl",
    "dylib",
    "hprof",
    "mdmp",
    "etlx",
    "nettrace",
});

bool junk_file(std::string_view name) {
  for (std::string_view n : CLUTTER_NAMES)
    if (util::ascii::iequals(name, n)) return true;
  for (std::string_view s : CLUTTER_SUFFIXES)
    if (util::ascii::iends_with(name, s)) return true;
  // The shortest prefixes have two characters, so a shorter name cannot match one.
  if (name.size() < 2) return false;
  for (std::string_view p : CLUTTER_PREFIXES)
    if (name.starts_with(p)) return true;
  return false;
}

namespace {

constexpr std::string_view kCacheDirTag = "CACHEDIR.TAG";
constexpr std::string_view kCacheDirSignature = "Signature: 8a477f597d28d172789f06886806bc55";

// Names the signature tests look for, one bit each.
enum : unsigned {
  kTag = 1u << 0,
  kCMakeCache = 1u << 1,
  kCMakeLists = 1u << 2,
  kPyvenv = 1u << 3,
  kPyproject = 1u << 4,
  kSetupPy = 1u << 5,
  kCondaMeta = 1u << 6,
  kEnvironmentYml = 1u << 7,
  kPixiToml = 1u << 8,
  kMesonPrivate = 1u << 9,
  kMesonBuild = 1u << 10,
  kBuildNinja = 1u << 11,
  kNinjaLog = 1u << 12,
  kConfigStatus = 1u << 13,
  kConfigureAc = 1u << 14,
  kConfigureIn = 1u << 15,
};

constexpr std::pair<std::string_view, unsigned> kSignatureNames[] = {
    {kCacheDirTag, kTag},
    {"CMakeCache.txt", kCMakeCache},
    {"CMakeLists.txt", kCMakeLists},
    {"pyvenv.cfg", kPyvenv},
    {"pyproject.toml", kPyproject},
    {"setup.py", kSetupPy},
    {"conda-meta", kCondaMeta},
    {"environment.yml", kEnvironmentYml},
    {"pixi.toml", kPixiToml},
    {"meson-private", kMesonPrivate},
    {"meson.build", kMesonBuild},
    {"build.ninja", kBuildNinja},
    {".ninja_log", kNinjaLog},
    {"config.status", kConfigStatus},
    {"configure.ac", kConfigureAc},
    {"configure.in", kConfigureIn},
};

// Tests 2 to 7: the names that must be present, those that must be absent,
// and the label.
struct Test {
  // All of these bits must be held; build.ninja counts only together with .ninja_log.
  unsigned present;
  // One of these bits is enough to reject the test. They indicate sources or a project root, as
  // when CMake was run inside its own source tree.
  unsigned absent;
  std::string_view label;
};
// Order picks the label: a CMake build directory that also holds Ninja's files is reported by
// CMakeCache.txt.
constexpr Test kTests[] = {
    {kCMakeCache, kCMakeLists, "CMakeCache.txt"},
    {kPyvenv, kPyproject | kSetupPy, "pyvenv.cfg"},
    {kCondaMeta, kEnvironmentYml | kPixiToml, "conda-meta"},
    {kMesonPrivate, kMesonBuild, "meson-private"},
    {kBuildNinja | kNinjaLog, kCMakeLists | kMesonBuild, "build.ninja"},
    {kConfigStatus, kConfigureAc | kConfigureIn, "config.status"},
};

// Whether the tag file starts with the cache-directory signature. The file is
// opened without following links and without blocking, and read only when it
// is a regular file, so a pipe or device under that name cannot stall a walk.
bool tag_is_valid(const std::filesystem::path& dir) {
  // Limiting the read to the signature's length turns equality into a prefix test, so text after
  // it is irrelevant and a shorter file fails.
  auto head = platform::read_regular(dir / kCacheDirTag, {.links = platform::Links::no_follow,
                                                          .limit = kCacheDirSignature.size()});
  return head && *head == kCacheDirSignature;
}

}  // namespace

std::optional<Reason> signature(const std::filesystem::path& dir, std::span<const Entry> entries) {
  unsigned held = 0;
  for (const Entry& e : entries) {
    for (auto [n, bit] : kSignatureNames)
      if (util::ascii::iequals(e.display_name, n)) held |= bit;
  }
  if (held == 0) return std::nullopt;
  // The bit is tested first so that the file is opened only when listed. An invalid tag does not
  // end the search; the name tests still run.
  if ((held & kTag) && tag_is_valid(dir)) return Reason::signature(kCacheDirTag);
  // With CMakeCache.txt and CMakeLists.txt both present, held is 2 | 4 = 6: the present bit 2
  // matches, but the absent bit 4 rejects the test.
  for (const Test& t : kTests)
    if ((held & t.present) == t.present && !(held & t.absent)) return Reason::signature(t.label);
  return std::nullopt;
}

std::optional<std::string_view> suspect(std::string_view name, uint64_t size) {
  // Size wins over extension, so an .exe of exactly 104857600 bytes is reported as large, not
  // binary.
  if (size >= 100ull * 1024 * 1024) return "large";
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // Only the text after the last dot counts: libx.so.6 gives 6 and is not suspect.
  std::string ext = util::ascii::lowered(name.substr(dot + 1));
  for (std::string_view e : SUSPECT_EXTENSIONS)
    if (ext == e) return "binary";
  return std::nullopt;
}

}  // namespace fernhold::devfilter
