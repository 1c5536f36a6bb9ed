/*
 * Runs git as a child process and turns its exit codes and output into values, and reads a
 * repository's branch, head and busy state mostly straight from the files in its git directory.
 * Each git run is built by `command`, which fixes part of the environment; the operations then
 * check the exit code or hand the output to a parser. Commit ids are checked with `is_object_id`
 * before they reach a command line. `move_branch` changes the branch, the index and the files in
 * that order, and each step builds on the one before.
 */
#include "engine/git/git.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "platform/files.h"
#include "util/hex.h"
#include "util/utf8.h"

namespace fernhold::engine::git {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Variables every git run gets, in this order, replacing inherited values.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kFixedEnv = {{
    {"GIT_TERMINAL_PROMPT", "0"},
    {"GCM_INTERACTIVE", "never"},
    {"GIT_OPTIONAL_LOCKS", "0"},
    {"LC_ALL", "C"},
    {"GIT_LITERAL_PATHSPECS", "1"},
}};

// Busy markers inside the git directory, in the order they are looked for.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kBusyMarkers = {{
    {"index.lock", "git is working in this repository"},
    {"MERGE_HEAD", "a merge is in progress"},
    {"rebase-merge", "a rebase is in progress"},
    {"rebase-apply", "a rebase is in progress"},
    {"CHERRY_PICK_HEAD", "a cherry-pick is in progress"},
    {"REVERT_HEAD", "a revert is in progress"},
    {"BISECT_LOG", "a bisect is in progress"},
}};

// Errors made here: no system error, just the message.
std::unexpected<Error> other(std::string message) {
  return util::fail(Error(std::move(message)));
}

// ---------------------------------------------------------------- files

// Reads a small file of the repository as UTF-8 text. Opened without blocking
// and only when it is a regular file, so that a pipe planted in a repository
// cannot stall the caller.
std::optional<std::string> read_text(const fs::path& path) {
  auto data = platform::read_regular(path);
  if (!data || !util::valid_utf8(*data)) return std::nullopt;
  return std::move(*data);
}

// A path whose status cannot be obtained counts as absent, whatever the reason.
bool present(const fs::path& path) {
  return platform::status(path).has_value();
}

// ---------------------------------------------------------------- processes

using platform::Finished;
using RunSpec = platform::RunOptions;

// Chooses which output streams are collected. A caller that builds its error with `git_error`
// needs `err`, since the message is taken from there.
RunSpec keep(bool out, bool err) {
  RunSpec spec;
  spec.collect_out = out;
  spec.collect_err = err;
  return spec;
}

Result<Finished> run_git(const fs::path& dir, std::vector<std::string> args, const Options& opts,
                         RunSpec spec = {}) {
  return platform::run(command(dir, std::move(args), opts), spec);
}

std::unexpected<Error> git_error(std::string_view what, const Finished& f) {
  return other(fmt::format("git {}: {}", what, text(f.err)));
}

// Separates a run that failed as such from one where git itself reported failure; only the second
// gets git's own message. `subcommand` serves the message alone.
Result<util::Bytes> output_or_error(std::string_view subcommand, Result<Finished> f) {
  if (!f) return std::unexpected(f.error());
  if (!f->success()) return git_error(subcommand, *f);
  return std::move(f->out);
}

std::unexpected<Error> bad_id(std::string_view id) {
  // An id from elsewhere could be anything; show only a short, printable part.
  std::string shown;
  // The cut is at 80 bytes and the replacement goes byte by byte, so a two-byte UTF-8 character
  // shows as two question marks.
  for (char c : id.substr(0, 80))
    shown += (c >= 0x20 && c < 0x7F) ? c : '?';
  return other(fmt::format("not an object id: \"{}\"", shown));
}

// An empty string passes; `is_object_id` rules that out by its length check.
bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// A git that could not be run gives false just like a failing exit code, so false does not prove
// that the thing asked about is absent.
bool exit_ok(const fs::path& dir, std::vector<std::string> args, const Options& opts) {
  auto f = run_git(dir, std::move(args), opts, keep(false, false));
  return f && f->success();
}

