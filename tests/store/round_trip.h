#pragma once

// A folder uploaded by the writer comes back byte for byte, with its
// modification times, when the vault's current versions are restored. Shared
// by the round trips over every back end.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>

#include "store/catalog.h"
#include "store/repo.h"
#include "store/restore.h"
#include "store/writer.h"
#include "testing/expected.h"
#include "testing/temp_dir.h"
#include "util/blake3.h"

namespace fernhold::store::testing {

namespace round_trip {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::fernhold::testing::pseudo_random;
using ::fernhold::testing::read_file;
using ::fernhold::testing::TempDir;
using ::fernhold::testing::write_file;

inline const std::string kDevice = "0123456789abcdef";

inline int64_t mtime_ns(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

inline void set_mtime_ns(const fs::path& p, int64_t ns) {
  const timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Every regular file below `root`: relative path -> (content, mtime).
inline std::map<std::string, std::pair<std::string, int64_t>> tree(const fs::path& root) {
  std::map<std::string, std::pair<std::string, int64_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      out[fs::relative(e.path(), root).string()] = {read_file(e.path()), mtime_ns(e.path())};
    }
  }
  return out;
}

inline void upload(Writer& w, const fs::path& root, const std::string& rel, uint64_t counter) {
  std::string content = read_file(root / rel);
  writer::Meta meta;
  meta.path = rel;
  meta.size = content.size();
  meta.modified_ns = mtime_ns(root / rel);
  meta.hash = util::blake3::hash(util::as_bytes(content));
  meta.at_ms = now_ms();
  meta.vv = {{kDevice, counter}};
  ASSERT_OK(w.add_file(meta, writer::Content::Buffer{util::as_bytes(content)}));
}

}  // namespace round_trip

// Uploads a small tree into `repo` with the writer, restores the current
// versions into an empty folder and compares bytes and modification times.
inline void check_round_trip(const RepoPtr& repo) {
  using namespace round_trip;

  TempDir source;
  const std::map<std::string, std::string> files = {
      {"README.md", "hello\n"},
      {"empty", ""},
      {"src/main.cpp", pseudo_random(70'000, 1)},
      {"assets/big.bin", pseudo_random(3 << 20, 2)},
      {"assets/copy.bin", pseudo_random(3 << 20, 2)},  // every chunk already stored
      {"deep/a/b/c/d.txt", "deep"},
  };
  int64_t ns = 1'650'000'000'123'456'789;
  for (const auto& [path, content] : files) {
    write_file(source / path, content);
    set_mtime_ns(source / path, ns += 1'000'000'007);
  }

  Writer w = Writer::start(repo, kDevice).value();
  for (const auto& [path, content] : files)
    upload(w, source.path(), path, 1);
  ASSERT_OK(w.commit());
  // A later edit is what a restore writes.
  write_file(source / "README.md", "hello again\n");
  set_mtime_ns(source / "README.md", 1'700'000'000'000'000'001);
  upload(w, source.path(), "README.md", 2);
  auto events = w.finish(60s);
  ASSERT_OK(events);
  size_t committed = 0;
  for (const writer::Event& e : *events) {
    ASSERT_TRUE(std::holds_alternative<writer::Committed>(e));
    committed += std::get<writer::Committed>(e).files.size();
  }
  EXPECT_EQ(committed, files.size() + 1);

  Catalog catalog = repo->catalog().value();
  std::vector<FileVersion> current;
  for (const auto& [path, version] : catalog.current())
    current.push_back(*version);
  ASSERT_EQ(current.size(), files.size());

  TempDir target;
  util::StopSignal stop;
  auto restored =
      restore::restore_until(*repo, catalog, current, target.path(), false, nullptr, stop);
  ASSERT_OK(restored);
  EXPECT_EQ(restored->files, files.size());
  EXPECT_EQ(restored->skipped, 0u);
  EXPECT_EQ(tree(target.path()), tree(source.path()));
}

}  // namespace fernhold::store::testing
