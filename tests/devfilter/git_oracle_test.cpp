// Our gitignore rules must be git's: a tree with many rule files is walked,
// and for every path the verdict (ignored or not, and by which line) is
// compared with what `git check-ignore` says about it.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "tree.h"

namespace fernhold::devfilter {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view kRootRules =
    "# comment line\n"
    "*.log\n"
    "!important.log\n"
    "/rootonly.txt\n"
    "build/\n"
    "!build/keep.txt\n"
    "doc/*.md\n"
    "**/deep\n"
    "lib/**/gen\n"
    "out/**\n"
    "!out/keep/\n"
    "tmpdir/*\n"
    "!tmpdir/stay\n"
    "\\#hash\n"
    "\\!bang\n"
    "file\\ with\\ space\\ \n"
    "*.[oa]\n"
    "data?.bin\n"
    "/dq**\n"
    "!/dqx/\n"
    "cr-line.txt\r\n"
    "sp-trail.txt   \n"
    "x/y/\n"
    "**/z/**/leaf\n"
    "qq\\*\n"
    "[[:digit:]]num\n"
    "[a-c]x.dat\n"
    "[!a-c]y.dat\n"
    "/anch/*/mid\n"
    "**/twin/\n"
    "!lib/a/twin/\n"
    "a*b*c\n"
    "[oops\n"
    "unfinished\\\n"
    "/lib/**\n"
    "!/lib/**/\n"
    "!lib/**/*.md\n";

constexpr std::string_view kSubRules =
    "!*.log\n"
    "/local.txt\n"
    "*.txt\n"
    "!keep.txt\n"
    "nested/\n"
    "!/rootonly.txt\n"
    "deep\n"
    "!deep/\n";

constexpr std::string_view kInnerRules =
    "!local.txt\n"
    "readme.md\n"
    "/m.c\n";

const char* const kDirs[] = {
    "",
    "sub/",
    "sub/inner/",
    "sub/nested/",
    "sub/inner/nested/",
    "lib/",
    "lib/a/",
    "lib/a/b/",
    "lib/a/twin/",
    "twin/",
    "doc/",
    "doc/x/",
    "x/",
    "x/y/",
    "w/x/y/",
    "build/",
    "out/",
    "out/keep/",
    "tmpdir/",
    "tmpdir/stay/",
    "dqx/",
    "dqy/",
    "q/z/m/",
    "z/",
    "anch/k/",
    "anch/k/mid/",
    "deep/",
    "sub/deep/",
    "lib/a/b/gen/",
};

const char* const kNames[] = {
    "a.log",      "important.log", "rootonly.txt", "keep.txt",
    "local.txt",  "readme.md",     "notes.md",     "leaf",
    "gen",        "ax.dat",        "dx.dat",       "ay.dat",
    "cy.dat",     "#hash",         "!bang",        "file with space ",
    "m.o",        "m.a",           "m.c",          "data1.bin",
    "data10.bin", "cr-line.txt",   "sp-trail.txt", "qq*",
    "qqx",        "7num",          "xnum",         "abc",
    "aXbYc",      "acb",           "stay",         "mid",
    "[oops",      "unfinished",    "Build.log",    "plain",
};

// Runs git in `dir`, seeing no user or system configuration; returns its
// standard output. (check-ignore takes paths, not path specs, so no name
// here is a pattern.)
std::string git(const fs::path& dir, const std::string& args) {
  std::string cmd =
      "cd '" + dir.string() + "' && HOME='" + dir.string() + "' GIT_CONFIG_NOSYSTEM=1 git " + args;
  auto r = testing::run(cmd);
  EXPECT_EQ(r.status, 0) << cmd;
  return r.output;
}

TEST(GitOracle, IgnoreDecisionsMatchGit) {
  TempDir tmp;
  fs::path root = tmp / "repo";
  fs::create_directories(root);
  git(root,
      "init -q . && git config core.ignorecase false && git config core.excludesFile /dev/null");
  write_file(root / ".git/info/exclude", "excluded-by-info\n");
  write_file(root / ".gitignore", kRootRules);
  write_file(root / "sub/.gitignore", kSubRules);
  write_file(root / "sub/inner/.gitignore", kInnerRules);

  std::set<std::string> dirs;
  for (std::string_view d : kDirs) {
    fs::create_directories(root / d);
    for (fs::path p = d; !p.empty(); p = p.parent_path()) {
      std::string s = p.string();
      if (s.ends_with('/')) s.pop_back();
      dirs.insert(s);
    }
  }
  std::vector<std::string> paths(dirs.begin(), dirs.end());
  paths.erase(std::remove(paths.begin(), paths.end(), ""), paths.end());
  for (std::string_view d : kDirs) {
    for (std::string_view n : kNames) {
      std::string p = std::string(d) + std::string(n);
      if (dirs.contains(p)) continue;
      write_file(root / p, p);
      paths.push_back(p);
    }
  }
  // Lines of ".git/info/exclude" come after the top-level ".gitignore" in our
  // matcher but rank below it in git's; only a name no other rule names
  // compares alike.
  write_file(root / "excluded-by-info", "x");
  paths.push_back("excluded-by-info");
  std::sort(paths.begin(), paths.end());

  // Ours: the skipped entries of a walk; what lies below a skipped directory
  // is skipped with it.
  std::map<std::string, std::string> skipped;  // relative path -> rule line
  walk(root, [&](const Event& e) {
    auto* s = std::get_if<Event::Skipped>(&e.value);
    ASSERT_FALSE(std::holds_alternative<Event::Error>(e.value));
    if (!s) return;
    std::string rel = fs::path(s->path).lexically_relative(root).string();
    if (rel == ".git") return;
    ASSERT_EQ(s->reason.kind(), Reason::Kind::Gitignore) << rel << ": " << s->reason.to_string();
    skipped[rel] = s->reason.payload();
  });
  // An ancestor's verdict is the outermost one.
  auto outermost = [&](const std::string& path) {
    std::optional<std::string> found;
    for (fs::path p = path; !p.empty(); p = p.parent_path())
      if (auto it = skipped.find(p.string()); it != skipped.end()) found = it->second;
    return found;
  };

  std::string input;
  for (const std::string& p : paths)
    input += p + '\0';
  write_file(tmp / "paths", input);
  std::string out =
      git(root, "check-ignore --no-index -v -n -z --stdin < '" + (tmp / "paths").string() + "'");
  std::vector<std::string> fields;
  for (size_t i = 0; i < out.size();) {
    size_t z = out.find('\0', i);
    fields.push_back(out.substr(i, z - i));
    i = z + 1;
  }
  ASSERT_EQ(fields.size(), paths.size() * 4);

  size_t ignored = 0, whitelisted = 0;
  for (size_t i = 0; i < fields.size(); i += 4) {
    const std::string& source = fields[i];
    const std::string& pattern = fields[i + 2];
    const std::string& path = fields[i + 3];
    bool git_ignored = !source.empty() && !pattern.starts_with('!');
    whitelisted += !source.empty() && pattern.starts_with('!');
    auto mine = outermost(path);
    EXPECT_EQ(mine.has_value(), git_ignored)
        << path << ": git says " << (source.empty() ? "no match" : pattern) << ", we say "
        << mine.value_or("kept");
    if (mine && git_ignored) {
      EXPECT_EQ(*mine, pattern) << path;
      ++ignored;
    }
  }
  // The tree must exercise both outcomes well.
  EXPECT_GT(ignored, paths.size() / 4);
  EXPECT_LT(ignored, paths.size() * 3 / 4);
  EXPECT_GT(whitelisted, 10u);
}

}  // namespace
}  // namespace fernhold::devfilter
