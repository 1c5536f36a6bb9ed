// A work tree's git state read straight from the repository's files: ".git"
// (a folder, or a file naming one), HEAD, loose references, "packed-refs"
// and "commondir". The input gives the files' texts, separated by NUL
// bytes; git itself is never run (a stand-in that fails takes its place).

#include <cstdint>
#include <string_view>

#include "engine/git/git.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fernhold;
  namespace fs = std::filesystem;
  fuzz::Input in(data, size);
  const std::string_view nul("\0", 1);
  const uint8_t shape = in.byte();
  fs::path root = fuzz::scratch() / "work";
  fs::path git_dir = root / ".git";
  if (shape & 1) {
    // A linked work tree: ".git" is a file naming its git folder.
    git_dir = root / "gitdir";
    fuzz::write_file(root / ".git", in.until(nul));
  }
  fuzz::write_file(git_dir / "HEAD", in.until(nul));
  fuzz::write_file(git_dir / "refs/heads/main", in.until(nul));
  fuzz::write_file(git_dir / "packed-refs", in.until(nul));
  if (shape & 2) fuzz::write_file(git_dir / "commondir", in.until(nul));
  if (shape & 4) fuzz::write_file(git_dir / "MERGE_HEAD", "");
  engine::git::Options opts;
  opts.program = "/bin/false";
  (void)engine::git::read_state(root, opts);
  (void)engine::git::resolve(git_dir, git_dir, in.rest());
  return 0;
}
