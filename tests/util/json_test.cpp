/*
 * Covers the JSON reader, its streaming form, the typed access to fields and the writer. Text
 * becomes a Document that is walked through items and members or wrapped in an Object, whose
 * getters return a value or an error naming the field. The streaming parse hands the items of
 * chosen top-level arrays to a callback and returns a Document of the rest. The writer works the
 * other way, building text from chained calls.
 */
#include "util/json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

namespace fernhold::util::json {
namespace {

TEST(JsonParse, AcceptsExactlyOneValueWithSurroundingWhitespace) {
  EXPECT_TRUE(parse(" \n{\"a\": [1, 2]}\r\n\t "));
  EXPECT_TRUE(parse("7"));
  // Leniencies that some parsers allow are refused here: trailing commas, single quotes, leading
  // zeros, a plus sign, a bare decimal point and bytes that are not UTF-8.
  const char* bad[] = {"",    "{} x",     "{}{}",      "{\"a\":1,}", "[1,]", "{'a':1}",
                       "nul", "\"\xff\"", "{\"a\" 1}", "01",         "1.",   "+1"};
  for (const char* text : bad)
    EXPECT_FALSE(parse(text)) << text;
}

TEST(JsonParse, KeepsRepeatedKeysAndNumberClasses) {
  // The number's class follows its spelling and range. 1e3 is a Float although it is whole, and
  // 18446744073709551616, one more than 64 unsigned bits can hold, becomes a Float instead of
  // failing or wrapping.
  auto v =
      parse(
          R"({"k":1,"k":-2,"f":1.5,"e":1e3,"big":18446744073709551616,"max":18446744073709551615})")
          .value();
  std::vector<std::pair<std::string_view, Value>> m;
  for (auto member : v.members())
    m.push_back(member);
  // The repeated key counts twice, so nothing is merged at this level; it is left to the field
  // getters to object.
  ASSERT_EQ(v.size(), 6u);
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[0].first, "k");
  EXPECT_EQ(m[1].first, "k");
  EXPECT_EQ(m[0].second.type(), Value::Type::Unsigned);
  EXPECT_EQ(m[1].second.type(), Value::Type::Negative);
  EXPECT_EQ(m[1].second.negative_value(), -2);
  EXPECT_EQ(m[2].second.type(), Value::Type::Float);
  EXPECT_EQ(m[2].second.text(), "1.5");
  EXPECT_EQ(m[3].second.type(), Value::Type::Float);
  EXPECT_EQ(m[4].second.type(), Value::Type::Float);
  EXPECT_EQ(m[5].second.unsigned_value(), 18446744073709551615ull);
}

TEST(JsonParse, NestedValuesAreSkippedAsWholes) {
  // Each member's value, however deep, is one step of the walk.
  auto v = parse(R"({"a":[1,[2,{"x":[3]}],{}],"b":{"c":{"d":null}},"e":"t","f":[]})").value();
  std::vector<std::string_view> keys;
  for (auto [k, value] : v.members())
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string_view>{"a", "b", "e", "f"}));
  auto o = Object::of(v, "r").value();
  Value a = o.need("a").value();
  ASSERT_EQ(a.size(), 3u);
  std::vector<Value::Type> item_types;
  for (Value item : a.items())
    item_types.push_back(item.type());
  EXPECT_EQ(item_types, (std::vector<Value::Type>{Value::Type::Unsigned, Value::Type::Array,
                                                  Value::Type::Object}));
  EXPECT_EQ(o.str("e").value(), "t");
  EXPECT_EQ(o.need("f").value().size(), 0u);
  EXPECT_TRUE(o.need("f").value().items().begin() == o.need("f").value().items().end());
  // Two layers are opened here: the outer value says that the lookup itself succeeded, the inner
  // empty optional that there is no such field.
  EXPECT_FALSE(Object::of(o.need("b").value(), "b").value().find("zz").value().has_value());
  // A scalar has neither items nor members.
  EXPECT_TRUE(Value(o.need("e").value()).items().begin() == o.need("e").value().items().end());
}

TEST(JsonParse, DocumentsSurviveMoves) {
  // No space is reserved, so growing the vector relocates documents already in it. Each must still
  // read its own number afterwards, which would fail if values depended on the address of their
  // document.
  std::vector<Document> docs;
  for (int i = 0; i < 20; ++i)
    docs.push_back(parse(R"({"n":)" + std::to_string(i) + "}").value());
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Object::of(docs[i], "r").value().u64("n").value(), static_cast<uint64_t>(i));
  }
}

