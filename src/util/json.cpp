/*
 * Parses JSON into a flat tape of nodes, reads it back through typed accessors, and writes JSON
 * text. The nlohmann parser reports each token to a builder: TapeBuilder appends nodes and texts,
 * and StreamingBuilder wraps it to pass the items of chosen arrays to a sink one by one. A builder
 * stops the parse by returning false, and the reason is fetched afterwards through result().
 * Values refer to the tape by pointer and index, so the Document that owns it must outlive them.
 */
#include "util/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <istream>
#include <limits>
#include <nlohmann/json.hpp>

namespace fernhold::util::json {
namespace {

// Documents we read are shallow; a limit keeps a hostile one from running
// away with the builder's stack.
constexpr size_t kMaxDepth = 128;

}  // namespace

// Every value of a document in document order (a value's children follow it
// directly), and every text in one buffer.
struct Tape {
  // For [1, [2, 3], 4] the nodes are the outer array, 1, the inner array, 2, 3 and 4, with `end`
  // values 6, 2, 5, 4, 5 and 6. Following `end` leads to the next sibling without visiting the
  // children.
  struct Node {
    Value::Type type = Value::Type::Null;
    bool boolean = false;
    uint32_t end = 0;                  // index just past this value's children
    uint32_t count = 0;                // items or members
    uint32_t key_at = 0, key_len = 0;  // the member's key, when in an object
    // `type` decides which member may be read: `text` for String and Float, `negative_value` for
    // Negative, `unsigned_value` for Unsigned. The other types leave it at 0.
    union {
      uint64_t unsigned_value;
      int64_t negative_value;
      struct {
        uint32_t at, len;
      } text;
    };
    Node() : unsigned_value(0) {}
  };
  std::vector<Node> nodes;
  std::string chars;

  std::string_view slice(uint32_t at, uint32_t len) const { return {chars.data() + at, len}; }
};

// Receives the parser's events and appends to the tape. Scalars and containers alike go through
// add, which ties each one to the innermost open container; open_ is the stack of those
// containers.
class TapeBuilder {
 public:
  using Json = nlohmann::json;

