#pragma once

// Letter case of the ASCII letters A-Z and a-z only: lower-casing and
// comparisons that leave every other byte, UTF-8 included, as it is. Not
// locale-dependent, unlike std::tolower.

#include <string>
#include <string_view>

namespace fernhold::util::ascii {

inline char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

inline std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = lower(c);
  return out;
}

// `s` lower-cased into `buf`, whose storage is reused from call to call.
inline std::string_view lower_into(std::string& buf, std::string_view s) {
  buf.assign(s);
  for (char& c : buf)
    c = lower(c);
  return buf;
}

inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

inline bool iends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

inline bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace fernhold::util::ascii