TEST(JsonParse, RefusesHostileNesting) {
  // A hundred levels parse, while a hundred thousand must come back as a failed result and not
  // exhaust the stack.
  std::string deep(100000, '[');
  EXPECT_FALSE(parse(deep));
  std::string fine = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(parse(fine));
}

// Items of the streamed arrays as "key=compact item", in the order handed over.
struct Streamed {
  std::vector<std::string> items;
  // It starts as a failure so that a Streamed can exist before the parse has given a result;
  // stream() then overwrites it.
  Result<Document> doc = util::fail(Error("not parsed"));
};
// `fail_at` is the number of items accepted before the callback refuses one: 1 accepts the first
// and refuses the second, and the default is never reached.
Streamed stream(std::string text, std::initializer_list<std::string_view> keys,
                size_t fail_at = SIZE_MAX) {
  std::vector<std::string_view> streamed(keys);
  std::stringbuf in(std::move(text));
  Streamed out;
  out.doc =
      parse_streaming(in, streamed, [&](std::string_view key, const Value& item) -> Result<void> {
        if (out.items.size() == fail_at) return util::fail(Error("sink refused"));
        std::string shown = std::string(key) + "=" + item.describe();
        // Members are spelled out one level deep, which shows that an item arrives whole:
        // {"x":1,"y":[2,3]} under `a` becomes "a=an object x:integer `1` y:an array".
        if (item.type() == Value::Type::Object) {
          for (auto [k, v] : item.members())
            shown += fmt::format(" {}:{}", k, v.describe());
        }
        out.items.push_back(std::move(shown));
        return {};
      });
  return out;
}

TEST(JsonStream, HandsOverTheItemsOfTheNamedTopLevelArraysAndKeepsTheRest) {
  auto s = stream(R"({"a":[{"x":1,"y":[2,3]},7],"n":{"a":[9]},"b":[],"c":[[1],"t"],"z":true})",
                  {"a", "c"});
  ASSERT_TRUE(s.doc) << s.doc.error().message();
  EXPECT_EQ(s.items, (std::vector<std::string>{"a=an object x:integer `1` y:an array",
                                               "a=integer `7`", "c=an array", "c=a string"}));
  // The streamed arrays stay, empty; everything else is there as parsed.
  std::vector<std::string> rest;
  // The size tells an emptied array from a kept container: `a` had two items and shows 0, while
  // `n` still has its one member. Scalars have size 0 as well.
  for (auto [k, v] : s.doc->members())
    rest.push_back(fmt::format("{}:{}:{}", k, v.describe(), v.size()));
  EXPECT_EQ(rest, (std::vector<std::string>{"a:an array:0", "n:an object:1", "b:an array:0",
                                            "c:an array:0", "z:boolean `true`:0"}));
  // A nested array of the same name is not streamed.
  auto n = stream(R"({"n":{"a":[1,2]}})", {"a"});
  ASSERT_TRUE(n.doc);
  EXPECT_TRUE(n.items.empty());
}

TEST(JsonStream, FailuresEndTheParse) {
  // The sink's own error, at the item it refused.
  auto refused = stream(R"({"a":[1,2,3]})", {"a"}, 1);
  ASSERT_FALSE(refused.doc);
  EXPECT_EQ(refused.doc.error().message(), "sink refused");
  // The item accepted before the refusal stays with the callback, so a caller must expect partial
  // output from a parse that fails.
  EXPECT_EQ(refused.items.size(), 1u);
  // Malformed input inside an item, after it, or cut short.
  for (const char* bad : {R"({"a":[{"x":1,}]})", R"({"a":[1]} x)", R"({"a":[{"x":1)", ""})
    EXPECT_FALSE(stream(bad, {"a"}).doc) << bad;
  // A top-level array is not an object: nothing is streamed.
  auto top = stream("[1,2]", {"a"});
  ASSERT_TRUE(top.doc);
  EXPECT_TRUE(top.items.empty());
  // The top-level array is kept with both items, unlike a streamed one, which would be left empty.
  EXPECT_EQ(top.doc->size(), 2u);
}

