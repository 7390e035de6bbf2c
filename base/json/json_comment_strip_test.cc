#include "base/json/json_comment_strip.h"

#include <gtest/gtest.h>

#include "base/json/json_reader.h"

namespace base {
namespace {

TEST(JsonCommentStripTest, Table) {
  struct Case {
    const char* input;
    const char* output;
  } cases[] = {
      // Unchanged texts.
      {"", ""},
      {R"({"a": 1, "b": [1, 2]})", R"({"a": 1, "b": [1, 2]})"},
      {"a / b", "a / b"},
      // Line comments go up to the line feed, which stays.
      {"{\"device_name\": \"hw:1\" // the USB card\n}", "{\"device_name\": \"hw:1\" \n}"},
      {"// only a comment", ""},
      {"1 // a\n// b\n2", "1 \n\n2"},
      {"x ///// y\nz", "x \nz"},
      // Two slashes inside a string stay, also after escaped quotes and backslashes.
      {R"({"url": "https://example.com/a"})", R"({"url": "https://example.com/a"})"},
      {R"({"q": "say \"hi\" // there"})", R"({"q": "say \"hi\" // there"})"},
      {"{\"path\": \"C:\\\\\", // drive\n\"n\": 1}", "{\"path\": \"C:\\\\\", \n\"n\": 1}"},
      // A comma before '}' goes, with white space of any kind in between.
      {"{\"a\": 1,}", "{\"a\": 1}"},
      {"{\"a\": 1, \t\r\n\v\f}", "{\"a\": 1 \t\r\n\v\f}"},
      {"{\"a\": {\"b\": 1,},}", "{\"a\": {\"b\": 1}}"},
      {"{\"a\": 1, // last\n}", "{\"a\": 1 \n}"},
      // A comma before ']' stays, and so does one before anything else.
      {"[1, 2,]", "[1, 2,]"},
      {"{\"a\": [1,],}", "{\"a\": [1,]}"},
      {"{\"a\": 1,, }", "{\"a\": 1, }"},
      // Strings are left alone by the comma pass as well.
      {R"({"a": ", }"})", R"({"a": ", }"})"},
      {R"({"a": "\\", "b": ",}"})", R"({"a": "\\", "b": ",}"})"},
      // An unterminated string runs to the end of the text.
      {"{\"a\": \"x // y,}", "{\"a\": \"x // y,}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StripJsonCommentsAndTrailingCommas(c.input), c.output) << c.input;
  }
}

// What the callers rely on: relaxed configuration texts read back as their values.
TEST(JsonCommentStripTest, RelaxedTextsParseAfterStripping) {
  const char kConfig[] = R"({
    "platform_config": {
      "device_name": "hw:1", // the USB card
      "root_path": "/data/vocari/",
      "url": "https://example.com/x//y",
      "dir": "C:\\",
      "chain": ["a", "b"],
    },
  })";
  auto value = JSONReader::Read(StripJsonCommentsAndTrailingCommas(kConfig));
  ASSERT_TRUE(value);
  const Value* section = value->FindDictKey("platform_config");
  ASSERT_TRUE(section);
  EXPECT_EQ(*section->FindStringKey("device_name"), "hw:1");
  EXPECT_EQ(*section->FindStringKey("url"), "https://example.com/x//y");
  EXPECT_EQ(*section->FindStringKey("dir"), "C:\\");
  EXPECT_EQ(section->FindListKey("chain")->GetList().size(), 2u);

  EXPECT_FALSE(JSONReader::Read(StripJsonCommentsAndTrailingCommas(R"({"l": ["a", "b",]})")));
}

}  // namespace
}  // namespace base
