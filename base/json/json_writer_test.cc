/*
 * Pins the exact text JSONWriter produces in its compact, spaced and pretty forms. One shared tree
 * with nested and empty containers serves both the layout test and the round trip through
 * JSONReader, while tables of input and expected text cover numbers and string escapes. The
 * expectations are whole strings, so a change in spacing, member order or number format fails a
 * comparison.
 */
#include "base/json/json_writer.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "base/values.h"

namespace base {
namespace {

// Names go in unsorted at both levels (text, type, b_list, a_dict, then z before a), so output
// that merely followed insertion order would fail the layout test.
Value Nested() {
  Value root(Value::Type::DICTIONARY);
  root.SetStringKey("text", "hello");
  root.SetIntKey("type", 0);
  Value list(Value::Type::LIST);
  list.Append(Value(1));
  list.Append(Value(2.5));
  list.Append(Value(true));
  list.Append(Value());
  list.Append(Value(Value::Type::DICTIONARY));
  list.Append(Value(Value::Type::LIST));
  root.SetKey("b_list", std::move(list));
  Value inner(Value::Type::DICTIONARY);
  inner.SetStringKey("z", "last");
  inner.SetStringKey("a", "first");
  root.SetKey("a_dict", std::move(inner));
  return root;
}

TEST(JSONWriterTest, NestedObjectsInAllForms) {
  const Value root = Nested();
  EXPECT_EQ(JSONWriter::Write(root),
            R"({"a_dict":{"a":"first","z":"last"},"b_list":[1,2.5,true,null,{},[]],)"
            R"("text":"hello","type":0})");
  EXPECT_EQ(JSONWriter::WriteWithOptions(root, JSONWriter::OPTIONS_SPACED),
            R"({"a_dict": {"a": "first", "z": "last"}, "b_list": [1, 2.5, true, null, {}, []], )"
            R"("text": "hello", "type": 0})");
  // Empty containers stay on one line as {} and [] even here, and no newline follows the last
  // brace.
  EXPECT_EQ(JSONWriter::WriteWithOptions(root, JSONWriter::OPTIONS_PRETTY_PRINT),
            "{\n"
            "  \"a_dict\": {\n"
            "    \"a\": \"first\",\n"
            "    \"z\": \"last\"\n"
            "  },\n"
            "  \"b_list\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    true,\n"
            "    null,\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"text\": \"hello\",\n"
            "  \"type\": 0\n"
            "}");
  EXPECT_EQ(JSONWriter::Write(Value(Value::Type::DICTIONARY)), "{}");
  EXPECT_EQ(JSONWriter::Write(Value()), "null");
}

TEST(JSONWriterTest, SortsNamesByByte) {
  Value dict(Value::Type::DICTIONARY);
  // The empty name sorts first, "B" (0x42) precedes "a" (0x61), and a prefix precedes the longer
  // name. The last name starts with 0xC3, which lands after ASCII only if bytes compare as
  // unsigned.
  for (const char* key : {"b", "a", "B", "", "aa", "\xC3\xA4"}) dict.SetIntKey(key, 1);
  EXPECT_EQ(JSONWriter::Write(dict),
            "{\"\":1,\"B\":1,\"a\":1,\"aa\":1,\"b\":1,\"\xC3\xA4\":1}");
}

TEST(JSONWriterTest, Numbers) {
  struct Case {
    Value value;
    const char* text;
  } cases[] = {
      {Value(0), "0"},
      {Value(-7), "-7"},
      {Value(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      {Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value(1500.0), "1500"},
      {Value(-0.0), "-0"},
      {Value(10000000.0), "10000000"},
      {Value(1e16), "10000000000000000"},
      {Value(1e17), "1e+17"},
      {Value(0.1), "0.1"},
      {Value(0.1 + 0.2), "0.30000000000000004"},
      {Value(-2.5e-8), "-2.5e-08"},
      {Value(1.0 / 3), "0.3333333333333333"},
      {Value(std::nan("")), "null"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
      {Value(uint64_t{18446744073709551615u}), "18446744073709551616"},
  };
  for (const Case& c : cases) EXPECT_EQ(JSONWriter::Write(c.value), c.text);
}

TEST(JSONWriterTest, StringEscapes) {
  struct Case {
    // A std::string, because one input starts with a NUL byte, where a plain C string would end;
    // that case passes its length, 4.
    std::string input;
    const char* text;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<tag>&'", R"("<tag>&'")"},
      {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      // Not UTF-8: each bad byte becomes U+FFFD.
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    // "\xED\xA0\x80" would decode to the surrogate U+D800, which UTF-8 forbids, so its three bytes
    // give three replacement characters.
    const std::string text = JSONWriter::Write(Value(c.input));
    EXPECT_EQ(text, c.text) << c.input;
    // Whatever went in, the text is JSON that reads back.
    EXPECT_TRUE(JSONReader::Read(text)) << text;
  }
  // Member names go through the same escaping as string values.
  Value dict(Value::Type::DICTIONARY);
  dict.SetIntKey("a\"b", 1);
  EXPECT_EQ(JSONWriter::Write(dict), R"({"a\"b":1})");
}

TEST(JSONWriterTest, ReaderRoundTrip) {
  const Value root = Nested();
  // The int{} conversions give the braced list a single element type, which the loop needs to
  // deduce it.
  for (int options : {0, int{JSONWriter::OPTIONS_SPACED}, int{JSONWriter::OPTIONS_PRETTY_PRINT}}) {
    auto back = JSONReader::Read(JSONWriter::WriteWithOptions(root, options));
    // Stops the test before an empty result is dereferenced below.
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, root);
  }
}

}  // namespace
}  // namespace base
