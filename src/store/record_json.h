#pragma once

// Helpers shared by the store's JSON record readers and writers; not part of
// the store's interface.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "util/json.h"

namespace fernhold::store::record_json {

// Reads one field into `target`, returning the reader's error from the
// enclosing function on failure.
#define FERNHOLD_READ_INTO(target, expr)                             \
  do {                                                               \
    auto read_result_ = (expr);                                      \
    if (!read_result_) return std::unexpected(read_result_.error()); \
    target = std::move(*read_result_);                               \
  } while (false)

// A record's compact JSON text, from its `write(Writer&)`.
template <class T>
std::string compact(const T& record) {
  util::json::Writer w;
  record.write(w);
  return w.take();
}

// A record from JSON text, through its static `read(const Value&)`.
template <class T>
[[nodiscard]] util::json::Result<T> parse(std::string_view text) {
  auto v = util::json::parse(text);
  if (!v) return std::unexpected(v.error());
  return T::read(*v);
}

}  // namespace fernhold::store::record_json
