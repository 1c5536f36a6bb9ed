#pragma once

// The one place that touches git repositories inside synced folders: work-tree
// state read straight from the repository's files, the `git` program for
// everything else, and git blob ids of content.
//
// Every function is a plain blocking call without state. Errors from starting
// a process or from the file system keep their system error code; those made
// here carry no code and a message.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/user_env.h"
#include "util/bytes.h"
#include "util/error.h"

namespace fernhold::engine::git {

using Error = util::Error;
template <class T>
using Result = util::Result<T>;

// How git is run. Production code passes nothing; tests point `program` at a
// stand-in and shorten the fetch deadline.
struct Options {
  // A name looked up through the search path, or an absolute path.
  std::string program = "git";
  std::chrono::milliseconds fetch_deadline{std::chrono::seconds(120)};
  // Whose variables git inherits.
  std::shared_ptr<const platform::UserEnv> env = platform::system_env();
};

// A work tree's state; each part is unknown when it cannot be read.
struct GitState {
  // Short name of the checked-out branch; none when HEAD is detached or
  // names something outside "refs/heads/".
  std::optional<std::string> branch;
  // The commit HEAD resolves to (40 or 64 hex digits, either case).
  std::optional<std::string> head;
  // Why git is busy in this work tree (a merge, a rebase...).
  std::optional<std::string> busy;

  friend bool operator==(const GitState&, const GitState&) = default;
};

// One path of a diff between two commits.
struct Changed {
  std::string path;                   // relative to the work tree, "/"-separated
  std::optional<std::string> old_id;  // blob on the first side; none when absent there
  std::optional<std::string> new_id;  // blob on the second side; none when absent there
  bool special = false;               // a submodule or a symbolic link on either side

  friend bool operator==(const Changed&, const Changed&) = default;
};

// A git run, prepared but not started.
using Command = platform::Command;

// Prepares git in `dir` with `args`: standard input from the null device, the
// inherited environment with prompts turned off, optional locks off, the C
// locale, and path specs taken literally so that a file name is never a
// pattern.
Command command(const std::filesystem::path& dir, std::vector<std::string> args,
                const Options& opts = {});

// Runs git and collects its output. A non-zero exit is the error
// "git {subcommand}: {error output}".
[[nodiscard]] Result<util::Bytes> git_ok(const std::filesystem::path& dir,
                                         std::vector<std::string> args, const Options& opts = {});
// As `git_ok`, feeding `input` to git's standard input while its output is
// collected, so that neither side can block the other.
[[nodiscard]] Result<util::Bytes> git_with_input(const std::filesystem::path& dir,
                                                 std::vector<std::string> args,
                                                 util::ByteView input, const Options& opts = {});

// Process output as text: invalid UTF-8 replaced by U+FFFD, white space
// (in the Unicode sense) trimmed from both ends.
std::string text(util::ByteView bytes);

// Whether `id` looks like an object id: 40 or 64 hexadecimal digits of either
// case. Ids from elsewhere are checked with this before git sees them.
bool is_object_id(std::string_view id);

// Whether the object exists here; false also when git cannot run.
bool has_object(const std::filesystem::path& dir, std::string_view object,
                const Options& opts = {});
// Whether the commit exists here as a commit.
bool has_commit(const std::filesystem::path& dir, std::string_view commit,
                const Options& opts = {});
// The blob id of each file (paths relative to `dir`), in order. git is not run
// for an empty list.
[[nodiscard]] Result<std::vector<std::string>> hash_files(const std::filesystem::path& dir,
                                                          const std::vector<std::string>& paths,
                                                          const Options& opts = {});
// Whether commit `a` is an ancestor of commit `b`.
[[nodiscard]] Result<bool> is_ancestor(const std::filesystem::path& dir, std::string_view a,
                                       std::string_view b, const Options& opts = {});
// Whether the index differs from HEAD (submodules ignored).
[[nodiscard]] Result<bool> has_staged_changes(const std::filesystem::path& dir,
                                              const Options& opts = {});
// Path -> blob id of every blob (symbolic links included) in the commit.
[[nodiscard]] Result<std::map<std::string, std::string>> tree(const std::filesystem::path& dir,
                                                              std::string_view commit,
                                                              const Options& opts = {});
// The paths that differ between two commits, in git's order.
[[nodiscard]] Result<std::vector<Changed>> changed(const std::filesystem::path& dir,
                                                   std::string_view from, std::string_view to,
                                                   const Options& opts = {});
// Readers of what git prints, apart from running it: `ls-tree -r -z`
// (path -> blob id of every blob), `diff --raw -z` and `hash-object
// --stdin-paths` (one id a line).
std::map<std::string, std::string> parse_tree(util::ByteView out);
std::vector<Changed> parse_changed(util::ByteView out);
std::vector<std::string> parse_ids(util::ByteView out);

// Fetches every remote, killing git when the deadline passes.
[[nodiscard]] Result<void> fetch(const std::filesystem::path& dir, const Options& opts = {});
// Moves `branch` from `old_commit` to `new_commit` (only if it still points at
// `old_commit`), resets the index to it keeping the working files, then checks
// out exactly `paths` from the new index. A failed reset puts the branch back.
[[nodiscard]] Result<void> move_branch(const std::filesystem::path& dir, std::string_view branch,
                                       std::string_view old_commit, std::string_view new_commit,
                                       std::string_view message,
                                       const std::vector<std::string>& paths,
                                       const Options& opts = {});

// The state of the work tree at `root`; none when it is not a git work tree
// or its HEAD cannot be read. Runs git only when HEAD names a reference that
// the repository's files do not resolve.
std::optional<GitState> read_state(const std::filesystem::path& root, const Options& opts = {});
// The commit a reference name leads to, from loose references (common
// directory first, then the work tree's git directory) and "packed-refs",
// following at most five symbolic references.
std::optional<std::string> resolve(const std::filesystem::path& git_dir,
                                   const std::filesystem::path& common_dir, std::string_view name,
                                   int depth = 0);

// Whether `content` has the git blob id `id`, also counting content whose
// CRLF line endings git stores as LF.
bool same_blob(util::ByteView content, std::string_view id);

}  // namespace fernhold::engine::git
