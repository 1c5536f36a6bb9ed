/*
 * Compares the files embedded in the program with the built interface in app/dist, and checks how
 * they are looked up and served. load_asset turns a path into bytes and a content type,
 * embedded_files lists what is stored, and with_policy puts the Content-Security-Policy into a
 * page. The build folder must exist and match the embedded copy when these tests run.
 */
#include "app/shell/bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

namespace fernhold::app::shell {
namespace {

namespace fs = std::filesystem;

const fs::path kDist = fs::path(FERNHOLD_SOURCE_DIR) / "app" / "dist";

std::string read(const fs::path& p) {
  // Binary mode keeps every byte as it is on disk, which the comparison with the asset needs.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A table of its own, so a wrong type in the bundle isn't confirmed by the code that produced it.
// A new kind of file in the build needs a row here unless it is served as
// application/octet-stream.
std::string expected_type(const fs::path& p) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
  };
  auto it = types.find(p.extension().string());
  return it == types.end() ? "application/octet-stream" : it->second;
}

TEST(Bundle, EveryFileOfTheBuildComesBackWhole) {
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(kDist)) {
    if (!entry.is_regular_file()) continue;
    // Asset paths start with "/" and use forward slashes, so "assets/a.js" below kDist is looked
    // up as "/assets/a.js".
    const std::string path = "/" + fs::relative(entry.path(), kDist).generic_string();
    on_disk.insert(path);
    auto asset = load_asset(path);
    ASSERT_TRUE(asset) << path << ": " << asset.error().to_string();
    EXPECT_EQ(asset->bytes, read(entry.path())) << path;
    EXPECT_EQ(asset->content_type, expected_type(entry.path())) << path;
  }
  std::set<std::string> embedded;
  size_t stored = 0, plain = 0;
  for (const EmbeddedFile& f : embedded_files()) {
    embedded.insert(std::string(f.path));
    stored += f.stored.size();
    plain += f.size;
  }
  // Equality works both ways: the loop above finds files missing from the bundle, and this also
  // catches embedded files that the build no longer has.
  EXPECT_EQ(embedded, on_disk);
  // Compares the totals, so a small file may take more room stored than plain as long as the
  // bundle as a whole is smaller.
  EXPECT_LT(stored, plain);
}

// The sample back end is for the browser only; the program never loads it.
TEST(Bundle, CarriesTheInterfaceButNotTheSampleBackEnd) {
  bool script = false;
  for (const EmbeddedFile& f : embedded_files()) {
    auto asset = load_asset(f.path);
    ASSERT_TRUE(asset) << f.path;
    EXPECT_EQ(asset->bytes.find("mock: unknown command"), std::string::npos) << f.path;
    // Finding this text in at least one file shows that the real interface is there; otherwise the
    // check for the absent sample could pass on an empty bundle.
    if (asset->bytes.find("Set up Fernhold") != std::string::npos) script = true;
  }
  EXPECT_TRUE(script);
}

TEST(Bundle, TheRootIsThePage) {
  auto root = load_asset("/");
  auto page = load_asset("/index.html");
  ASSERT_TRUE(root && page);
  EXPECT_EQ(root->bytes, page->bytes);
  EXPECT_EQ(root->content_type, "text/html; charset=utf-8");
}

TEST(Bundle, PathsThatNameNoFileFail) {
  // Lookup is by exact path: a missing or doubled slash, a query, a dot segment, a folder or
  // another letter case all fail, and the error repeats the path as given. Only "/" has a second
  // meaning.
  for (const char* path : {"", "/nothing.js", "index.html", "/assets", "/assets/", "//index.html",
                           "/index.html?x=1", "/../index.html", "/INDEX.HTML"}) {
    auto asset = load_asset(path);
    ASSERT_FALSE(asset) << path;
    EXPECT_EQ(asset.error().to_string(), std::string(path) + " is not in the bundle");
  }
}

TEST(Bundle, ThePolicyGovernsTheWholePage) {
  const std::string meta =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'; img-src 'self' "
      "data:; style-src 'self' 'unsafe-inline'\">";
  struct Case {
    std::string html, expected;
  };
  // The policy goes right after the opening head tag, whatever its letter case or attributes.
  // "<header>" only begins like it and doesn't count, and a page without a head, even an empty
  // one, gets the policy at the very start.
  const Case cases[] = {
      {"<html><head><title>x</title></head></html>",
       "<html><head>" + meta + "<title>x</title></head></html>"},
      {"<HTML><HEAD lang=en><script src=a.js></script>",
       "<HTML><HEAD lang=en>" + meta + "<script src=a.js></script>"},
      {"<header>no head</header>", meta + "<header>no head</header>"},
      {"", meta},
  };
  for (const Case& c : cases)
    EXPECT_EQ(with_policy(c.html), c.expected) << c.html;

  auto page = load_asset("/index.html");
  ASSERT_TRUE(page);
  const std::string served = with_policy(page->bytes);
  // A policy in a meta tag doesn't govern what comes before it, so it must precede the first
  // script. If the policy were absent, find would give npos, the largest value, and the check
  // would fail.
  EXPECT_LT(served.find(meta), served.find("<script"));
}

}  // namespace
}  // namespace fernhold::app::shell