  bool null() { return add(Value::Type::Null); }
  bool boolean(bool b) {
    if (!add(Value::Type::Bool)) return false;
    tape_->nodes.back().boolean = b;
    return true;
  }
  bool number_integer(Json::number_integer_t n) {
    // Integers from zero up are stored as Unsigned whichever event brings them, so a Negative node
    // holds only values below zero.
    if (n >= 0) return number_unsigned(static_cast<uint64_t>(n));
    if (!add(Value::Type::Negative)) return false;
    tape_->nodes.back().negative_value = n;
    return true;
  }
  bool number_unsigned(Json::number_unsigned_t n) {
    if (!add(Value::Type::Unsigned)) return false;
    tape_->nodes.back().unsigned_value = n;
    return true;
  }
  // Keeps the number as it was written rather than the converted double, so no digits are lost.
  bool number_float(Json::number_float_t, const Json::string_t& literal) {
    return add_text(Value::Type::Float, literal);
  }
  bool string(Json::string_t& s) { return add_text(Value::Type::String, s); }
  bool binary(Json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(size_t) { return open(Value::Type::Object); }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(Value::Type::Array); }
  bool end_array() { return close(); }
  bool key(Json::string_t& k) {
    // The key's position waits in key_at_ and key_len_ until the value that follows is added and
    // copies it into its node.
    if (!store(k, key_at_)) return false;
    key_len_ = static_cast<uint32_t>(k.size());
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

  // Arrays and objects still open.
  size_t depth() const { return open_.size(); }

  // Call this once, after the parse: success moves the tape out of the builder. A recorded error
  // takes precedence over the check for an incomplete document.
  Result<Document> result() {
    if (!error_.empty()) return util::fail(Error(error_));
    if (tape_->nodes.empty() || !open_.empty()) return util::fail(Error("unexpected end of input"));
    return Document(std::move(tape_));
  }

 private:
  bool fail(std::string msg) {
    if (error_.empty()) error_ = std::move(msg);
    return false;
  }
  // Appends `s` to the text buffer, whose offsets must fit 32 bits.
  bool store(std::string_view s, uint32_t& at) {
    if (tape_->chars.size() + s.size() > UINT32_MAX) return fail("document too large");
    at = static_cast<uint32_t>(tape_->chars.size());
    tape_->chars.append(s);
    return true;
  }
  // Appends one node, counts it in its parent and, inside an object, gives it the pending key.
  // `end` starts just past the node itself, which is final for a scalar; close moves it for a
  // container.
  bool add(Value::Type type) {
    auto& nodes = tape_->nodes;
    if (nodes.size() >= UINT32_MAX) return fail("document too large");
    if (!open_.empty()) {
      // This reference must not be used after the push_back below, which may move the nodes.
      Tape::Node& parent = nodes[open_.back()];
      ++parent.count;
    }
    Tape::Node node;
    node.type = type;
    if (!open_.empty() && nodes[open_.back()].type == Value::Type::Object) {
      node.key_at = key_at_;
      node.key_len = key_len_;
    }
    node.end = static_cast<uint32_t>(nodes.size() + 1);
    nodes.push_back(node);
    return true;
  }
  bool add_text(Value::Type type, std::string_view s) {
    uint32_t at;
    if (!store(s, at) || !add(type)) return false;
    tape_->nodes.back().text = {at, static_cast<uint32_t>(s.size())};
    return true;
  }
  bool open(Value::Type type) {
    // Tested before the new container is added: 128 nested levels pass, the 129th fails.
    if (open_.size() >= kMaxDepth) return fail("nesting too deep");
    if (!add(type)) return false;
    open_.push_back(static_cast<uint32_t>(tape_->nodes.size() - 1));
    return true;
  }
  bool close() {
    // Whatever was added since the opening lies inside this container, so the node count is its
    // end: an array at index 2 holding two numbers gets 5.
    tape_->nodes[open_.back()].end = static_cast<uint32_t>(tape_->nodes.size());
    open_.pop_back();
    return true;
  }

  // Held on the heap so that its address stays the same when ownership passes to the Document,
  // whose values point at it.
  std::unique_ptr<Tape> tape_ = std::make_unique<Tape>();
  std::vector<uint32_t> open_;  // indexes of the arrays and objects still open
  uint32_t key_at_ = 0, key_len_ = 0;
  std::string error_;
};

namespace {

std::string field_prefix(std::string_view field) {
  return field.empty() ? std::string() : fmt::format("field `{}`: ", field);
}

// A string in a numeric field reads "field `size`: invalid a string, expected an unsigned 64-bit
// integer"; with an empty field name the prefix is left out.
Error invalid(const Value& v, std::string_view field, std::string_view expected) {
  return Error(
      fmt::format("{}invalid {}, expected {}", field_prefix(field), v.describe(), expected));
}

const Tape::Node& node(const Tape* tape, uint32_t index) {
  return tape->nodes[index];
}

}  // namespace

Value::Type Value::type() const {
  return node(tape_, index_).type;
}
bool Value::boolean() const {
  return node(tape_, index_).boolean;
}
uint64_t Value::unsigned_value() const {
  return node(tape_, index_).unsigned_value;
}
int64_t Value::negative_value() const {
  return node(tape_, index_).negative_value;
}
size_t Value::size() const {
  return node(tape_, index_).count;
}

std::string_view Value::text() const {
  const Tape::Node& n = node(tape_, index_);
  // Only these two types keep a text position in the union; for others its bits mean something
  // else. A Float yields its literal as written.
  if (n.type != Type::String && n.type != Type::Float) return {};
  return tape_->slice(n.text.at, n.text.len);
}

// Gives the next sibling's index or, after the last child, the container's own end, which is where
// iteration stops.
uint32_t Value::next_of(const Tape* tape, uint32_t index) {
  return node(tape, index).end;
}

template <>
Value Value::Range<Value>::iterator::at() const {
  return Value(tape_, index_);
}

template <>
Value::Member Value::Range<Value::Member>::iterator::at() const {
  const Tape::Node& n = node(tape_, index_);
  return {tape_->slice(n.key_at, n.key_len), Value(tape_, index_)};
}

Value::Range<Value> Value::items() const {
  const Tape::Node& n = node(tape_, index_);
  // For any other type the range starts at its end, so looping over a non-array visits nothing.
  // members() does the same for non-objects.
  uint32_t first = n.type == Type::Array ? index_ + 1 : n.end;
  return {{tape_, first}, {tape_, n.end}};
}

Value::Range<Value::Member> Value::members() const {
  const Tape::Node& n = node(tape_, index_);
  uint32_t first = n.type == Type::Object ? index_ + 1 : n.end;
  return {{tape_, first}, {tape_, n.end}};
}

// Wording for error messages. Strings, arrays and objects are named without their content, which
// keeps a message short however large the value is.
std::string Value::describe() const {
  switch (type()) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return boolean() ? "boolean `true`" : "boolean `false`";
    case Type::Unsigned:
      return fmt::format("integer `{}`", unsigned_value());
    case Type::Negative:
      return fmt::format("integer `{}`", negative_value());
    case Type::Float:
      return fmt::format("number `{}`", text());
    case Type::String:
      return "a string";
    case Type::Array:
      return "an array";
    case Type::Object:
      return "an object";
  }
  return "a value";
}

// The base is initialised before owned_, so tape.get() is read before the move empties `tape`.
// Index 0 is the root value.
Document::Document(std::unique_ptr<Tape> tape) : Value(tape.get(), 0), owned_(std::move(tape)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Result<Document> parse(std::string_view text) {
  TapeBuilder builder;
  // The returned flag can be ignored because the builder holds either the error or the finished
  // tape. Strict mode makes further text after the document an error.
  nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                            nlohmann::json::input_format_t::json,
                            /*strict=*/true);
  return builder.result();
}

namespace {

// Builds the document without the items of the streamed arrays, each of
// which is built on a tape of its own and handed to the sink once complete.
class StreamingBuilder {
 public:
  using Json = nlohmann::json;

