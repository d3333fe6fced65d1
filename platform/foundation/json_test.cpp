/*
 * Feeds literal texts and Values to parse and write and compares the results, error codes and
 * error wording. The reading tests pin which Value type a number becomes and how malformed or
 * deeply nested text fails (code 3840); the writing tests pin the exact output text and which
 * Values are refused (code 3851). The last test joins both directions.
 */
#include "platform/foundation/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform::json {
namespace {

TEST(Json, ParsesTypesAsTheSystemExpects) {
  auto v = parse(R"({"i": 3, "d": 3.0, "e": 1e2, "neg": -7, "s": "a\u00e9\n", "t": true,
                     "n": null, "l": [1, "x", [], {}], "big": 18446744073709551615})");
  ASSERT_TRUE(v) << v.error().description;
  EXPECT_TRUE((*v)["i"].isInt());
  EXPECT_TRUE((*v)["d"].isDouble());
  EXPECT_TRUE((*v)["e"].isDouble());
  EXPECT_EQ((*v)["neg"], Value(-7));
  EXPECT_EQ((*v)["s"], Value("a\xC3\xA9\n"));
  EXPECT_TRUE((*v)["t"].isBool());
  EXPECT_TRUE((*v)["n"].isNull());
  // Indexing gives null for an absent key as well, so contains is what shows that the null entry
  // was kept.
  EXPECT_TRUE((*v).contains("n"));
  EXPECT_EQ((*v)["l"].size(), 4u);
  // The literal is 2^64 - 1, above the int64 maximum of 9223372036854775807, so it cannot stay
  // Int.
  EXPECT_TRUE((*v)["big"].isDouble());
  EXPECT_EQ(parse("[1,2]")->size(), 2u);
  EXPECT_EQ(*parse(" 12 "), Value(12));
}

TEST(Json, MalformedInputIsAnError) {
  const std::string deep(600, '[');
  // Exactly at the limit: 512 arrays inside one another still parse, while 600 fail with or
  // without their closing brackets.
  const std::string okDeep = std::string(512, '[') + std::string(512, ']');
  const char* cases[] = {
      "",      "{",        "[1,]",           "{\"a\" 1}", "{1: 2}", "tru",      "\"\\x\"",
      "[1] 2", "\"\xff\"", "\"unterminated", "NaN",       "01",     "{\"a\":}",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto r = parse(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 3840);
  }
  EXPECT_FALSE(parse(deep));
  EXPECT_FALSE(parse(deep + std::string(600, ']')));
  EXPECT_TRUE(parse(okDeep));
}

TEST(Json, NestingPast512LevelsIsRefusedWhateverTheContainer) {
  struct Case {
    const char* name;
    std::string text;
  };
  std::string objects;
  // 513 opened objects, one level past the limit. Put behind 300 arrays they reach 813, and since
  // that text is never closed, the depth message has to win over one about the missing end.
  for (int i = 0; i < 513; ++i) objects += "{\"a\":";
  const Case cases[] = {
      {"arrays", std::string(513, '[') + std::string(513, ']')},
      {"objects", objects + "1" + std::string(513, '}')},
      {"objects inside arrays", std::string(300, '[') + objects + "1"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, 3840) << c.name;
    EXPECT_EQ(r.error().description, "JSON text nests deeper than 512 levels") << c.name;
  }
}

TEST(Json, TheErrorTextCarriesNoRawBytesOfTheInput) {
  // Error texts end up in log lines: the bytes the parser quotes are escaped.
  struct Case {
    std::string text;
    const char* quoted;
  };
  for (const auto& c : {Case{"\x89PNG\r\n", "\\x89"}, Case{"{\"a\": \xff\xfe}", "\\xff"},
                        Case{"\"caf\xc3", "\\xc3"}}) {
    SCOPED_TRACE(c.quoted);
    auto r = parse(c.text);
    ASSERT_FALSE(r);
    const std::string& why = r.error().description;
    EXPECT_NE(why.find(c.quoted), std::string::npos) << why;
    // Only printable ASCII may appear, so the CR and LF of the first input must not reach the
    // message raw either.
    for (unsigned char byte : why) EXPECT_TRUE(byte >= 0x20 && byte < 0x7f) << why;
  }
}

TEST(Json, WritesIntegralDoublesWithoutAFraction) {
  // 9007199254740993 is 2^53 + 1, which a double cannot represent, so its row fails if integers
  // are ever routed through double.
  struct Case {
    Value value;
    const char* text;
  } cases[] = {
      {3.0, "3"},
      {-2.0, "-2"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {1e20, "1e+20"},
      {1.5e16, "15000000000000000"},
      {int64_t{9007199254740993}, "9007199254740993"},
      {true, "true"},
      {nullptr, "null"},
      {Value::list({1, 2.5, "x"}), "[1,2.5,\"x\"]"},
      {Value{{"b", 1}, {"a", Value::list({})}}, "{\"a\":[],\"b\":1}"},
      {"q\"\\\n\t\x01/é", "\"q\\\"\\\\\\n\\t\\u0001/é\""},
      {"\r\b\f\x1f", "\"\\r\\b\\f\\u001f\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto w = write(c.value);
    ASSERT_TRUE(w) << w.error().description;
    EXPECT_EQ(*w, c.text);
  }
  EXPECT_EQ(*write("a/b", {.escapeSlashes = true}), "\"a\\/b\"");
  EXPECT_EQ(*write(Value{{"k", Value::list({1})}}, {.pretty = true}),
            "{\n  \"k\" : [\n    1\n  ]\n}");
}

TEST(Json, NonJsonValuesAreRefused) {
  Value deep = 1;
  // Wraps 1 in 600 lists, well past the 512 levels that reading permits.
  for (int i = 0; i < 600; ++i) deep = Value::list({deep});
  const Value cases[] = {
      Bytes{1},
      Date{0},
      Int32List{1},
      std::nan(""),
      std::numeric_limits<double>::infinity(),
      Value{{Value(1), "int key"}},
      Value{{"\xff", "key not UTF-8"}},
      Value::list({Value{{"nested", Bytes{}}}}),
      "\xC3",
      "\xED\xA0\x80",  // a UTF-16 surrogate spelled in UTF-8
      deep,
  };
  for (const auto& v : cases) {
    auto w = write(v);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code, 3851);
  }
}

TEST(Json, RoundTripsNestedValues) {
  // 1.25 has a fraction, so it returns as a Double; a 3.0 here would be written as "3" and read
  // back as Int.
  Value v{{"events", Value::list({Value{{"name", "_s"}, {"ts", 1.25}, {"n", -3}}})},
          {"empty", Value::map()},
          {"text", "line\nbreak \xF0\x9F\x98\x80"}};
  auto w = write(v);
  ASSERT_TRUE(w);
  auto back = parse(*w);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->identical(v));
}

}  // namespace
}  // namespace platform::json
