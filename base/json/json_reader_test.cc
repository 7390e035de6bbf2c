/*
 * Pins down what the reader accepts and what it makes of it: the kind of each value, the split
 * between integers and doubles, the nesting limit, repeated names and string escapes. The tests
 * parse literal texts and look into the resulting Value tree. Malformed texts go through the
 * variant that also returns a message, since a refusal has to come with one.
 */
#include "base/json/json_reader.h"

#include <limits>

#include <gtest/gtest.h>

#include "base/json/json_writer.h"

namespace base {
namespace {

TEST(JSONReaderTest, ReadsEveryKind) {
  auto v = JSONReader::Read(R"( {"n": null, "t": true, "f": false, "i": -12, "d": 1.5,
                                 "s": "x\u00e4\n", "l": [1, "a"], "o": {"k": {}}} )");
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->is_dict());
  EXPECT_TRUE(v->FindKey("n")->is_none());
  EXPECT_EQ(v->FindBoolKey("t"), true);
  EXPECT_EQ(v->FindBoolKey("f"), false);
  EXPECT_EQ(v->FindIntKey("i"), -12);
  EXPECT_EQ(v->FindDoubleKey("d"), 1.5);
  EXPECT_EQ(*v->FindStringKey("s"), "x\xC3\xA4\n");
  ASSERT_TRUE(v->FindListKey("l"));
  EXPECT_EQ(v->FindListKey("l")->GetList()[1].GetString(), "a");
  EXPECT_TRUE(v->FindPath("o.k")->is_dict());
  EXPECT_EQ(JSONReader::Read("\"top\"")->GetString(), "top");
}

// Spelling counts as well as value: 3 is an integer, 3.0 and 3e0 are doubles. The rows around
// 9223372036854775807 and -9223372036854775808 sit on the ends of int64_t, where one step further
// turns the result into a double.
TEST(JSONReaderTest, IntegersStayIntegersAndOthersBecomeDoubles) {
  struct Case {
    const char* text;
    Value::Type type;
    double value;
  } cases[] = {
      {"3", Value::Type::INTEGER, 3},
      {"-0", Value::Type::INTEGER, 0},
      {"3.0", Value::Type::DOUBLE, 3},
      {"3e0", Value::Type::DOUBLE, 3},
      {"-1.25E2", Value::Type::DOUBLE, -125},
      {"9223372036854775807", Value::Type::INTEGER, 9223372036854775807.0},
      {"-9223372036854775808", Value::Type::INTEGER, -9223372036854775808.0},
      {"9223372036854775808", Value::Type::DOUBLE, 9223372036854775808.0},
      {"-9223372036854775809", Value::Type::DOUBLE, -9223372036854775809.0},
      {"18446744073709551616", Value::Type::DOUBLE, 18446744073709551616.0},
      {"100000000000000000000000", Value::Type::DOUBLE, 1e23},
  };
  for (const Case& c : cases) {
    auto v = JSONReader::Read(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->type(), c.type) << c.text;
    EXPECT_EQ(v->GetDouble(), c.value) << c.text;
  }
  // The table compares doubles, in which 2^63 - 1 rounds to 2^63, so only GetInt can show that the
  // last unit survived.
  EXPECT_EQ(JSONReader::Read("9223372036854775807")->GetInt(), std::numeric_limits<int64_t>::max());
}

TEST(JSONReaderTest, DepthLimit) {
  auto nested = [](int depth) {
    return std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']');
  };
  // A container is refused when as many as the limit are already open, so with limit 2 the third
  // '[' fails.
  EXPECT_TRUE(JSONReader::Read(nested(2), 2));
  EXPECT_FALSE(JSONReader::Read(nested(3), 2));
  // Object, list and inner object make three levels, and the scalar 2 adds none. Putting {} in its
  // place opens a fourth.
  EXPECT_TRUE(JSONReader::Read(R"({"a": [1, {"b": 2}]})", 3));
  EXPECT_FALSE(JSONReader::Read(R"({"a": [1, {"b": {}}]})", 3));
  // Scalars never open a level, so they pass even with limit 0.
  EXPECT_TRUE(JSONReader::Read("1", 0));
  EXPECT_FALSE(JSONReader::Read("[]", 0));
  EXPECT_TRUE(JSONReader::Read(nested(JSONReader::kDefaultMaxDepth)));
  auto deep = JSONReader::ReadAndReturnValueWithError(nested(JSONReader::kDefaultMaxDepth + 1));
  EXPECT_FALSE(deep.value);
  EXPECT_NE(deep.error_message.find("100"), std::string::npos) << deep.error_message;
  // Far beyond the limit: refused early, no stack or memory trouble.
  EXPECT_FALSE(JSONReader::Read(std::string(1000000, '[')));
}

TEST(JSONReaderTest, RefusesMalformedText) {
  // Texts with a NUL byte are given a length, because a string built from the bare literal would
  // end at the NUL. "12\0" "34" is split so that the digits are not read as part of the octal
  // escape.
  const std::string bad[] = {
      "",
      "   ",
      "{",
      "[1, 2",
      "[1, 2,]",
      "{\"a\": 1,}",
      "{\"a\" 1}",
      "{a: 1}",
      "'single'",
      "[1] [2]",
      "1 x",
      "// comment\n1",
      "/* comment */ 1",
      "NaN",
      "Infinity",
      "01",
      "1.",
      ".5",
      "+1",
      "0x10",
      "1e400",
      "\"unterminated",
      "\"bad escape \\x\"",
      "\"raw\ncontrol\"",
      std::string("\"nul\0\"", 6),
      "\"\\ud800\"",          // Lone surrogate escape.
      "\"\xFF\"",             // Not UTF-8.
      "\"\xC0\xAF\"",         // Overlong UTF-8.
      "\"\xED\xA0\x80\"",     // Encoded surrogate.
      "tru",
      "nul",
      // Whatever follows a NUL byte must not vanish behind it.
      std::string("{\"a\":1}\0{\"a\":2}", 15),
      std::string("12\0" "34", 5),
      std::string("1\0", 2),
      std::string("\0", 1),
      std::string("[1]\0", 4),
  };
  for (const std::string& text : bad) {
    auto result = JSONReader::ReadAndReturnValueWithError(text);
    EXPECT_FALSE(result.value) << text;
    EXPECT_FALSE(result.error_message.empty()) << text;
  }
}

TEST(JSONReaderTest, DuplicateNamesKeepTheLast) {
  auto v = JSONReader::Read(R"({"a": 1, "a": "two"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->GetDict().size(), 1u);
  EXPECT_EQ(*v->FindStringKey("a"), "two");
}

TEST(JSONReaderTest, EscapesAndSurrogatePairs) {
  auto v = JSONReader::Read(R"(["\"\\\/\b\f\n\r\t", "\ud83d\ude00", "\u0000"])");
  ASSERT_TRUE(v);
  const auto& list = v->GetList();
  EXPECT_EQ(list[0].GetString(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(list[1].GetString(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(list[2].GetString(), std::string("\0", 1));
}

}  // namespace
}  // namespace base
