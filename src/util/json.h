#pragma once

// Strict JSON for records: a reader that sees what a general-purpose parser
// hides (a key given twice, how a number was written) and a writer that emits
// fields in the caller's order, compact or pretty.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace fernhold::util::json {

struct Tape;

// One value of a parsed document: a cheap view that stays valid as long as
// the `Document` it came from. Objects keep every member in input order,
// duplicates included; numbers keep their class so range checks can be exact.
class Value {
 public:
  enum class Type : uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };

  Type type() const;
  bool is_null() const { return type() == Type::Null; }
  bool boolean() const;
  uint64_t unsigned_value() const;  // Type::Unsigned
  int64_t negative_value() const;   // Type::Negative (always < 0)
  // Type::String, or the literal of Type::Float.
  std::string_view text() const;
  // Items of an array or members of an object.
  size_t size() const;
  // Short description of the value for messages: "null", "a string", ...
  std::string describe() const;

  // Iterates the items of an array, or the members of an object as
  // (key, value) pairs.
  template <class Item>
  class Range {
   public:
    class iterator {
     public:
      Item operator*() const { return at(); }
      iterator& operator++() {
        index_ = next_of(tape_, index_);
        return *this;
      }
      bool operator==(const iterator& o) const { return index_ == o.index_; }

     private:
      friend class Range;
      friend class Value;
      iterator(const Tape* tape, uint32_t index) : tape_(tape), index_(index) {}
      Item at() const;
      const Tape* tape_;
      uint32_t index_;
    };
    iterator begin() const { return begin_; }
    iterator end() const { return end_; }

   private:
    friend class Value;
    Range(iterator b, iterator e) : begin_(b), end_(e) {}
    iterator begin_, end_;
  };
  using Member = std::pair<std::string_view, Value>;

  Range<Value> items() const;
  Range<Member> members() const;

 protected:
  Value(const Tape* tape, uint32_t index) : tape_(tape), index_(index) {}
  static uint32_t next_of(const Tape* tape, uint32_t index);

  const Tape* tape_;
  uint32_t index_;
};

// A parsed document: all its values in one flat array and all its texts in
// one buffer, so a record of many thousand entries costs a few allocations
// and tens of bytes per value. The document is its root value.
class Document : public Value {
 public:
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

 private:
  friend class TapeBuilder;
  explicit Document(std::unique_ptr<Tape> tape);
  std::unique_ptr<Tape> owned_;
};

// A reader's failure: its message names the field where there is one.
using Error = util::Error;
template <class T>
using Result = util::Result<T>;

// Parses exactly one JSON value; only whitespace may surround it. Strings must
// be valid UTF-8.
[[nodiscard]] Result<Document> parse(std::string_view text);

// Takes one item of a streamed array: the array's key in the top-level
// object, and the item, valid only during the call. Its error ends the parse.
using ItemSink = std::function<Result<void>(std::string_view key, const Value& item)>;

// Parses one JSON value read from `input` to its end, as `parse` does, but
// hands each item of an array under one of the `streamed` keys of the
// top-level object to `sink` as soon as the item is complete, and keeps
// nothing of it: the returned document shows those arrays empty. A record of
// any length costs the memory of its other fields and of one item.
[[nodiscard]] Result<Document> parse_streaming(std::streambuf& input,
                                               std::span<const std::string_view> streamed,
                                               const ItemSink& sink);

// Typed access to one JSON value, for record readers. Messages name the field.
[[nodiscard]] Result<std::string> as_string(const Value& v, std::string_view field);
[[nodiscard]] Result<bool> as_bool(const Value& v, std::string_view field);
[[nodiscard]] Result<uint64_t> as_u64(const Value& v, std::string_view field);
[[nodiscard]] Result<uint32_t> as_u32(const Value& v, std::string_view field);
[[nodiscard]] Result<int64_t> as_i64(const Value& v, std::string_view field);

// The members of an object, read by the record rules: keys the record does
// not know are skipped, a known key given twice fails, absence is the
// caller's to judge (required, or a default).
class Object {
 public:
  // Fails unless `v` is an object. `what` names the record in messages.
  [[nodiscard]] static Result<Object> of(const Value& v, std::string_view what);

  // The value under `key`; nullopt when absent; an error when repeated.
  [[nodiscard]] Result<std::optional<Value>> find(std::string_view key) const;
  // The value under `key`; an error when absent or repeated.
  [[nodiscard]] Result<Value> need(std::string_view key) const;

  [[nodiscard]] Result<std::string> str(std::string_view key) const;
  [[nodiscard]] Result<bool> boolean(std::string_view key) const;
  [[nodiscard]] Result<uint64_t> u64(std::string_view key) const;
  [[nodiscard]] Result<uint32_t> u32(std::string_view key) const;
  [[nodiscard]] Result<int64_t> i64(std::string_view key) const;

  // Optional fields: the default when absent. null is not accepted.
  [[nodiscard]] Result<std::string> str_or(std::string_view key, std::string fallback) const;
  [[nodiscard]] Result<int64_t> i64_or(std::string_view key, int64_t fallback) const;
  // Text where null means absent; absence gives nullopt too.
  [[nodiscard]] Result<std::optional<std::string>> nullable_str(std::string_view key) const;

  // A required array whose items are read by `read_item(const Value&)`.
  template <class T, class F>
  [[nodiscard]] Result<std::vector<T>> array(std::string_view key, F&& read_item) const {
    auto v = need(key);
    if (!v) return std::unexpected(v.error());
    return items_of<T>(*v, key, read_item);
  }
  // An array that reads as empty when absent.
  template <class T, class F>
  [[nodiscard]] Result<std::vector<T>> array_or_empty(std::string_view key, F&& read_item) const {
    auto v = find(key);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::vector<T>{};
    return items_of<T>(**v, key, read_item);
  }

  const Value& value() const { return v_; }

 private:
  Object(const Value& v, std::string_view what) : v_(v), what_(what) {}

  template <class T, class F>
  [[nodiscard]] static Result<std::vector<T>> items_of(const Value& v, std::string_view key,
                                                       F& read_item) {
    if (v.type() != Value::Type::Array) return std::unexpected(wrong_type(v, key, "an array"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const Value item : v.items()) {
      auto r = read_item(item);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
  static Error wrong_type(const Value& v, std::string_view key, std::string_view expected);

  Value v_;
  std::string what_;
};

// Appends JSON to a string. Compact by default; pretty output uses two-space
// indentation with "key": value lines, empty containers as {} and [].
class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  // The text, or null when there is none.
  Writer& nullable_string(const std::optional<std::string>& s);
  Writer& u64(uint64_t n);
  Writer& i64(int64_t n);
  Writer& boolean(bool b);
  Writer& null();
  // Inserts already-written JSON as one value.
  Writer& raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  Writer& close(char bracket);
  void newline();

  struct Level {
    bool empty = true;
  };
  std::string out_;
  std::vector<Level> levels_;
  bool pretty_;
  bool after_key_ = false;
};

// A JSON string literal (with quotes) as Writer::string writes it.
std::string quote(std::string_view s);

}  // namespace fernhold::util::json