  StreamingBuilder(std::span<const std::string_view> streamed, const ItemSink& sink)
      : streamed_(streamed), sink_(sink) {}

  bool null() {
    return value([](TapeBuilder& b) { return b.null(); });
  }
  bool boolean(bool v) {
    return value([v](TapeBuilder& b) { return b.boolean(v); });
  }
  bool number_integer(Json::number_integer_t n) {
    return value([n](TapeBuilder& b) { return b.number_integer(n); });
  }
  bool number_unsigned(Json::number_unsigned_t n) {
    return value([n](TapeBuilder& b) { return b.number_unsigned(n); });
  }
  bool number_float(Json::number_float_t f, const Json::string_t& literal) {
    return value([&](TapeBuilder& b) { return b.number_float(f, literal); });
  }
  bool string(Json::string_t& s) {
    return value([&](TapeBuilder& b) { return b.string(s); });
  }
  bool binary(Json::binary_t& v) { return outer_.binary(v); }
  bool key(Json::string_t& k) {
    // Keys inside an item must not reach last_key_, which has to go on naming the streamed array
    // for the sink.
    if (item_) return item_->key(k);
    if (outer_.depth() == 1) last_key_ = k;
    return outer_.key(k);
  }
  bool start_object(size_t n) {
    return open([n](TapeBuilder& b) { return b.start_object(n); });
  }
  // Streams only at depth 1, where last_key_ names the array; the same key further down builds an
  // ordinary array. With "items" streamed, {"items":[{"a":1},2]} calls the sink with {"a":1} and
  // then 2, and the document becomes {"items":[]}.
  bool start_array(size_t n) {
    if (!streaming_ && !item_ && outer_.depth() == 1 &&
        std::ranges::find(streamed_, std::string_view(last_key_)) != streamed_.end()) {
      // The array stays in the document, empty.
      streaming_ = true;
      return outer_.start_array(n);
    }
    return open([n](TapeBuilder& b) { return b.start_array(n); });
  }
  bool end_object() {
    return close([](TapeBuilder& b) { return b.end_object(); });
  }
  bool end_array() {
    // With no item under construction the bracket ends the streamed array itself; otherwise it
    // ends an array within the item.
    if (streaming_ && !item_) {
      streaming_ = false;
      return outer_.end_array();
    }
    return close([](TapeBuilder& b) { return b.end_array(); });
  }
  bool parse_error(size_t at, const std::string& token, const nlohmann::detail::exception& e) {
    // The item is told as well, because result() looks at its error before the document's.
    if (item_) item_->parse_error(at, token, e);
    return outer_.parse_error(at, token, e);
  }

