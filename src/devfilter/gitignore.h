#pragma once

// Matching of gitignore rules, with git's syntax and precedence: "*", "?",
// "[...]" classes, "**" before, between and after slashes, backslash escapes,
// "!" whitelists, a trailing "/" for directories only, anchoring by an inner
// or leading "/", and the last matching line deciding. Unlike git's own
// matcher, an answer names the line that decided.

#include <bitset>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "devfilter/error.h"
#include "util/string_hash.h"

namespace fernhold::devfilter::gitignore {

struct Match {
  enum class Kind { None, Ignore, Whitelist };
  Kind kind = Kind::None;
  // The deciding line as written, without trailing white space; it lives as
  // long as the matcher.
  std::string_view rule;

  explicit operator bool() const { return kind != Kind::None; }
};

// A line of a rules file that cannot be used as a pattern.
struct Problem {
  unsigned line = 0;
  std::string message;
  friend bool operator==(const Problem&, const Problem&) = default;
};

namespace detail {

struct Token {
  enum class Op : uint8_t { Lit, Any, Class, Star, StarStar };
  Op op = Op::Lit;
  uint8_t ch = 0;         // Lit: the byte; Class: index into the rule's classes
  bool zero_dir = false;  // StarStar followed by "/": may also match no directory
};

struct Rule {
  enum class Kind : uint8_t { Exact, Suffix, Glob };
  std::string text;  // the line as shown to users
  bool whitelist = false;
  bool dir_only = false;
  bool anchored = false;  // matched against the whole relative path, else the last name
  Kind kind = Kind::Glob;
  // Exact: the name or path; Suffix: the ending after the leading "*";
  // anchored Glob: the literal beginning that precedes the first wildcard.
  std::string literal;
  std::vector<Token> tokens;
  std::vector<std::bitset<256>> classes;
  // Tokens before the first star and after the last one each take exactly
  // one byte at the text's ends, which rules most texts out cheaply.
  size_t head = 0;
  size_t tail = 0;
  size_t fixed = 0;      // bytes every match takes outside stars
  bool starred = false;  // without stars a match is exactly `fixed` bytes long
};

}  // namespace detail

// The rules of one directory's files, immutable once built.
class Matcher {
 public:
  // How `path` (a full path below the root) is matched; only the path itself
  // is looked at, not its parent directories.
  Match matched(std::string_view path, bool is_dir) const;

  const std::string& root() const { return root_; }
  size_t size() const { return rules_.size(); }

 private:
  friend class Builder;
  using Ids =
      std::unordered_map<std::string, std::vector<uint32_t>, util::StringHash, std::equal_to<>>;

  bool matches(const detail::Rule& rule, std::string_view rel, std::string_view base) const;

  std::string root_;
  bool fold_ = false;
  std::vector<detail::Rule> rules_;
  // Rule numbers in ascending order, by the fastest test that decides them.
  Ids names_;  // a whole last name
  Ids paths_;  // a whole relative path
  Ids exts_;   // "*.ext": an extension of the last name
  std::vector<uint32_t> others_;
};

class Builder {
 public:
  // Rules of files in `root`; `ignore_case` folds ASCII letters.
  Builder(std::string root, bool ignore_case);

  // Adds one line; the message when it cannot be a pattern.
  std::optional<std::string> add_line(std::string_view line);
  // Adds every line of a text; lines end at "\n", a "\r" before it is
  // dropped, and a last line without one counts. Returns the lines it could
  // not use, numbered from 1.
  std::vector<Problem> add_text(std::string_view text);
  // Adds every line of a regular file (following links); the lines it could
  // not use. Fails when the file cannot be opened or is not a regular file.
  [[nodiscard]] Result<std::vector<Problem>> add_file(const std::filesystem::path& file);

  std::shared_ptr<const Matcher> build();

 private:
  std::shared_ptr<Matcher> m_;
};

}  // namespace fernhold::devfilter::gitignore
