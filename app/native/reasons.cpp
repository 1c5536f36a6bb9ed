/*
 * Words the reasons for refused arguments: found names the JSON value, invalid_type sets it
 * against what was expected, and unsigned_at_most uses both for numbers.
 */
#include "app/native/reasons.h"

#include <fmt/format.h>

namespace fernhold::app {
namespace json = util::json;

std::string found(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::Null:
      return "null";
    case json::Value::Type::Bool:
      return fmt::format("boolean `{}`", v.boolean());
    case json::Value::Type::Unsigned:
      return fmt::format("integer `{}`", v.unsigned_value());
    case json::Value::Type::Negative:
      return fmt::format("integer `{}`", v.negative_value());
    case json::Value::Type::Float:
      return fmt::format("floating point `{}`", v.text());
    case json::Value::Type::String:
      return "string " + debug_quote(v.text());
    case json::Value::Type::Array:
      return "sequence";
    case json::Value::Type::Object:
      return "map";
  }
  return "value";
}

std::string invalid_type(const json::Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found(v), expected);
}

std::expected<uint64_t, std::string> unsigned_at_most(const json::Value& v, uint64_t max,
                                                      std::string_view expected) {
  // The type is tested first, so a negative or floating point value fails whatever its size. With
  // max 255, the value 300 fails as "integer `300`".
  if (v.type() == json::Value::Type::Unsigned && v.unsigned_value() <= max) {
    return v.unsigned_value();
  }
  return std::unexpected(invalid_type(v, expected));
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  // Unsigned, because a signed char would make bytes from 0x80 up negative and so below 0x20, and
  // UTF-8 text would be escaped byte by byte.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace fernhold::app
