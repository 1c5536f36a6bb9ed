#include "util/json.h"

#include <gtest/gtest.h>

namespace fernhold::util::json {
namespace {

TEST(JsonParse, AcceptsExactlyOneValueWithSurroundingWhitespace) {
  EXPECT_TRUE(parse(" \n{\"a\": [1, 2]}\r\n\t "));
  EXPECT_TRUE(parse("7"));
  const char* bad[] = {"", "{} x", "{}{}", "{\"a\":1,}", "[1,]", "{'a':1}", "nul", "\"\xff\"",
                       "{\"a\" 1}", "01", "1.", "+1"};
  for (const char* text : bad) EXPECT_FALSE(parse(text)) << text;
}

TEST(JsonParse, KeepsRepeatedKeysAndNumberClasses) {
  auto v = parse(R"({"k":1,"k":-2,"f":1.5,"e":1e3,"big":18446744073709551616,"max":18446744073709551615})")
               .value();
  ASSERT_EQ(v.members.size(), 6u);
  EXPECT_EQ(v.members[0].second.type, Value::Type::Unsigned);
  EXPECT_EQ(v.members[1].second.type, Value::Type::Negative);
  EXPECT_EQ(v.members[1].second.negative_value, -2);
  EXPECT_EQ(v.members[2].second.type, Value::Type::Float);
  EXPECT_EQ(v.members[3].second.type, Value::Type::Float);
  EXPECT_EQ(v.members[4].second.type, Value::Type::Float);
  EXPECT_EQ(v.members[5].second.unsigned_value, 18446744073709551615ull);
}

TEST(JsonParse, RefusesHostileNesting) {
  std::string deep(100000, '[');
  EXPECT_FALSE(parse(deep));
  std::string fine = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(parse(fine));
}

TEST(JsonObject, StrictFieldRules) {
  auto v = parse(R"({"a":1,"skip":{"x":[1,{"y":null}]},"a2":2,"a2":3,"n":null,"s":"t\u00e9"})").value();
  auto o = Object::of(v, "a record").value();
  EXPECT_EQ(o.u64("a").value(), 1u);
  EXPECT_EQ(o.u64("a2").error(), "duplicate field `a2`");
  EXPECT_EQ(o.u64("missing").error(), "missing field `missing`");
  EXPECT_EQ(o.i64_or("missing", 30).value(), 30);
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
  EXPECT_EQ(o.array<uint64_t>("xs", read).value(), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_FALSE(o.array<uint64_t>("bad", read));
  EXPECT_TRUE(o.array_or_empty<uint64_t>("none", read).value().empty());
  EXPECT_FALSE(o.array<uint64_t>("none", read));
}

TEST(JsonWriter, CompactAndEscaped) {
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
  w.begin_object().key("a").u64(1).key("b").begin_array().string("x").end_array().key("c");
  w.begin_object().end_object().end_object();
  EXPECT_EQ(w.str(), "{\n  \"a\": 1,\n  \"b\": [\n    \"x\"\n  ],\n  \"c\": {}\n}");
}

}  // namespace
}  // namespace fernhold::util::json
