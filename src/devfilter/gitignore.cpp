#include "devfilter/gitignore.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <expected>

#include "platform/files.h"
#include "util/ascii.h"

namespace fernhold::devfilter::gitignore {

using detail::Rule;
using detail::Token;
using Op = Token::Op;

namespace {

bool is_special(char c) {
  return c == '*' || c == '?' || c == '[' || c == '\\';
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The line without its trailing characters for which `trailing` holds, unless
// a backslash escapes the first of them.
template <class Pred>
std::string_view trim_unescaped(std::string_view line, Pred trailing) {
  size_t cut = std::string_view::npos;
  for (size_t i = 0; i < line.size(); ++i) {
    if (trailing(line[i])) {
      if (cut == std::string_view::npos) cut = i;
    } else if (line[i] == '\\') {
      if (++i == line.size()) return line;
      cut = std::string_view::npos;
    } else {
      cut = std::string_view::npos;
    }
  }
  return cut == std::string_view::npos ? line : line.substr(0, cut);
}

// Named classes as in "[[:alpha:]]", over ASCII only.
bool add_named_class(std::string_view name, std::bitset<256>& set) {
  static constexpr std::pair<std::string_view, int (*)(int)> kClasses[] = {
      {"alnum", ::isalnum}, {"alpha", ::isalpha}, {"blank", ::isblank}, {"cntrl", ::iscntrl},
      {"digit", ::isdigit}, {"graph", ::isgraph}, {"lower", ::islower}, {"print", ::isprint},
      {"punct", ::ispunct}, {"space", ::isspace}, {"upper", ::isupper}, {"xdigit", ::isxdigit},
  };
  for (auto [n, test] : kClasses) {
    if (n != name) continue;
    for (int c = 0; c < 128; ++c)
      if (test(c)) set.set(static_cast<size_t>(c));
    return true;
  }
  return false;
}

using Compiled = util::Result<void>;

// Parses the class that begins at s[i] == '[' into `set` and moves i past
// its closing "]". The first member may be "]" itself, "!" or "^" negates,
// "a-z" is a range, "\x" is x, and "[:name:]" a named class.
Compiled parse_class(std::string_view s, size_t& i, std::bitset<256>& set) {
  constexpr const char* unclosed = "unclosed character class";
  size_t n = s.size();
  ++i;
  if (i >= n) return util::fail(util::Error(unclosed));
  bool negated = s[i] == '!' || s[i] == '^';
  if (negated && ++i >= n) return util::fail(util::Error(unclosed));
  int prev = -1;  // the previous member, when it can start a range
  while (true) {
    if (i >= n) return util::fail(util::Error(unclosed));
    unsigned char c = static_cast<unsigned char>(s[i]);
    int member = c;
    if (c == '\\') {
      if (++i >= n) return util::fail(util::Error(unclosed));
      member = static_cast<unsigned char>(s[i]);
      set.set(static_cast<size_t>(member));
    } else if (c == '-' && prev >= 0 && i + 1 < n && s[i + 1] != ']') {
      ++i;
      if (s[i] == '\\' && ++i >= n) return util::fail(util::Error(unclosed));
      int hi = static_cast<unsigned char>(s[i]);
      for (int x = prev; x <= hi; ++x)
        set.set(static_cast<size_t>(x));
      member = -1;
    } else if (c == '[' && i + 1 < n && s[i + 1] == ':') {
      size_t close = s.find(']', i + 2);
      if (close == std::string_view::npos) return util::fail(util::Error(unclosed));
      if (close < i + 3 || s[close - 1] != ':') {
        set.set('[');  // no ":]": an ordinary "["
      } else {
        if (!add_named_class(s.substr(i + 2, close - i - 3), set))
          return util::fail(util::Error("unknown character class"));
        i = close;
        member = -1;
      }
    } else {
      set.set(c);
    }
    prev = member;
    if (++i >= n) return util::fail(util::Error(unclosed));
    if (s[i] == ']') break;
  }
  ++i;
  if (negated) set.flip();
  return {};
}

// Turns a pattern (or the part of one that follows its literal beginning)
// into tokens. A run of two or more stars crosses directories only when it
// stands at the start or after "/" and is followed by the end or "/";
// anywhere else it is one star.
Compiled tokenize(std::string_view s, bool fold, Rule& rule) {
  size_t n = s.size();
  for (size_t i = 0; i < n;) {
    char c = s[i];
    Token t;
    if (c == '\\') {
      if (i + 1 >= n) return util::fail(util::Error("trailing backslash escapes nothing"));
      t.ch = static_cast<uint8_t>(fold ? util::ascii::lower(s[i + 1]) : s[i + 1]);
      i += 2;
    } else if (c == '?') {
      t.op = Op::Any;
      ++i;
    } else if (c == '[') {
      std::bitset<256> set;
      if (auto r = parse_class(s, i, set); !r) return r;
      if (fold) {
        for (int x = 'a'; x <= 'z'; ++x)
          if (set.test(static_cast<size_t>(x)) || set.test(static_cast<size_t>(x - 32)))
            set.set(static_cast<size_t>(x)).set(static_cast<size_t>(x - 32));
      }
      if (rule.classes.size() == 256) return util::fail(util::Error("too many character classes"));
      t.op = Op::Class;
      t.ch = static_cast<uint8_t>(rule.classes.size());
      rule.classes.push_back(set);
    } else if (c == '*') {
      size_t j = i;
      while (j < n && s[j] == '*')
        ++j;
      bool double_star = j - i >= 2 && (i == 0 || s[i - 1] == '/') &&
                         (j == n || s[j] == '/' || (s[j] == '\\' && j + 1 < n && s[j + 1] == '/'));
      t.op = double_star ? Op::StarStar : Op::Star;
      t.zero_dir = double_star && j < n && s[j] == '/';
      // "**/**/" means no more than "**/"; a run of them would make the
      // matcher try every way of sharing the directories among them.
      const size_t k = rule.tokens.size();
      if (t.zero_dir && k >= 2 && rule.tokens[k - 2].zero_dir && rule.tokens[k - 1].op == Op::Lit &&
          rule.tokens[k - 1].ch == '/') {
        i = j + 1;
        continue;
      }
      i = j;
    } else {
      t.ch = static_cast<uint8_t>(fold ? util::ascii::lower(c) : c);
      ++i;
    }
    rule.tokens.push_back(t);
  }
  return {};
}

bool is_star(const Token& t) {
  return t.op == Op::Star || t.op == Op::StarStar;
}

enum class Res { Match, NoMatch, AbortAll, AbortToStarStar };

// Glob matching with "/" as the directory separator. The abort results cut
// the backtracking short: AbortAll when the text ran out, so no later start
// of an enclosing star can help; AbortToStarStar when a single star met "/",
// which only an enclosing "**" can cross.
Res match_tokens(const Rule& rule, const Token* p, const Token* pend, const uint8_t* t,
                 const uint8_t* tend, bool fold) {
  auto f = [fold](uint8_t c) { return fold && c >= 'A' && c <= 'Z' ? uint8_t(c + 32) : c; };
  for (; p != pend; ++p, ++t) {
    if (t == tend && !is_star(*p)) return Res::AbortAll;
    switch (p->op) {
      case Op::Lit:
        if (f(*t) != p->ch) return Res::NoMatch;
        break;
      case Op::Any:
        if (*t == '/') return Res::NoMatch;
        break;
      case Op::Class:
        if (*t == '/' || !rule.classes[p->ch].test(f(*t))) return Res::NoMatch;
        break;
      case Op::Star:
      case Op::StarStar: {
        bool cross = p->op == Op::StarStar;
        // "**/" may stand for no directory at all.
        if (p->zero_dir && match_tokens(rule, p + 2, pend, t, tend, fold) == Res::Match)
          return Res::Match;
        ++p;
        if (p == pend) {
          if (!cross && std::memchr(t, '/', static_cast<size_t>(tend - t))) return Res::NoMatch;
          return Res::Match;
        }
        if (!cross && p->op == Op::Lit && p->ch == '/') {
          // One star then "/": the star takes the rest of this name.
          auto* slash =
              static_cast<const uint8_t*>(std::memchr(t, '/', static_cast<size_t>(tend - t)));
          if (!slash) return Res::NoMatch;
          t = slash;
          break;  // the loop's step consumes the "/" on both sides
        }
        for (; t != tend; ++t) {
          if (p->op == Op::Lit) {
            // Skip ahead to the next place where the following byte occurs.
            while (t != tend && (cross || *t != '/') && f(*t) != p->ch)
              ++t;
            // Out of text, or at a "/" this star cannot cross: no later start
            // can do better, here or in an enclosing star.
            if (t == tend) return Res::AbortAll;
            if (f(*t) != p->ch) return Res::AbortToStarStar;
          }
          Res r = match_tokens(rule, p, pend, t, tend, fold);
          if (r != Res::NoMatch) {
            if (!cross || r != Res::AbortToStarStar) return r;
          } else if (!cross && *t == '/') {
            return Res::AbortToStarStar;
          }
        }
        return Res::AbortAll;
      }
    }
  }
  return t == tend ? Res::Match : Res::NoMatch;
}

bool one_byte(const Rule& rule, const Token& t, uint8_t c, bool fold) {
  if (fold && c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c + 32);
  switch (t.op) {
    case Op::Lit:
      return c == t.ch;
    case Op::Any:
      return c != '/';
    case Op::Class:
      return c != '/' && rule.classes[t.ch].test(c);
    default:
      return false;
  }
}

// Works out the fixed tokens at both ends (see Rule::head).
void measure(Rule& rule) {
  const auto& toks = rule.tokens;
  size_t n = toks.size();
  while (rule.head < n && !is_star(toks[rule.head]))
    ++rule.head;
  rule.starred = rule.head < n;
  if (!rule.starred) {
    rule.fixed = n;
    return;
  }
  size_t last = n;
  while (!is_star(toks[last - 1]))
    --last;
  size_t first_fixed = last;
  if (toks[last - 1].zero_dir) ++first_fixed;  // the "/" of "**/" is optional
  rule.tail = n - std::min(first_fixed, n);
  rule.fixed = rule.head + rule.tail;
  for (size_t i = rule.head; i < n - rule.tail; ++i) {
    bool optional_slash = i > 0 && toks[i - 1].zero_dir;
    if (!is_star(toks[i]) && !optional_slash) ++rule.fixed;
  }
}

bool glob(const Rule& rule, std::string_view text, bool fold) {
  auto* t = reinterpret_cast<const uint8_t*>(text.data());
  size_t n = text.size();
  if (rule.starred ? n < rule.fixed : n != rule.fixed) return false;
  for (size_t i = 0; i < rule.head; ++i)
    if (!one_byte(rule, rule.tokens[i], t[i], fold)) return false;
  const Token* tail = rule.tokens.data() + rule.tokens.size() - rule.tail;
  for (size_t i = 0; i < rule.tail; ++i)
    if (!one_byte(rule, tail[i], t[n - rule.tail + i], fold)) return false;
  const Token* p = rule.tokens.data();
  return match_tokens(rule, p, p + rule.tokens.size(), t, t + n, fold) == Res::Match;
}

bool all_literal(const Rule& rule, size_t from) {
  for (size_t i = from; i < rule.tokens.size(); ++i)
    if (rule.tokens[i].op != Op::Lit) return false;
  return true;
}

std::string literal_of(const Rule& rule, size_t from) {
  std::string out;
  for (size_t i = from; i < rule.tokens.size(); ++i)
    out += static_cast<char>(rule.tokens[i].ch);
  return out;
}

// One line as a rule: none for comments and lines without a pattern, the
// message when the pattern is malformed.
util::Result<std::optional<Rule>> compile(std::string_view line, bool fold) {
  if (line.empty() || line[0] == '#') return std::nullopt;
  Rule rule;
  rule.text = std::string(trim_unescaped(line, is_space));
  // Only unescaped trailing spaces are no part of the pattern.
  std::string_view pat = trim_unescaped(line, [](char c) { return c == ' '; });
  if (!pat.empty() && pat[0] == '!') {
    rule.whitelist = true;
    pat.remove_prefix(1);
  }
  if (!pat.empty() && pat.back() == '/') {
    rule.dir_only = true;
    pat.remove_suffix(1);
  }
  if (pat.empty()) return std::nullopt;
  rule.anchored = pat.find('/') != std::string_view::npos;
  if (rule.anchored) {
    if (pat[0] == '/') pat.remove_prefix(1);
    // The literal beginning is compared as it is; what follows is a pattern
    // of its own, so "**" right after the beginning counts as leading.
    size_t prefix = 0;
    while (prefix < pat.size() && !is_special(pat[prefix]))
      ++prefix;
    rule.literal =
        fold ? util::ascii::lowered(pat.substr(0, prefix)) : std::string(pat.substr(0, prefix));
    if (auto r = tokenize(pat.substr(prefix), fold, rule); !r) return std::unexpected(r.error());
    rule.kind = rule.tokens.empty() ? Rule::Kind::Exact : Rule::Kind::Glob;
    measure(rule);
    return rule;
  }
  if (auto r = tokenize(pat, fold, rule); !r) return std::unexpected(r.error());
  if (all_literal(rule, 0)) {
    rule.kind = Rule::Kind::Exact;
    rule.literal = literal_of(rule, 0);
    rule.tokens.clear();
  } else if (rule.tokens[0].op == Op::Star && all_literal(rule, 1)) {
    rule.kind = Rule::Kind::Suffix;
    rule.literal = literal_of(rule, 1);
    rule.tokens.clear();
  }
  measure(rule);
  return rule;
}

}  // namespace

bool Matcher::matches(const Rule& rule, std::string_view rel, std::string_view base) const {
  switch (rule.kind) {
    case Rule::Kind::Exact:
      return (rule.anchored ? rel : base) == rule.literal;
    case Rule::Kind::Suffix:
      return base.ends_with(rule.literal);
    case Rule::Kind::Glob:
      if (!rule.anchored) return glob(rule, base, fold_);
      return rel.starts_with(rule.literal) && glob(rule, rel.substr(rule.literal.size()), fold_);
  }
  return false;
}

Match Matcher::matched(std::string_view path, bool is_dir) const {
  std::string_view rel = path;
  if (!root_.empty()) {
    if (!path.starts_with(root_)) return {};
    rel.remove_prefix(root_.size());
    if (root_.back() != '/') {
      if (rel.empty() || rel[0] != '/') return {};
      rel.remove_prefix(1);
    }
  }
  if (rel.empty()) return {};
  std::string folded;
  if (fold_) {
    folded = util::ascii::lowered(rel);
    rel = folded;
  }
  size_t slash = rel.rfind('/');
  std::string_view base = slash == std::string_view::npos ? rel : rel.substr(slash + 1);

  int64_t best = -1;
  auto consider = [&](const Ids& ids, std::string_view key) {
    if (ids.empty()) return;
    auto it = ids.find(key);
    if (it == ids.end()) return;
    for (auto i = it->second.rbegin(); i != it->second.rend(); ++i) {
      if (static_cast<int64_t>(*i) <= best) return;
      if (rules_[*i].dir_only && !is_dir) continue;
      best = *i;
      return;
    }
  };
  consider(names_, base);
  consider(paths_, rel);
  if (size_t dot = base.rfind('.'); dot != std::string_view::npos)
    consider(exts_, base.substr(dot + 1));
  for (auto i = others_.rbegin(); i != others_.rend(); ++i) {
    if (static_cast<int64_t>(*i) <= best) break;
    const Rule& rule = rules_[*i];
    if (rule.dir_only && !is_dir) continue;
    if (matches(rule, rel, base)) {
      best = *i;
      break;
    }
  }
  if (best < 0) return {};
  const Rule& rule = rules_[static_cast<size_t>(best)];
  return {rule.whitelist ? Match::Kind::Whitelist : Match::Kind::Ignore, rule.text};
}

Builder::Builder(std::string root, bool ignore_case) : m_(std::make_shared<Matcher>()) {
  m_->root_ = std::move(root);
  m_->fold_ = ignore_case;
}

std::optional<std::string> Builder::add_line(std::string_view line) {
  auto rule = compile(line, m_->fold_);
  if (!rule) return rule.error().message();
  if (!*rule) return std::nullopt;
  Matcher& m = *m_;
  auto id = static_cast<uint32_t>(m.rules_.size());
  const Rule& r = m.rules_.emplace_back(std::move(**rule));
  if (r.kind == Rule::Kind::Exact) {
    (r.anchored ? m.paths_ : m.names_)[r.literal].push_back(id);
  } else if (r.kind == Rule::Kind::Suffix && r.literal.size() > 1 && r.literal[0] == '.' &&
             r.literal.find('.', 1) == std::string::npos) {
    m.exts_[r.literal.substr(1)].push_back(id);
  } else {
    m.others_.push_back(id);
  }
  return std::nullopt;
}

Result<std::vector<Problem>> Builder::add_file(const std::filesystem::path& file) {
  // Never block on a pipe or device that carries a rules file's name.
  auto text = platform::read_regular(file);
  if (!text) return std::unexpected(std::move(text.error()));

  std::string_view rest = *text;
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  return add_text(rest);
}

std::vector<Problem> Builder::add_text(std::string_view text) {
  std::vector<Problem> problems;
  for (unsigned number = 1; !text.empty(); ++number) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto message = add_line(line)) problems.push_back({number, std::move(*message)});
  }
  return problems;
}

std::shared_ptr<const Matcher> Builder::build() {
  return std::move(m_);
}

}  // namespace fernhold::devfilter::gitignore