// A path for `hash-object --stdin-paths`, which reads one path per line and
// unquotes lines that begin with a double quote. A path that could be misread
// goes in git's quoted form, so that it always names exactly that file.
std::string stdin_path(std::string_view path) {
  // A line break would split one path into two lines, and a leading quote would start git's quoted
  // form. An empty path is quoted too and becomes `""`.
  bool plain = !path.empty() && path.front() != '"' &&
               std::none_of(path.begin(), path.end(),
                            [](char c) { return c == '\n' || c == '\r' || c == '\\' || c == '"'; });
  if (plain) return std::string(path);
  std::string q = "\"";
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      q += '\\';
      q += c;
    } else if (u < 0x20 || u == 0x7F) {
      // Three octal digits are written each time so that a digit following in the path is not
      // taken into the escape: a tab followed by `1` becomes `\0111`. Bytes from 0x80 up pass
      // unchanged.
      q += fmt::format("\\{:03o}", u);
    } else {
      q += c;
    }
  }
  q += '"';
  return q;
}

// Empty pieces are dropped, including the one after a final NUL: `a`, NUL, `b`, NUL gives just "a"
// and "b". The parts are views into `s`, which must outlive them.
std::vector<std::string_view> split_nul(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('\0', start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::optional<std::string> id_or_none(std::string_view id) {
  // In raw diff output git writes an id of only zeros for a side that has no file, such as the old
  // side of an added one. An empty id passes the same test and also gives no value.
  if (std::all_of(id.begin(), id.end(), [](char c) { return c == '0'; })) return std::nullopt;
  return std::string(id);
}

bool is_special_mode(std::string_view mode) {
  // Git's mode 160000 is a submodule commit and 120000 a symbolic link; neither is a regular file
  // whose content could be compared with a blob in the usual way.
  return mode.starts_with("160") || mode.starts_with("120");
}

std::string sha1_blob_id(util::ByteView content) {
  // Git hashes a header in front of the content: for the five bytes of `hello` that is `blob 5`, a
  // NUL byte, then the content. The size counts bytes.
  std::string header = fmt::format("blob {}", content.size());
  header += '\0';
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The chain stops at the first failing call. The context is freed on both outcomes, and a
  // failure gives an empty string and not a partly filled digest.
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, header.data(), header.size()) == 1 &&
            EVP_DigestUpdate(ctx, content.data(), content.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, md, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  return util::to_hex({md, len});
}

}  // namespace

// ---------------------------------------------------------------- running git

Command command(const fs::path& dir, std::vector<std::string> args, const Options& opts) {
  // `opts.env` is dereferenced without a test, so it must be set.
  Command cmd{opts.program, dir, std::move(args), {}};
  for (std::string& variable : opts.env->vars()) {
    // `entry` and `name` look into `variable`, so the comparison has to be finished before the
    // string is moved into the list.
    std::string_view entry(variable);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(kFixedEnv.begin(), kFixedEnv.end(),
                                [&](const auto& kv) { return kv.first == name; });
    if (!replaced) cmd.env.push_back(std::move(variable));
  }
  // The inherited entries of these names were left out above, so each appears exactly once.
  // `LC_ALL=C` keeps git's messages untranslated, `GIT_TERMINAL_PROMPT=0` makes it fail where it
  // would ask on the terminal, and `GIT_LITERAL_PATHSPECS=1` makes a `*` in a path mean just that
  // character.
  for (const auto& [name, value] : kFixedEnv)
    cmd.env.push_back(fmt::format("{}={}", name, value));
  return cmd;
}

Result<util::Bytes> git_ok(const fs::path& dir, std::vector<std::string> args,
                           const Options& opts) {
  // Copied first because `args` is moved into the run, and the error message still needs the
  // subcommand.
  std::string sub = args.empty() ? std::string() : args.front();
  return output_or_error(sub, run_git(dir, std::move(args), opts));
}

Result<util::Bytes> git_with_input(const fs::path& dir, std::vector<std::string> args,
                                   util::ByteView input, const Options& opts) {
  std::string sub = args.empty() ? std::string() : args.front();
  RunSpec spec;
  // The spec refers to the caller's bytes, which must stay alive until the run is over.
  spec.input = input;
  return output_or_error(sub, run_git(dir, std::move(args), opts, spec));
}

std::string text(util::ByteView bytes) {
  // Meant for messages and ids: trimming and replacing invalid UTF-8 could alter a file name.
  return std::string(util::trim_white_space(util::lossy_utf8(util::as_text(bytes))));
}

bool is_object_id(std::string_view id) {
  // The lengths are those of full SHA-1 and SHA-256 ids in hex. Abbreviations, ref names and
  // anything starting with a dash are refused, so an id cannot be read as an option.
  return (id.size() == 40 || id.size() == 64) && is_hex(id);
}

// ---------------------------------------------------------------- operations

bool has_object(const fs::path& dir, std::string_view object, const Options& opts) {
  if (!is_object_id(object)) return false;
  return exit_ok(dir, {"cat-file", "-e", std::string(object)}, opts);
}

bool has_commit(const fs::path& dir, std::string_view commit, const Options& opts) {
  if (!is_object_id(commit)) return false;
  // The `^{commit}` suffix makes git follow the object to a commit: an annotated tag of a commit
  // passes, while a blob or tree that exists does not.
  return exit_ok(dir, {"cat-file", "-e", fmt::format("{}^{{commit}}", commit)}, opts);
}

Result<std::vector<std::string>> hash_files(const fs::path& dir,
                                            const std::vector<std::string>& paths,
                                            const Options& opts) {
  if (paths.empty()) return std::vector<std::string>{};
  std::string input;
  for (const auto& p : paths) {
    input += stdin_path(p);
    input += '\n';
  }
  // Git answers with one id per line in the order of the input, so the caller matches ids to
  // `paths` by position.
  auto out = git_with_input(dir, {"hash-object", "--stdin-paths"}, util::as_bytes(input), opts);
  if (!out) return std::unexpected(out.error());
  return parse_ids(*out);
}

std::vector<std::string> parse_ids(util::ByteView out) {
  std::string all = util::lossy_utf8(util::as_text(out));
  std::vector<std::string> ids;
  size_t start = 0;
  // A final line break adds no entry: for `aa` and `bb`, each ended by a line break, `start` goes
  // 0, 3, 6 and the loop ends at the size. A blank line in between would give an empty entry and
  // so keep the positions.
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    std::string_view line(all.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    ids.emplace_back(line);
    start = end + 1;
  }
  return ids;
}

Result<bool> is_ancestor(const fs::path& dir, std::string_view a, std::string_view b,
                         const Options& opts) {
  if (!is_object_id(a)) return bad_id(a);
  if (!is_object_id(b)) return bad_id(b);
  // Exit code 1 is a plain "no" here and not a failure, hence the separate tests below. A commit
  // counts as its own ancestor, so equal ids give true.
  auto f = run_git(dir, {"merge-base", "--is-ancestor", std::string(a), std::string(b)}, opts,
                   keep(false, true));
  if (!f) return std::unexpected(f.error());
  if (f->exited_with(0)) return true;
  if (f->exited_with(1)) return false;
  return git_error("merge-base", *f);
}

Result<bool> has_staged_changes(const fs::path& dir, const Options& opts) {
  auto f =
      run_git(dir, {"diff", "--cached", "--quiet", "--ignore-submodules"}, opts, keep(false, true));
  if (!f) return std::unexpected(f.error());
  // With `--quiet`, code 0 means no difference and 1 means some, so the two map the other way
  // round than in `is_ancestor`.
  if (f->exited_with(0)) return false;
  if (f->exited_with(1)) return true;
  return git_error("diff", *f);
}

Result<std::map<std::string, std::string>> tree(const fs::path& dir, std::string_view commit,
                                                const Options& opts) {
  if (!is_object_id(commit)) return bad_id(commit);
  // `-z` keeps git from quoting unusual paths, and `--full-tree` makes them relative to the top of
  // the tree even when `dir` is a subdirectory.
  auto out = git_ok(dir, {"ls-tree", "-r", "-z", "--full-tree", std::string(commit)}, opts);
  if (!out) return std::unexpected(out.error());
  return parse_tree(*out);
}

std::map<std::string, std::string> parse_tree(util::ByteView out) {
  std::map<std::string, std::string> blobs;
  for (std::string_view raw : split_nul(util::as_text(out))) {
    std::string record = util::lossy_utf8(raw);
    // The first tab ends the metadata; further tabs belong to the path.
    size_t tab = record.find('\t');
    if (tab == std::string::npos) continue;
    // "<mode> <type> <id>"
    std::string_view meta(record.data(), tab);
    std::vector<std::string_view> fields;
    for (size_t i = 0; i < meta.size();) {
      size_t j = meta.find_first_of(" \t", i);
      if (j == std::string_view::npos) j = meta.size();
      if (j > i) fields.push_back(meta.substr(i, j - i));
      i = j + 1;
    }
    // Submodule entries have the type `commit` and are skipped here. Symbolic links are blobs and
    // stay in the map.
    if (fields.size() < 3 || fields[1] != "blob") continue;
    blobs.insert_or_assign(record.substr(tab + 1), std::string(fields[2]));
  }
  return blobs;
}

Result<std::vector<Changed>> changed(const fs::path& dir, std::string_view from,
                                     std::string_view to, const Options& opts) {
  if (!is_object_id(from)) return bad_id(from);
  if (!is_object_id(to)) return bad_id(to);
  // `--no-renames` reports a rename as a deletion and an addition, so each record has exactly one
  // path, which `parse_changed` counts on. `--no-abbrev` gives full ids that can be compared with
  // computed ones.
  auto out = git_ok(
      dir,
      {"diff", "--raw", "-z", "--no-renames", "--no-abbrev", std::string(from), std::string(to)},
      opts);
  if (!out) return std::unexpected(out.error());
  return parse_changed(*out);
}

std::vector<Changed> parse_changed(util::ByteView out) {
  auto fields = split_nul(util::as_text(out));
  std::vector<Changed> list;
  // With `-z` the status part and the path are separate fields, so they are taken in pairs; a last
  // field without a partner is ignored.
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    std::string status = util::lossy_utf8(fields[i]);
    std::string_view s = status;
    while (s.starts_with(':'))
      s.remove_prefix(1);
    // ":<old mode> <new mode> <old id> <new id> <status>"
    std::vector<std::string_view> parts;
    for (size_t a = 0;;) {
      size_t b = s.find(' ', a);
      parts.push_back(s.substr(a, b == std::string_view::npos ? std::string_view::npos : b - a));
      if (b == std::string_view::npos) break;
      a = b + 1;
    }
    // Both modes and both ids are needed below: `:100644 100644 <old> <new> M` splits into five
    // parts, with the ids at 2 and 3. The status letter is not used, since a missing id already
    // marks an addition or deletion.
    if (parts.size() < 4) continue;
    // The path keeps git's bytes: it names a file on disk.
    list.push_back(Changed{std::string(fields[i + 1]), id_or_none(parts[2]), id_or_none(parts[3]),
                           is_special_mode(parts[0]) || is_special_mode(parts[1])});
  }
  return list;
}

