#include "util/json.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace fernhold::util::json {
namespace {

// Documents we read are shallow; a limit keeps a hostile one from exhausting
// the stack when the tree is torn down.
constexpr size_t kMaxDepth = 128;

class TreeBuilder {
 public:
  using Json = nlohmann::json;

  bool null() { return add(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.type = Value::Type::Bool;
    v.boolean = b;
    return add(std::move(v));
  }
  bool number_integer(Json::number_integer_t n) {
    Value v;
    if (n >= 0) {
      v.type = Value::Type::Unsigned;
      v.unsigned_value = static_cast<uint64_t>(n);
    } else {
      v.type = Value::Type::Negative;
      v.negative_value = n;
    }
    return add(std::move(v));
  }
  bool number_unsigned(Json::number_unsigned_t n) {
    Value v;
    v.type = Value::Type::Unsigned;
    v.unsigned_value = n;
    return add(std::move(v));
  }
  bool number_float(Json::number_float_t, const Json::string_t& literal) {
    Value v;
    v.type = Value::Type::Float;
    v.text = literal;
    return add(std::move(v));
  }
  bool string(Json::string_t& s) {
    Value v;
    v.type = Value::Type::String;
    v.text = std::move(s);
    return add(std::move(v));
  }
  bool binary(Json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(size_t) { return open(Value::Type::Object); }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(Value::Type::Array); }
  bool end_array() { return close(); }
  bool key(Json::string_t& k) {
    keys_.push_back(std::move(k));
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string msg = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto p = msg.find("] "); msg.starts_with("[json.exception") && p != std::string::npos) {
      msg.erase(0, p + 2);
    }
    return fail(msg);
  }

  Result<Value> result() {
    if (!error_.empty()) return std::unexpected(error_);
    if (!done_) return std::unexpected("unexpected end of input");
    return std::move(root_);
  }

 private:
  bool fail(std::string msg) {
    if (error_.empty()) error_ = std::move(msg);
    return false;
  }
  bool open(Value::Type t) {
    if (stack_.size() >= kMaxDepth) return fail("nesting too deep");
    Value v;
    v.type = t;
    stack_.push_back(std::move(v));
    return true;
  }
  bool close() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(v));
  }
  bool add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    Value& parent = stack_.back();
    if (parent.type == Value::Type::Array) {
      parent.items.push_back(std::move(v));
    } else {
      parent.members.emplace_back(std::move(keys_.back()), std::move(v));
      keys_.pop_back();
    }
    return true;
  }

  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  Value root_;
  bool done_ = false;
  std::string error_;
};

std::string field_prefix(std::string_view field) {
  return field.empty() ? std::string() : fmt::format("field `{}`: ", field);
}

Error invalid(const Value& v, std::string_view field, std::string_view expected) {
  return fmt::format("{}invalid {}, expected {}", field_prefix(field), v.describe(), expected);
}

}  // namespace

std::string Value::describe() const {
  switch (type) {
    case Type::Null: return "null";
    case Type::Bool: return boolean ? "boolean `true`" : "boolean `false`";
    case Type::Unsigned: return fmt::format("integer `{}`", unsigned_value);
    case Type::Negative: return fmt::format("integer `{}`", negative_value);
    case Type::Float: return fmt::format("number `{}`", text);
    case Type::String: return "a string";
    case Type::Array: return "an array";
    case Type::Object: return "an object";
  }
  return "a value";
}

Result<Value> parse(std::string_view text) {
  TreeBuilder builder;
  nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                            /*strict=*/true);
  return builder.result();
}

Result<std::string> as_string(const Value& v, std::string_view field) {
  if (v.type != Value::Type::String) return std::unexpected(invalid(v, field, "a string"));
  return v.text;
}

Result<bool> as_bool(const Value& v, std::string_view field) {
  if (v.type != Value::Type::Bool) return std::unexpected(invalid(v, field, "a boolean"));
  return v.boolean;
}