  Result<Document> result() {
    // The order matters. When an item fails midway, its reason is held only by the item, while the
    // outer document, still open, would merely report an unexpected end of input.
    if (failure_) return util::fail(std::move(*failure_));
    if (item_) {
      if (auto r = item_->result(); !r) return util::fail(std::move(r.error()));
    }
    return outer_.result();
  }

 private:
  // Routes a scalar. Within an item it goes to that item's tape; directly inside a streamed array
  // it is a complete item and is emitted at once; anywhere else it belongs to the document.
  template <class F>
  bool value(F&& add) {
    if (item_) return add(*item_) && (item_->depth() > 0 || emit());
    if (streaming_) {
      item_.emplace();
      return add(*item_) && emit();
    }
    return add(outer_);
  }
  template <class F>
  bool open(F&& add) {
    // A container directly inside a streamed array begins a new item; one nested deeper continues
    // the item already there.
    if (!item_ && streaming_) item_.emplace();
    return add(item_ ? *item_ : outer_);
  }
  template <class F>
  bool close(F&& end) {
    if (!item_) return end(outer_);
    // Depth 0 after the bracket means that the item's outermost container has closed, so the item
    // is complete.
    return end(*item_) && (item_->depth() > 0 || emit());
  }
  // Hands the finished item to the sink. item_ is reset first so that the next value starts on a
  // fresh tape. The item's document is local to this call, so a sink must not hold on to values
  // that point into it.
  bool emit() {
    auto doc = item_->result();
    item_.reset();
    if (!doc) return fail(std::move(doc.error()));
    if (auto r = sink_(last_key_, *doc); !r) return fail(std::move(r.error()));
    return true;
  }
  bool fail(Error e) {
    // Keeps the first failure; returning false makes the parser stop.
    if (!failure_) failure_ = std::move(e);
    return false;
  }