Result<void> fetch(const fs::path& dir, const Options& opts) {
  RunSpec spec = keep(false, false);
  // The deadline is a point in time covering the whole run, not a pause allowed between outputs.
  spec.deadline = Clock::now() + opts.fetch_deadline;
  auto f = run_git(dir, {"fetch", "--quiet", "--no-tags", "--no-recurse-submodules", "--all"}, opts,
                   spec);
  if (!f) return std::unexpected(f.error());
  // Tested before the general failure so that a timeout is named as such.
  if (f->timed_out) return other("git fetch timed out");
  if (!f->success()) return other("git fetch failed");
  return {};
}

Result<void> move_branch(const fs::path& dir, std::string_view branch, std::string_view old_commit,
                         std::string_view new_commit, std::string_view message,
                         const std::vector<std::string>& paths, const Options& opts) {
  if (!is_object_id(old_commit)) return bad_id(old_commit);
  if (!is_object_id(new_commit)) return bad_id(new_commit);
  std::string ref = fmt::format("refs/heads/{}", branch);
  // The old commit is the expected current value: a branch moved meanwhile
  // is left alone.
  auto moved = git_ok(dir,
                      {"update-ref", "-m", std::string(message), ref, std::string(new_commit),
                       std::string(old_commit)},
                      opts);
  if (!moved) return std::unexpected(moved.error());
  // Without a commit argument this sets the index to HEAD, which has just moved if `branch` is the
  // one checked out, as it must be here. Files on disk stay as they are. Staged entries are
  // replaced; `has_staged_changes` tells beforehand whether there are any.
  auto reset = git_ok(dir, {"reset", "-q", "--mixed"}, opts);
  if (!reset) {
    // The ids are swapped, so the new commit is now the expected value: if someone else moved the
    // branch since, the undo fails and leaves their commit in place.
    auto undone = git_ok(dir,
                         {"update-ref", "-m", "Fernhold: undo", ref, std::string(old_commit),
                          std::string(new_commit)},
                         opts);
    // Where the branch could not be put back, the error says so.
    if (!undone) {
      return util::fail(std::move(reset.error())
                            .context(fmt::format("{} stays moved ({})", branch, undone.error())));
    }
    return std::unexpected(reset.error());
  }
  // The listed files are written from the index, so this has to follow the reset; before it they
  // would get the old content. Paths not listed are left alone on disk, and an empty list starts
  // no further git run.
  if (!paths.empty()) {
    std::string input;
    for (const auto& p : paths) {
      // NUL ends each path, so the bytes go in as they are, without the quoting that `stdin_path`
      // does for line-based input.
      input += p;
      input += '\0';
    }
    auto out = git_with_input(
        dir, {"checkout", "-q", "--pathspec-from-file=-", "--pathspec-file-nul", "--"},
        util::as_bytes(input), opts);
    if (!out) return std::unexpected(out.error());
  }
  return {};
}

