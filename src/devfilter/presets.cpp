/*
 * Decides which subdirectories of a directory are generated output, using a table of project
 * kinds. For one directory, Markers::detect and conditions_present run over its entries, and
 * generated_dir then combines both results with a subdirectory's name to give a Reason or nothing.
 * The first two and shapes_rules read a shared index of lower-cased names, built from PRESETS on
 * first use and constant afterwards, while generated_dir walks the tables directly. Row numbers
 * tie the parts together: bit i of a Markers mask means row i of PRESETS, so the table, the index
 * and the masks must agree on order.
 */
#include "devfilter/presets.h"

#include <algorithm>
#include <mutex>

#include "util/ascii.h"
#include "util/json.h"

namespace fernhold::devfilter {

namespace rows {
// Array mN holds the markers and gN the generated entries of row N in PRESETS. A Preset keeps only
// spans over them, so they need static storage, which constexpr arrays at namespace scope have.
// Keep the two numbers equal when adding a row: a mismatched pair still compiles and joins one
// project's markers to another's outputs.
constexpr std::string_view m0[] = {"package.json"};
// Only dist and build are conditional here. GitHub JavaScript actions commit their bundled dist,
// and electron-builder reads input resources from build, so the listed files beside them suspend
// this row's entry. The build entry is one string split over two literals; the bar that ends the
// first is what separates electron-builder.json5 from electron-builder.toml.
constexpr std::string_view g0[] = {
    ".next",
    ".nuxt",
    ".nitro",
    ".output",
    ".svelte-kit",
    ".astro",
    ".react-router",
    ".angular",
    ".turbo",
    ".parcel-cache",
    ".vite",
    ".swc",
    ".expo",
    ".vercel",
    ".netlify",
    ".docusaurus",
    ".cache",
    ".fusebox",
    ".grunt",
    ".nyc_output",
    ".vscode-test",
    "coverage",
    "lib-cov",
    "web_modules",
    "web-build",
    "storybook-static",
    "dist-electron",
    "out",
    "dist!action.yml|action.yaml",
    "build!electron-builder.yml|electron-builder.yaml|electron-builder.json|electron-builder.json5|"
    "electron-builder.toml|electron-builder.config.js|electron-builder.config.ts"};
// An own-name marker ties the row to the parent directory: unplugged is generated directly below
// .yarn, and this row says nothing about an unplugged anywhere else.
constexpr std::string_view m1[] = {"@.yarn"};
constexpr std::string_view g1[] = {"unplugged"};
constexpr std::string_view m2[] = {"@.nx"};
constexpr std::string_view g2[] = {"cache", "workspace-data"};
constexpr std::string_view m3[] = {"angular.json"};
constexpr std::string_view g3[] = {"out-tsc", "tmp"};
constexpr std::string_view m4[] = {"ember-cli-build.js"};
constexpr std::string_view g4[] = {"declarations", "tmp", "dist"};
constexpr std::string_view m5[] = {"gatsby-config.js", "gatsby-config.ts", "gatsby-config.mjs"};
constexpr std::string_view g5[] = {"public", ".cache"};
constexpr std::string_view m6[] = {"eleventy.config.js", "eleventy.config.mjs",
                                   "eleventy.config.cjs", ".eleventy.js"};
constexpr std::string_view g6[] = {"_site"};
constexpr std::string_view m7[] = {"svelte.config.js", "svelte.config.ts"};
constexpr std::string_view g7[] = {"package"};
constexpr std::string_view m8[] = {"playwright.config.ts", "playwright.config.js",
                                   "playwright.config.mjs"};
constexpr std::string_view g8[] = {"test-results", "playwright-report", "blob-report"};
constexpr std::string_view m9[] = {"wrangler.toml", "wrangler.json", "wrangler.jsonc"};
constexpr std::string_view g9[] = {".wrangler"};
constexpr std::string_view m10[] = {"serverless.yml", "serverless.ts"};
constexpr std::string_view g10[] = {".serverless", ".esbuild", ".webpack"};
constexpr std::string_view m11[] = {"sst.config.ts"};
constexpr std::string_view g11[] = {".sst", ".open-next"};
constexpr std::string_view m12[] = {"cdk.json"};
constexpr std::string_view g12[] = {"cdk.out", ".cdk.staging"};
constexpr std::string_view m13[] = {"samconfig.toml"};
constexpr std::string_view g13[] = {".aws-sam"};
constexpr std::string_view m14[] = {"firebase.json"};
constexpr std::string_view g14[] = {".firebase"};
constexpr std::string_view m15[] = {"deno.json", "deno.jsonc"};
constexpr std::string_view g15[] = {"_fresh"};
// These files describe a package that can be built, so build, dist, sdist and wheels count as
// outputs beside them.
constexpr std::string_view m16[] = {"pyproject.toml", "setup.py", "setup.cfg"};
constexpr std::string_view g16[] = {"build",
                                    "dist",
                                    ".tox",
                                    ".nox",
                                    ".eggs",
                                    "__pypackages__",
                                    ".pdm-build",
                                    ".hypothesis",
                                    "htmlcov",
                                    ".pyre",
                                    ".pytype",
                                    ".pybuilder",
                                    "cython_debug",
                                    "wheels",
                                    "sdist",
                                    "develop-eggs",
                                    "pip-wheel-metadata",
                                    "__marimo__",
                                    ".pixi"};
// Weaker evidence than the row before: these files show that Python tools are used, not that a
// package is built. The outputs therefore leave out build and dist, and a directory holding only
// requirements.txt keeps both.
constexpr std::string_view m17[] = {"requirements.txt", "Pipfile",         "tox.ini",
                                    "noxfile.py",       "environment.yml", "pixi.toml"};
constexpr std::string_view g17[] = {".tox",        ".nox",    "__pypackages__", ".pdm-build",
                                    ".hypothesis", "htmlcov", ".pybuilder",     "cython_debug",
                                    "__marimo__",  ".pixi"};
constexpr std::string_view m18[] = {"manage.py"};
constexpr std::string_view g18[] = {"staticfiles"};
constexpr std::string_view m19[] = {"mkdocs.yml"};
constexpr std::string_view g19[] = {"site"};
constexpr std::string_view m20[] = {"_toc.yml"};
constexpr std::string_view g20[] = {"_build", ".jupyter_cache"};
constexpr std::string_view m21[] = {"conf.py"};
constexpr std::string_view g21[] = {"_build"};
constexpr std::string_view m22[] = {"Gemfile"};
constexpr std::string_view g22[] = {".yardoc", "_yardoc", "coverage", ".sass-cache"};
constexpr std::string_view m23[] = {"*.gemspec"};
constexpr std::string_view g23[] = {"pkg"};
constexpr std::string_view m24[] = {"config.ru"};
constexpr std::string_view g24[] = {"tmp", "log"};
constexpr std::string_view m25[] = {"_config.yml"};
constexpr std::string_view g25[] = {"_site", ".jekyll-cache"};
constexpr std::string_view m26[] = {"composer.json"};
constexpr std::string_view g26[] = {"vendor", ".phpunit.cache"};
constexpr std::string_view m27[] = {"pom.xml"};
constexpr std::string_view g27[] = {"target"};
// One of the four is enough, since a subproject may have just a build file and a root just a
// settings file. Plain names are compared whole, so the .kts forms need entries of their own.
constexpr std::string_view m28[] = {"build.gradle", "build.gradle.kts", "settings.gradle",
                                    "settings.gradle.kts"};
constexpr std::string_view g28[] = {".gradle", "build", ".cxx", ".kotlin", ".externalNativeBuild",
                                    "captures"};
constexpr std::string_view m29[] = {"build.sbt"};
constexpr std::string_view g29[] = {"target", ".bsp", ".bloop", ".metals"};
constexpr std::string_view m30[] = {"build.mill", "build.sc"};
constexpr std::string_view g30[] = {"out", ".bsp"};
constexpr std::string_view m31[] = {"project.clj", "deps.edn", "shadow-cljs.edn"};
constexpr std::string_view g31[] = {"target", ".cpcache", ".shadow-cljs"};
// Markers of this form are alternatives: .cache is generated below .clj-kondo and equally below
// .lsp.
constexpr std::string_view m32[] = {"@.clj-kondo", "@.lsp"};
constexpr std::string_view g32[] = {".cache"};
// Bundles such as App.xcodeproj are directories, hence the trailing slash. Without it the markers
// would land in file_exts, which detect consults only for entries that are not directories.
constexpr std::string_view m33[] = {"*.xcodeproj/", "*.xcworkspace/"};
constexpr std::string_view g33[] = {"DerivedData", "build"};
constexpr std::string_view m34[] = {"Package.swift"};
constexpr std::string_view g34[] = {".build"};
constexpr std::string_view m35[] = {"@Carthage"};
constexpr std::string_view g35[] = {"Build"};
constexpr std::string_view m36[] = {"@fastlane"};
constexpr std::string_view g36[] = {"test_output"};
constexpr std::string_view m37[] = {"Podfile"};
constexpr std::string_view g37[] = {"Pods"};
constexpr std::string_view m38[] = {"*.csproj", "*.vbproj", "*.fsproj"};
constexpr std::string_view g38[] = {"bin",
                                    "obj",
                                    "TestResults",
                                    "BenchmarkDotNet.Artifacts",
                                    "AppPackages",
                                    "BundleArtifacts",
                                    "Generated Files",
                                    "MSBuild_Logs",
                                    "paket-files",
                                    ".fake",
                                    ".ionide"};
// Extensions are compared in full, so *.sln does not cover App.slnx and both have to be listed.
constexpr std::string_view m39[] = {"*.sln", "*.slnx"};
constexpr std::string_view g39[] = {"TestResults", "Debug", "Release", "x64",
                                    "x86",         "ARM64", "ipch"};
// Where a solution and a project file share a directory, both rows match Debug, and the reason
// names visual studio because its row comes first.
constexpr std::string_view m40[] = {"*.vcxproj"};
constexpr std::string_view g40[] = {"Debug", "Release", "x64", "x86", "ARM64", "ipch"};
// A build directory is not listed, because its name is not fixed by CMake. One configured outside
// the sources can be recognised by its contents instead, through the CMakeCache.txt test in
// signature().
constexpr std::string_view m41[] = {"CMakeLists.txt"};
constexpr std::string_view g41[] = {"CMakeFiles", "CMakeScripts", "_deps"};
constexpr std::string_view m42[] = {"@subprojects"};
constexpr std::string_view g42[] = {"packagecache"};
constexpr std::string_view m43[] = {"configure.ac", "Makefile.am"};
constexpr std::string_view g43[] = {"autom4te.cache", ".deps", ".libs"};
constexpr std::string_view m44[] = {"vcpkg.json"};
constexpr std::string_view g44[] = {"vcpkg_installed"};
constexpr std::string_view m45[] = {"platformio.ini"};
constexpr std::string_view g45[] = {".pio", ".pioenvs", ".piolibdeps"};
constexpr std::string_view m46[] = {"xmake.lua"};
constexpr std::string_view g46[] = {".xmake", "build"};
constexpr std::string_view m47[] = {".buckconfig"};
constexpr std::string_view g47[] = {"buck-out"};
constexpr std::string_view m48[] = {"pants.toml"};
constexpr std::string_view g48[] = {".pants.d", ".pids"};
constexpr std::string_view m49[] = {".plzconfig"};
constexpr std::string_view g49[] = {"plz-out"};
constexpr std::string_view m50[] = {"Cargo.toml"};
constexpr std::string_view g50[] = {"target"};
constexpr std::string_view m51[] = {"Trunk.toml"};
constexpr std::string_view g51[] = {"dist"};
constexpr std::string_view m52[] = {"build.zig"};
constexpr std::string_view g52[] = {".zig-cache", "zig-cache", "zig-out", "zig-pkg"};
constexpr std::string_view m53[] = {"*.nimble", "nim.cfg", "config.nims"};
constexpr std::string_view g53[] = {"nimcache", "nimblecache", "nimbledeps", "htmldocs",
                                    "testresults"};
constexpr std::string_view m54[] = {"*.cabal", "cabal.project", "stack.yaml"};
constexpr std::string_view g54[] = {"dist-newstyle", ".stack-work", ".cabal-sandbox",
                                    ".hpc",          ".HTF",        "dist"};
constexpr std::string_view m55[] = {"mix.exs"};
constexpr std::string_view g55[] = {"_build",     "deps",     "cover", ".fetch",
                                    ".elixir_ls", ".lexical", "tmp"};
constexpr std::string_view m56[] = {"rebar.config", "erlang.mk"};
constexpr std::string_view g56[] = {"_build",     ".rebar3", ".rebar", ".eunit",
                                    ".erlang.mk", "deps",    "logs"};
constexpr std::string_view m57[] = {"dune-project", "*.opam"};
constexpr std::string_view g57[] = {"_build", "_opam", "_esy"};
constexpr std::string_view m58[] = {"elm.json"};
constexpr std::string_view g58[] = {"elm-stuff"};
constexpr std::string_view m59[] = {"spago.yaml", "spago.dhall"};
constexpr std::string_view g59[] = {".spago", "output", ".psci_modules"};
constexpr std::string_view m60[] = {"dub.json", "dub.sdl"};
constexpr std::string_view g60[] = {".dub"};
constexpr std::string_view m61[] = {"gleam.toml"};
constexpr std::string_view g61[] = {"build"};
constexpr std::string_view m62[] = {"cpanfile", "Makefile.PL", "Build.PL"};
constexpr std::string_view g62[] = {"blib", "_build", "local"};
constexpr std::string_view m63[] = {"pubspec.yaml"};
constexpr std::string_view g63[] = {".dart_tool", "build", ".pub-cache", ".pub"};
constexpr std::string_view m64[] = {"@.fvm"};
constexpr std::string_view g64[] = {"flutter_sdk", "versions"};
constexpr std::string_view m65[] = {"Project.toml"};
constexpr std::string_view g65[] = {".CondaPkg"};
constexpr std::string_view m66[] = {"DESCRIPTION", "*.Rproj", "renv.lock"};
constexpr std::string_view g66[] = {".Rproj.user"};
constexpr std::string_view m67[] = {"@renv"};
constexpr std::string_view g67[] = {"library", "staging", "python", "sandbox"};
constexpr std::string_view m68[] = {"_quarto.yml"};
constexpr std::string_view g68[] = {".quarto", "_site", "_book"};
constexpr std::string_view m69[] = {"*.uproject", "*.uplugin"};
constexpr std::string_view g69[] = {"Binaries", "Intermediate", "DerivedDataCache"};
// The only row using the plain "name/" form, so both directories must exist. Outputs such as Temp,
// Logs and Library are common names, and an Assets folder alone would be thin evidence for them.
constexpr std::string_view m70[] = {"Assets/", "ProjectSettings/"};
constexpr std::string_view g70[] = {"Library", "Temp",         "Obj",
                                    "Logs",    "UserSettings", "MemoryCaptures",
                                    ".utmp",   "ExportedObj",  ".consulo"};
constexpr std::string_view m71[] = {"project.godot"};
constexpr std::string_view g71[] = {".godot", ".import", ".mono"};
constexpr std::string_view m72[] = {"*.tf"};
constexpr std::string_view g72[] = {".terraform"};
constexpr std::string_view m73[] = {"terragrunt.hcl"};
constexpr std::string_view g73[] = {".terragrunt-cache"};
constexpr std::string_view m74[] = {"cdktf.json"};
constexpr std::string_view g74[] = {"cdktf.out", ".gen"};
constexpr std::string_view m75[] = {"Vagrantfile"};
constexpr std::string_view g75[] = {".vagrant"};
constexpr std::string_view m76[] = {"flake.nix", "shell.nix", "devenv.nix", "devbox.json"};
constexpr std::string_view g76[] = {".direnv", ".devenv", ".devbox"};
// The parent's name is the whole test: _gen below a directory called resources counts as generated
// whether or not a Hugo configuration is nearby.
constexpr std::string_view m77[] = {"@resources"};
constexpr std::string_view g77[] = {"_gen"};
constexpr std::string_view m78[] = {"book.toml"};
constexpr std::string_view g78[] = {"book"};
constexpr std::string_view m79[] = {"pelicanconf.py"};
constexpr std::string_view g79[] = {"output"};
}  // namespace rows

// Position matters twice. It fixes the bit a row has in Markers, and generated_dir reports the
// first row that matches, so moving rows can change the project named in a reason. A new row also
// needs the array size changed here and in the header, and the mask has room for 128 rows.
const std::array<Preset, 80> PRESETS = std::to_array<Preset>({
    {"node", rows::m0, rows::g0},
    {"yarn", rows::m1, rows::g1},
    {"nx", rows::m2, rows::g2},
    {"angular", rows::m3, rows::g3},
    {"ember", rows::m4, rows::g4},
    {"gatsby", rows::m5, rows::g5},
    {"eleventy", rows::m6, rows::g6},
    {"svelte", rows::m7, rows::g7},
    {"playwright", rows::m8, rows::g8},
    {"wrangler", rows::m9, rows::g9},
    {"serverless", rows::m10, rows::g10},
    {"sst", rows::m11, rows::g11},
    {"aws cdk", rows::m12, rows::g12},
    {"aws sam", rows::m13, rows::g13},
    {"firebase", rows::m14, rows::g14},
    {"deno fresh", rows::m15, rows::g15},
    {"python", rows::m16, rows::g16},
    {"python tools", rows::m17, rows::g17},
    {"django", rows::m18, rows::g18},
    {"mkdocs", rows::m19, rows::g19},
    {"jupyter book", rows::m20, rows::g20},
    {"sphinx", rows::m21, rows::g21},
    {"ruby", rows::m22, rows::g22},
    {"ruby gem", rows::m23, rows::g23},
    {"rack", rows::m24, rows::g24},
    {"jekyll", rows::m25, rows::g25},
    {"php", rows::m26, rows::g26},
    {"maven", rows::m27, rows::g27},
    {"gradle", rows::m28, rows::g28},
    {"sbt", rows::m29, rows::g29},
    {"mill", rows::m30, rows::g30},
    {"clojure", rows::m31, rows::g31},
    {"clj-kondo / clojure-lsp", rows::m32, rows::g32},
    {"xcode", rows::m33, rows::g33},
    {"swift package", rows::m34, rows::g34},
    {"carthage", rows::m35, rows::g35},
    {"fastlane", rows::m36, rows::g36},
    {"cocoapods", rows::m37, rows::g37},
    {".net", rows::m38, rows::g38},
    {"visual studio", rows::m39, rows::g39},
    {"c++ (msvc)", rows::m40, rows::g40},
    {"cmake", rows::m41, rows::g41},
    {"meson", rows::m42, rows::g42},
    {"autotools", rows::m43, rows::g43},
    {"vcpkg", rows::m44, rows::g44},
    {"platformio", rows::m45, rows::g45},
    {"xmake", rows::m46, rows::g46},
    {"buck", rows::m47, rows::g47},
    {"pants", rows::m48, rows::g48},
    {"please", rows::m49, rows::g49},
    {"rust", rows::m50, rows::g50},
    {"trunk", rows::m51, rows::g51},
    {"zig", rows::m52, rows::g52},
    {"nim", rows::m53, rows::g53},
    {"haskell", rows::m54, rows::g54},
    {"elixir", rows::m55, rows::g55},
    {"erlang", rows::m56, rows::g56},
    {"ocaml", rows::m57, rows::g57},
    {"elm", rows::m58, rows::g58},
    {"purescript", rows::m59, rows::g59},
    {"d", rows::m60, rows::g60},
    {"gleam", rows::m61, rows::g61},
    {"perl", rows::m62, rows::g62},
    {"flutter", rows::m63, rows::g63},
    {"fvm", rows::m64, rows::g64},
    {"julia", rows::m65, rows::g65},
    {"r", rows::m66, rows::g66},
    {"renv", rows::m67, rows::g67},
    {"quarto", rows::m68, rows::g68},
    {"unreal", rows::m69, rows::g69},
    {"unity", rows::m70, rows::g70},
    {"godot", rows::m71, rows::g71},
    {"terraform", rows::m72, rows::g72},
    {"terragrunt", rows::m73, rows::g73},
    {"cdktf", rows::m74, rows::g74},
    {"vagrant", rows::m75, rows::g75},
    {"nix / devenv", rows::m76, rows::g76},
    {"hugo", rows::m77, rows::g77},
    {"mdbook", rows::m78, rows::g78},
    {"pelican", rows::m79, rows::g79},
});

// generated_dir checks this table before any preset, so a name found in both, such as .tox, is
// reported as generated everywhere even with pyproject.toml beside it. Entries here need no
// marker, so a name that people also use for their own sources belongs in a preset row instead.
const std::array<std::string_view, 91> ALWAYS_GENERATED = std::to_array<std::string_view>({
    "node_modules",
    "bower_components",
    "jspm_packages",
    ".pnpm-store",
    ".nyc_output",
    ".parcel-cache",
    ".turbo",
    ".svelte-kit",
    ".docusaurus",
    "storybook-static",
    "playwright-report",
    "blob-report",
    ".vscode-test",
    ".sass-cache",
    ".jekyll-cache",
    "__pycache__",
    ".pytest_cache",
    ".mypy_cache",
    ".ruff_cache",
    ".ipynb_checkpoints",
    "__pypackages__",
    ".eggs",
    ".tox",
    ".nox",
    ".hypothesis",
    ".pyre",
    ".pytype",
    "htmlcov",
    ".virtual_documents",
    "*.egg-info",
    ".Rproj.user",
    ".quarto",
    ".CondaPkg",
    ".stack-work",
    "dist-newstyle",
    ".cabal-sandbox",
    ".elixir_ls",
    ".lexical",
    ".metals",
    ".bloop",
    ".scala-build",
    ".cpcache",
    ".ccls-cache",
    ".cquery_cached_index",
    "CMakeFiles",
    "autom4te.cache",
    "vcpkg_installed",
    ".zig-cache",
    "zig-cache",
    "zig-out",
    "nimcache",
    "nimblecache",
    "elm-stuff",
    ".spago",
    "_opam",
    "_esy",
    ".dub",
    ".pio",
    ".terraform",
    ".terragrunt-cache",
    ".vagrant",
    ".direnv",
    ".devenv",
    ".devbox",
    ".serverless",
    ".aws-sam",
    "cdk.out",
    "cdktf.out",
    ".sst",
    ".open-next",
    ".wrangler",
    ".firebase",
    "DerivedData",
    "*.noindex",
    "BenchmarkDotNet.Artifacts",
    ".sonarqube",
    ".scannerwork",
    ".axoCover",
    "_ReSharper*",
    ".vs",
    "__MACOSX",
    "$RECYCLE.BIN",
    "System Volume Information",
    ".Spotlight-V100",
    ".fseventsd",
    ".Trashes",
    ".TemporaryItems",
    ".DocumentRevisions-V100",
    ".AppleDouble",
    ".Trash-*",
    ".dropbox.cache",
});

namespace {

// The cast has to come before the shift: rows run up to 79, and shifting a 64-bit value by 64 or
// more is undefined. The row must be below 128.
Markers bit(size_t row) {
  return Markers{static_cast<unsigned __int128>(1) << row};
}

// A missing key gives an empty mask, which changes nothing under |=, so callers can merge results
// without checking. The map's transparent hash and equality let find take the string_view without
// building a std::string.
Markers lookup(const Index::Map& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? Markers{} : it->second;
}

// The text after the last "." of a name, if it has one.
std::optional<std::string_view> extension(std::string_view name) {
  // The last dot decides: build.gradle.kts gives kts and .gitignore gives gitignore. A name ending
  // in a dot gives an empty extension, which is not the same as having none.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return name.substr(dot + 1);
}

// Sorts each marker into the table for its form, so that detect can look names up instead of
// comparing every entry with every row. Keys are lower-cased here, and lookups must pass
// lower-cased names to match regardless of case.
Index build_index() {
  Index ix;
  for (size_t i = 0; i < PRESETS.size(); ++i) {
    for (std::string_view marker : PRESETS[i].markers) {
      std::string m = util::ascii::lowered(marker);
      std::string_view v = m;
      if (v.starts_with('@')) {
        // The "@" test comes first, so the rest of such a marker is taken literally as a name.
        // Merging with |= lets several rows share one key without overwriting each other.
        ix.own_names[std::string(v.substr(1))] |= bit(i);
      } else if (!v.ends_with('/')) {
        // The row's bit is stored under each file marker separately, which makes them
        // alternatives: finding one of them is enough to show the project.
        if (v.starts_with("*."))
          ix.file_exts[std::string(v.substr(2))] |= bit(i);
        else
          ix.file_names[m] |= bit(i);
      } else if (v.starts_with("*.")) {
        // Drops the leading "*." and the final slash: "*.xcodeproj/" has 12 characters, so
        // substr(2, 9) leaves xcodeproj.
        ix.dir_exts[std::string(v.substr(2, v.size() - 3))] |= bit(i);
      } else {
        // Only the name is kept, without a row bit, because one such directory does not prove the
        // project. detect uses this set to collect candidates and then checks the row's whole
        // group.
        ix.dir_names.insert(std::string(v.substr(0, v.size() - 1)));
      }
    }
    for (std::string_view generated : PRESETS[i].generated) {
      size_t bang = generated.find('!');
      // Most of the table is unconditional and contributes nothing to the condition set.
      if (bang == std::string_view::npos) continue;
      std::string_view rest = generated.substr(bang + 1);
      // For "dist!action.yml|action.yaml" the first pass inserts action.yml and moves past the
      // bar. The second finds no bar, so substr(0, npos) inserts the remaining action.yaml and the
      // loop ends.
      while (true) {
        size_t bar = rest.find('|');
        ix.conditions.insert(util::ascii::lowered(rest.substr(0, bar)));
        if (bar == std::string_view::npos) break;
        rest = rest.substr(bar + 1);
      }
    }
  }
  return ix;
}

// Whether one "|"-separated piece of `condition` is among the present names.
bool condition_holds(std::string_view condition, std::span<const std::string> present) {
  // An unconditional entry arrives with an empty condition, skips the loop and yields false, which
  // generated_dir reads as not suspended. For action.yml|action.yaml with only action.yaml
  // present, the first piece fails, the condition shrinks to the second, and that one returns
  // true.
  while (!condition.empty()) {
    size_t bar = condition.find('|');
    std::string_view piece = condition.substr(0, bar);
    if (!piece.empty() && std::any_of(present.begin(), present.end(), [&](const std::string& p) {
          return util::ascii::iequals(piece, p);
        }))
      return true;
    // Without this exit the last piece would repeat forever, since npos + 1 wraps to 0 and
    // substr(0) returns the same text.
    if (bar == std::string_view::npos) break;
    condition = condition.substr(bar + 1);
  }
  return false;
}

// Supports one star, at either end. "*.egg-info" becomes the suffix .egg-info, so demo.egg-info
// matches and so does a bare .egg-info; "_ReSharper*" becomes a prefix. With stars at both ends,
// the trailing one would be compared as an ordinary character.
bool always_generated(std::string_view name, std::string_view pattern) {
  if (pattern.starts_with('*')) return util::ascii::iends_with(name, pattern.substr(1));
  if (pattern.ends_with('*'))
    return util::ascii::istarts_with(name, pattern.substr(0, pattern.size() - 1));
  return util::ascii::iequals(name, pattern);
}

// Names that affect classification without being found through the preset index alone: ignore
// files, .git, and the names signature() looks for. The remaining signature names, pyproject.toml,
// setup.py, environment.yml and pixi.toml, are preset markers already. A new signature name must
// be added here unless a preset covers it.
constexpr std::string_view kRuleShapers[] = {
    ".git",           ".gitignore", ".fernholdignore", "CACHEDIR.TAG",  "CMakeCache.txt",
    "CMakeLists.txt", "pyvenv.cfg", "conda-meta",      "meson-private", "meson.build",
    "build.ninja",    ".ninja_log", "config.status",   "configure.ac",  "configure.in",
};

}  // namespace

// The argument must already be lower-case, since the keys are and the lookup is exact. Whole name
// and extension are both tried and merged, so one file can show several projects at once.
Markers Index::marks(std::string_view lowered_name) const {
  Markers m = lookup(file_names, lowered_name);
  if (auto ext = extension(lowered_name)) m |= lookup(file_exts, *ext);
  return m;
}

namespace presets {

// Building inside a function delays the work until the first caller needs it. Later callers share
// the same constant object and need no lock, and if the build throws, the next call tries again.
const Index& index() {
  static const Index ix = build_index();  // initialised once, thread-safe
  return ix;
}

// Markers and generated entries are written in the table's own notation, with signs such as *, @,
// / and ! intact, and in table order.
std::string to_json(const Preset& preset) {
  util::json::Writer w;
  w.begin_object().key("name").string(preset.name).key("markers").begin_array();
  for (std::string_view m : preset.markers)
    w.string(m);
  w.end_array().key("generated").begin_array();
  for (std::string_view g : preset.generated)
    w.string(g);
  w.end_array().end_object();
  return w.take();
}

std::string to_json(std::span<const Preset> presets) {
  util::json::Writer w;
  // Each element is finished JSON from the single-preset overload, so it goes in raw; passing it
  // to string() would turn the object into a quoted string.
  w.begin_array();
  for (const Preset& p : presets)
    w.raw(to_json(p));
  w.end_array();
  return w.take();
}

}  // namespace presets

// Works in two stages: one pass over the entries resolves every marker that suffices by itself,
// then a pass over the table settles the rows that need a group of subdirectories. The mask can
// hold several projects, as when package.json and Cargo.toml share a directory.
Markers Markers::detect(std::string_view dir_name, std::span<const Entry> entries) {
  const Index& ix = presets::index();
  // Needs no entries at all: an empty directory called .fvm still sets bit 64.
  Markers mask = lookup(ix.own_names, util::ascii::lowered(dir_name));
  std::vector<std::string> dirs;  // names of subdirectories that are "name/" markers
  std::string buf;
  for (const Entry& e : entries) {
    std::string_view name = util::ascii::lower_into(buf, e.display_name);
    // Each kind of entry meets only the markers for its kind, so a folder that happens to be named
    // package.json does not show a node project.
    if (e.is_dir) {
      if (auto ext = extension(name)) mask |= lookup(ix.dir_exts, *ext);
      // The name is copied into dirs because buf is reused for the next entry.
      if (ix.dir_names.contains(name)) dirs.emplace_back(name);
    } else {
      mask |= ix.marks(name);
    }
  }
  // With no candidate collected, no group can be complete, and the walk over the table is skipped.
  if (dirs.empty()) return mask;
  for (size_t i = 0; i < PRESETS.size(); ++i) {
    bool any = false, all = true;
    for (std::string_view marker : PRESETS[i].markers) {
      // Leaves just the "name/" markers, matching the branches in build_index. A new marker form
      // has to be told apart in both places.
      if (marker.starts_with('@') || !marker.ends_with('/') || marker.starts_with("*.")) continue;
      any = true;
      std::string want = util::ascii::lowered(marker.substr(0, marker.size() - 1));
      // For row 70, dirs must contain both assets and projectsettings; if only assets was seen,
      // all becomes false and the bit stays clear.
      if (std::find(dirs.begin(), dirs.end(), want) == dirs.end()) all = false;
    }
    // Rows without "name/" markers leave all true, so testing any as well keeps them from being
    // set for every directory that gets this far.
    if (any && all) mask |= bit(i);
  }
  return mask;
}

// Collects the names that generated_dir needs for its "!" conditions, from the same entries detect
// sees. Files and directories count alike, and names differing only in case may appear twice,
// which does not affect the search in condition_holds.
std::vector<std::string> conditions_present(std::span<const Entry> entries) {
  const Index& ix = presets::index();
  std::vector<std::string> out;
  std::string buf;
  for (const Entry& e : entries) {
    std::string_view name = util::ascii::lower_into(buf, e.display_name);
    if (ix.conditions.contains(name)) out.emplace_back(name);
  }
  return out;
}

// Expects the mask and conditions of the directory that contains the subdirectory, not those of
// the subdirectory itself.
std::optional<Reason> generated_dir(std::string_view name, Markers mask,
                                    std::span<const std::string> conditions) {
  for (std::string_view pattern : ALWAYS_GENERATED)
    if (always_generated(name, pattern)) return Reason::everywhere(pattern);
  if (mask.empty()) return std::nullopt;
  // The first matching row names the project: with pom.xml and Cargo.toml side by side, target is
  // reported as output of maven, row 27, and not of rust, row 50.
  for (size_t i = 0; i < PRESETS.size(); ++i) {
    if (!mask.has(i)) continue;
    for (std::string_view generated : PRESETS[i].generated) {
      size_t bang = generated.find('!');
      // Without a "!", bang is npos and substr(0, npos) keeps the whole entry.
      std::string_view dir = generated.substr(0, bang);
      std::string_view condition =
          bang == std::string_view::npos ? std::string_view() : generated.substr(bang + 1);
      if (!util::ascii::iequals(dir, name)) continue;
      // Suspends this entry only, and the search goes on. With package.json, pyproject.toml and
      // action.yml present, node's dist is passed over, but python's unconditional dist still
      // matches.
      if (condition_holds(condition, conditions)) continue;
      return Reason::project_output(PRESETS[i].name);
    }
  }
  return std::nullopt;
}

bool shapes_rules(std::string_view name) {
  if (name.empty()) return false;
  for (std::string_view n : kRuleShapers)
    if (util::ascii::iequals(name, n)) return true;
  const Index& ix = presets::index();
  std::string lowered = util::ascii::lowered(name);
  // The caller gives a name without its kind, so file and directory markers are both tried:
  // main.tf is found by marks, Assets by dir_names and action.yml by conditions. own_names is not
  // consulted because it concerns the directory itself, not an entry inside it.
  if (!ix.marks(lowered).empty() || ix.dir_names.contains(lowered) ||
      ix.conditions.contains(lowered))
    return true;
  auto ext = extension(lowered);
  // Catches bundles such as App.xcodeproj, whose extension is kept apart from those of files; a
  // name without a dot ends as false.
  return ext && ix.dir_exts.contains(*ext);
}

}  // namespace fernhold::devfilter