  std::span<const std::string_view> streamed_;
  // Held by reference: the sink, like the names behind streamed_, must outlive the builder.
  const ItemSink& sink_;
  TapeBuilder outer_;
  std::optional<TapeBuilder> item_;  // the item being built
  bool streaming_ = false;           // inside a streamed array
  std::string last_key_;             // the last key of the top-level object
  std::optional<Error> failure_;
};

}  // namespace

// The sink runs while the input is still being read, so items may have been delivered before a
// later error makes the whole call fail. Callers should treat them as provisional until this
// returns success.
Result<Document> parse_streaming(std::streambuf& input, std::span<const std::string_view> streamed,
                                 const ItemSink& sink) {
  StreamingBuilder builder(streamed, sink);
  std::istream in(&input);
  nlohmann::json::sax_parse(in, &builder, nlohmann::json::input_format_t::json,
                            /*strict=*/true);
  return builder.result();
}

Result<std::string> as_string(const Value& v, std::string_view field) {
  if (v.type() != Value::Type::String) return std::unexpected(invalid(v, field, "a string"));
  return std::string(v.text());
}

Result<bool> as_bool(const Value& v, std::string_view field) {
  if (v.type() != Value::Type::Bool) return std::unexpected(invalid(v, field, "a boolean"));
  return v.boolean();
}

Result<uint64_t> as_u64(const Value& v, std::string_view field) {
  if (v.type() != Value::Type::Unsigned) {
    return std::unexpected(invalid(v, field, "an unsigned 64-bit integer"));
  }
  return v.unsigned_value();
}

Result<uint32_t> as_u32(const Value& v, std::string_view field) {
  if (v.type() != Value::Type::Unsigned ||
      v.unsigned_value() > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(invalid(v, field, "an unsigned 32-bit integer"));
  }
  return static_cast<uint32_t>(v.unsigned_value());
}

// Accepts both integer types: Negative as stored, and Unsigned up to 9223372036854775807, beyond
// which the cast would not keep the value.
Result<int64_t> as_i64(const Value& v, std::string_view field) {
  if (v.type() == Value::Type::Negative) return v.negative_value();
  if (v.type() == Value::Type::Unsigned &&
      v.unsigned_value() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(v.unsigned_value());
  }
  return std::unexpected(invalid(v, field, "a signed 64-bit integer"));
}

Result<Object> Object::of(const Value& v, std::string_view what) {
  if (v.type() != Value::Type::Object) {
    return util::fail(Error(fmt::format("invalid {}, expected {}", v.describe(), what)));
  }
  return Object(v, what);
}

// Goes on searching after a match, so a repeated key is an error instead of quietly yielding one
// of its values. An absent key is a success holding an empty optional. Each lookup walks the
// members in turn.
Result<std::optional<Value>> Object::find(std::string_view key) const {
  std::optional<Value> found;
  for (const auto [k, v] : v_.members()) {
    if (k != key) continue;
    if (found) return util::fail(Error(fmt::format("duplicate field `{}`", key)));
    found = v;
  }
  return found;
}

Result<Value> Object::need(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  // `v` has two layers: the outer one tells whether the lookup failed, the inner one whether the
  // key was present.
  if (!*v) return util::fail(Error(fmt::format("missing field `{}`", key)));
  return **v;
}

Result<std::string> Object::str(std::string_view key) const {
  auto v = need(key);
  if (!v) return std::unexpected(v.error());
  return as_string(*v, key);
}

Result<bool> Object::boolean(std::string_view key) const {
  auto v = need(key);
  if (!v) return std::unexpected(v.error());
  return as_bool(*v, key);
}

Result<uint64_t> Object::u64(std::string_view key) const {
  auto v = need(key);
  if (!v) return std::unexpected(v.error());
  return as_u64(*v, key);
}

Result<uint32_t> Object::u32(std::string_view key) const {
  auto v = need(key);
  if (!v) return std::unexpected(v.error());
  return as_u32(*v, key);
}

Result<int64_t> Object::i64(std::string_view key) const {
  auto v = need(key);
  if (!v) return std::unexpected(v.error());
  return as_i64(*v, key);
}

// The fallback stands in for an absent key only; null or a value of another type is still an
// error, as in i64_or.
Result<std::string> Object::str_or(std::string_view key, std::string fallback) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return fallback;
  return as_string(**v, key);
}

Result<int64_t> Object::i64_or(std::string_view key, int64_t fallback) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return fallback;
  return as_i64(**v, key);
}

Result<std::optional<std::string>> Object::nullable_str(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  // Here an absent key and an explicit null mean the same: no string.
  if (!*v || (*v)->is_null()) return std::optional<std::string>{};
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
    // Without the cast, bytes from 0x80 up could be negative where char is signed and pass the
    // test for control characters below. As it is, UTF-8 sequences are copied unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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

// Indents two spaces for each open level, so levels_ must already be up to date when this is
// called.
void Writer::newline() {
  out_ += '\n';
  out_.append(levels_.size() * 2, ' ');
}

// Writes the separator due before a key or value. A value right after its key needs none, and
// neither does one at the top level. In {"a":1,"b":2} the key "a" clears the level's `empty` flag,
// the 1 only clears after_key_, and the key "b" then writes the comma.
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

// Needs an open level, so calls must pair with begin_object or begin_array. The level is popped
// before the line break so that the bracket lines up with the line that opened it; an empty
// container stays together as {} or [].
Writer& Writer::close(char bracket) {
  bool empty = levels_.back().empty;
  levels_.pop_back();
  if (pretty_ && !empty) newline();
  out_ += bracket;
  return *this;
}

Writer& Writer::end_object() {
  return close('}');
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  levels_.push_back({});
  return *this;
}

Writer& Writer::end_array() {
  return close(']');
}

Writer& Writer::key(std::string_view k) {
  before_value();
  out_ += quote(k);
  out_ += pretty_ ? ": " : ":";
  // Makes the next value follow the colon directly, without a comma or line break.
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  out_ += quote(s);
  return *this;
}

Writer& Writer::nullable_string(const std::optional<std::string>& s) {
  return s ? string(*s) : null();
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

// The text goes in as given, so it must already be one complete JSON value. Pretty printing does
// not re-indent it.
Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

}  // namespace fernhold::util::json