// ---------------------------------------------------------------- state from files

std::optional<std::string> resolve(const fs::path& git_dir, const fs::path& common_dir,
                                   std::string_view name, int depth) {
  // Ends a chain of symbolic refs that loops: depths 0 to 4 are looked up, the next gives no
  // value.
  if (depth >= 5) return std::nullopt;
  // In a linked work tree the branches live in the common directory, so it is tried first; the
  // work tree's own directory holds refs private to it. Without links both are the same directory.
  for (const fs::path* base : {&common_dir, &git_dir}) {
    auto content = read_text(*base / name);
    if (!content) continue;
    std::string_view t = util::trim_white_space(*content);
    if (t.starts_with("ref:"))
      return resolve(git_dir, common_dir, util::trim_white_space(t.substr(4)), depth + 1);
    if (is_object_id(t)) return std::string(t);
  }
  // Reached only when no loose file gave an id. A loose ref overrides its packed entry, which may
  // be older.
  auto packed = read_text(common_dir / "packed-refs");
  if (!packed) return std::nullopt;
  std::string_view rest = *packed;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    // An entry reads `<id> refs/heads/main`, and the whole ref name must match. The header line
    // fails the id test because its first word is `#`, and the `^<id>` line below a tag has no
    // space and was skipped above.
    if (line.substr(space + 1) == name && is_object_id(line.substr(0, space))) {
      return std::string(line.substr(0, space));
    }
  }
  return std::nullopt;
}