TEST(JsonObject, StrictFieldRules) {
  auto v =
      parse(R"({"a":1,"skip":{"x":[1,{"y":null}]},"a2":2,"a2":3,"n":null,"s":"t\u00e9"})").value();
  // Wrapping succeeds although `a2` appears twice. The duplicate is reported when that field is
  // asked for, so `a` can still be read.
  auto o = Object::of(v, "a record").value();
  EXPECT_EQ(o.u64("a").value(), 1u);
  EXPECT_EQ(o.u64("a2").error().to_string(), "duplicate field `a2`");
  EXPECT_EQ(o.u64("missing").error().to_string(), "missing field `missing`");
  // The fallback stands in for an absent field.
  EXPECT_EQ(o.i64_or("missing", 30).value(), 30);
  // A plain string getter refuses null, while the nullable one treats null and an absent field
  // alike, as no value.
  EXPECT_FALSE(o.str("n"));
  EXPECT_FALSE(o.nullable_str("n").value().has_value());
  EXPECT_FALSE(o.nullable_str("absent").value().has_value());
  EXPECT_EQ(o.str("s").value(), "t\xc3\xa9");
  EXPECT_FALSE(Object::of(parse("[]").value(), "a record"));
}

TEST(JsonObject, IntegerRanges) {
  struct Case {
    std::string literal;
    bool u32, u64, i64;
  };
  // The cases sit on both sides of each type's limits: 4294967295 is the last u32,
  // 9223372036854775807 the last i64 and 18446744073709551615 the last u64. Negative zero fits all
  // three types, but 1e2 fits none, since a Float is refused even when its value is whole. A
  // number in quotes is not converted.
  const Case cases[] = {
      {"0", true, true, true},
      {"-5", false, false, true},
      {"-0", true, true, true},
      {"1.5", false, false, false},
      {"1e2", false, false, false},
      {"4294967295", true, true, true},
      {"4294967296", false, true, true},
      {"9223372036854775807", false, true, true},
      {"9223372036854775808", false, true, false},
      {"-9223372036854775808", false, false, true},
      {"-9223372036854775809", false, false, false},
      {"18446744073709551615", false, true, false},
      {"18446744073709551616", false, false, false},
      {"\"1\"", false, false, false},
  };
  for (const auto& c : cases) {
    auto v = parse(c.literal).value();
    EXPECT_EQ(as_u32(v, "f").has_value(), c.u32) << c.literal;
    EXPECT_EQ(as_u64(v, "f").has_value(), c.u64) << c.literal;
    EXPECT_EQ(as_i64(v, "f").has_value(), c.i64) << c.literal;
  }
}

TEST(JsonObject, ArraysReadItemByItem) {
  auto v = parse(R"({"xs":[1,2,3],"bad":[1,"2"]})").value();
  auto o = Object::of(v, "r").value();
  auto read = [](const Value& item) { return as_u64(item, "xs"); };
  // The callback converts each item, and one failure fails the whole array: `bad` yields nothing
  // although its first item is a valid number.
  EXPECT_EQ(o.array<uint64_t>("xs", read).value(), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_FALSE(o.array<uint64_t>("bad", read));
  // An absent array is empty for this getter and an error for the strict one below.
  EXPECT_TRUE(o.array_or_empty<uint64_t>("none", read).value().empty());
  EXPECT_FALSE(o.array<uint64_t>("none", read));
}

TEST(JsonWriter, CompactAndEscaped) {
  // The writer places commas and colons itself, so the calls give only keys, values and brackets.
  // The string mixes what must be escaped (quote, backslash, newline and the control byte 0x01)
  // with what passes through unchanged: 0x7f and the two bytes of a UTF-8 character.
  Writer w;
  w.begin_object()
      .key("s")
      .string("q\"b\\n\n\x01\x7f\xc3\xa9")
      .key("n")
      .i64(-3)
      .key("u")
      .u64(18446744073709551615ull)
      .key("e")
      .begin_array()
      .end_array()
      .key("o")
      .begin_object()
      .end_object()
      .key("l")
      .begin_array()
      .boolean(true)
      .null()
      .end_array()
      .end_object();
  EXPECT_EQ(w.str(),
            "{\"s\":\"q\\\"b\\\\n\\n\\u0001\x7f\xc3\xa9\",\"n\":-3,\"u\":18446744073709551615,"
            "\"e\":[],\"o\":{},\"l\":[true,null]}");
}

TEST(JsonWriter, PrettyUsesTwoSpaces) {
  Writer w(true);
  // The last key is left waiting for its value, which the next statement supplies; the nesting is
  // kept in the writer, not in the chain of calls.
  w.begin_object().key("a").u64(1).key("b").begin_array().string("x").end_array().key("c");
  w.begin_object().end_object().end_object();
  // An empty object stays on one line even in pretty form, and no newline follows the last brace.
  EXPECT_EQ(w.str(), "{\n  \"a\": 1,\n  \"b\": [\n    \"x\"\n  ],\n  \"c\": {}\n}");
}

}  // namespace
}  // namespace fernhold::util::json