Result<uint64_t> as_u64(const Value& v, std::string_view field) {
  if (v.type != Value::Type::Unsigned) {
    return std::unexpected(invalid(v, field, "an unsigned 64-bit integer"));
  }
  return v.unsigned_value;
}

Result<uint32_t> as_u32(const Value& v, std::string_view field) {
  if (v.type != Value::Type::Unsigned || v.unsigned_value > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(invalid(v, field, "an unsigned 32-bit integer"));
  }
  return static_cast<uint32_t>(v.unsigned_value);
}

Result<int64_t> as_i64(const Value& v, std::string_view field) {
  if (v.type == Value::Type::Negative) return v.negative_value;
  if (v.type == Value::Type::Unsigned &&
      v.unsigned_value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(v.unsigned_value);
  }
  return std::unexpected(invalid(v, field, "a signed 64-bit integer"));
}

Result<Object> Object::of(const Value& v, std::string_view what) {
  if (v.type != Value::Type::Object) {
    return std::unexpected(fmt::format("invalid {}, expected {}", v.describe(), what));
  }
  return Object(&v, what);
}

Result<const Value*> Object::find(std::string_view key) const {
  const Value* found = nullptr;
  for (const auto& [k, v] : v_->members) {
    if (k != key) continue;
    if (found) return std::unexpected(fmt::format("duplicate field `{}`", key));
    found = &v;
  }
  return found;
}

Result<const Value*> Object::need(std::string_view key) const {
  auto v = find(key);
  if (v && *v == nullptr) return std::unexpected(fmt::format("missing field `{}`", key));
  return v;
}

Result<std::string> Object::str(std::string_view key) const {
  auto v = need(key);
  if (!v) return std::unexpected(v.error());
  return as_string(**v, key);
}

Result<bool> Object::boolean(std::string_view key) const {
  auto v = need(key);
  if (!v) return std::unexpected(v.error());
  return as_bool(**v, key);
}

Result<uint64_t> Object::u64(std::string_view key) const {
  auto v = need(key);
  if (!v) return std::unexpected(v.error());
  return as_u64(**v, key);
}

Result<uint32_t> Object::u32(std::string_view key) const {
  auto v = need(key);
  if (!v) return std::unexpected(v.error());
  return as_u32(**v, key);
}

Result<int64_t> Object::i64(std::string_view key) const {
  auto v = need(key);
  if (!v) return std::unexpected(v.error());
  return as_i64(**v, key);
}

Result<std::string> Object::str_or(std::string_view key, std::string fallback) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (*v == nullptr) return fallback;
  return as_string(**v, key);
}

Result<int64_t> Object::i64_or(std::string_view key, int64_t fallback) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (*v == nullptr) return fallback;
  return as_i64(**v, key);
}

Result<std::optional<std::string>> Object::nullable_str(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (*v == nullptr || (*v)->is_null()) return std::optional<std::string>{};
  auto s = as_string(**v, key);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

Error Object::wrong_type(const Value& v, std::string_view key, std::string_view expected) {
  return invalid(v, key, expected);
}

// ---- writing ----

std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

void Writer::newline() {
  out_ += '\n';
  out_.append(levels_.size() * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (!level.empty) out_ += ',';
  level.empty = false;
  if (pretty_) newline();
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  levels_.push_back({});
  return *this;
}

Writer& Writer::close(char bracket) {
  bool empty = levels_.back().empty;
  levels_.pop_back();
  if (pretty_ && !empty) newline();
  out_ += bracket;
  return *this;
}

Writer& Writer::end_object() { return close('}'); }

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  levels_.push_back({});
  return *this;
}

Writer& Writer::end_array() { return close(']'); }

Writer& Writer::key(std::string_view k) {
  before_value();
  out_ += quote(k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  out_ += quote(s);
  return *this;
}

Writer& Writer::u64(uint64_t n) {
  before_value();
  out_ += fmt::format_int(n).str();
  return *this;
}

Writer& Writer::i64(int64_t n) {
  before_value();
  out_ += fmt::format_int(n).str();
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

}  // namespace fernhold::util::json