std::optional<GitState> read_state(const fs::path& root, const Options& opts) {
  fs::path dot_git = root / ".git";
  auto st = platform::status(dot_git);
  if (!st) return std::nullopt;
  fs::path git_dir;
  // `.git` is a directory in an ordinary repository and a small file naming the real directory in
  // a linked work tree or submodule.
  if (st->is_directory()) {
    git_dir = dot_git;
  } else {
    auto content = read_text(dot_git);
    if (!content || !content->starts_with("gitdir:")) return std::nullopt;
    // An absolute path replaces the root when joined.
    git_dir = root / util::trim_white_space(std::string_view(*content).substr(7));
  }
  // A linked work tree names the shared directory in `commondir`, relative to its own:
  // `.git/worktrees/x` with `../..` leads back to `.git`.
  fs::path common_dir = git_dir;
  if (auto common = read_text(git_dir / "commondir"))
    common_dir = git_dir / util::trim_white_space(*common);

  GitState state;
  // Only the first marker found is reported, so the order of the table decides which reason wins.
  // They are looked for in the work tree's own directory, since another work tree's merge does not
  // concern this one.
  for (const auto& [marker, why] : kBusyMarkers) {
    if (present(git_dir / marker)) {
      state.busy = std::string(why);
      break;
    }
  }

  auto head_file = read_text(git_dir / "HEAD");
  if (!head_file) return std::nullopt;
  std::string_view head = util::trim_white_space(*head_file);
  if (head.starts_with("ref:")) {
    std::string_view target = util::trim_white_space(head.substr(4));
    // Eleven is the length of `refs/heads/`; slashes in the branch name stay, so
    // `refs/heads/feature/x` gives `feature/x`. A target elsewhere leaves the branch unset.
    if (target.starts_with("refs/heads/")) state.branch = std::string(target.substr(11));
    state.head = resolve(git_dir, common_dir, target, 0);
    // Git is asked only when the files gave no answer, as with a ref storage that `resolve` does
    // not read. In a repository without commits this fails too, leaving a branch without a head.
    if (!state.head) {
      auto f = run_git(root, {"rev-parse", "--verify", "-q", "HEAD"}, opts, keep(true, false));
      if (f && f->success()) state.head = text(f->out);
    }
  } else if (is_object_id(head)) {
    // HEAD holding an id directly is a detached one: the head is set and the branch is not.
    state.head = std::string(head);
  }
  return state;
}

// ---------------------------------------------------------------- blob ids

bool same_blob(util::ByteView content, std::string_view id) {
  // The exact bytes are tried first, so a blob that itself stores CRLF is recognised as it is.
  if (sha1_blob_id(content) == id) return true;
  std::string_view s = util::as_text(content);
  // Without a CRLF the conversion would change nothing, so a second hash could not match either.
  if (s.find("\r\n") == std::string_view::npos) return false;
  std::string lf;
  lf.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a carriage return directly before a line feed is dropped; a lone one stays and counts
    // as content. This matches files that git checked out with CRLF line ends while their blob has
    // LF.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    lf += s[i];
  }
  return sha1_blob_id(util::as_bytes(lf)) == id;
}

}  // namespace fernhold::engine::git
