/*
 * Feeds ConfigAccessor a table of texts and compares the section flag, two string settings, one
 * list setting and the logged output with the expected values. The table separates texts that fail
 * to parse, which must be logged, from texts that parse but lack usable settings, which must fall
 * back silently. A second test checks that a copied accessor answers like its source.
 */
#include "contrib/platform/utils/config_accessor.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vocari {
namespace {

using ::testing::HasSubstr;

constexpr char kSection[] = "platform_config";
// Starts with the bracket that closes the log prefix and stops before the reader's own message, so
// the tests do not depend on that wording.
constexpr char kParseError[] =
    "] Failed: !root.is_null() Platform config failed to parse with error: ";

using List = std::vector<std::string>;

// One text with the results expected from it. The text is a std::string because the nesting case
// builds its 100000 brackets at run time.
struct Case {
  const char* what;
  std::string text;
  bool has_section;
  std::string device_name;  // "default" when not set.
  std::string client_id;    // "" when not set.
  List chain;               // Default {"default-chain"}.
  bool parse_error;
};

TEST(ConfigAccessorTest, ReadsSettingsFromCommentedText) {
  // Not empty, so a returned default can be told apart from an empty list.
  const List kDefaultChain = {"default-chain"};
  // The texts are C++ literals, so each JSON escape is written twice: four backslashes before a
  // quote reach the parser as two and are read as one. A "//" remark runs to the end of its line,
  // which is why the first text has a newline before its closing braces.
  const Case cases[] = {
      {"remark after a member",
       "{\"platform_config\": {\"device_name\": \"hw:1\" // the USB card\n}}",
       true, "hw:1", "", kDefaultChain, false},
      {"remark lines and a remark at the very end",
       "// platform settings\n{\"platform_config\": {\n  // capture\n"
       "  \"device_name\": \"hw:2\"\n}} // end",
       true, "hw:2", "", kDefaultChain, false},
      {"double slash inside a string stays",
       "{\"platform_config\": {\"client_id\": \"https://example.org/a//b\"}}",
       true, "default", "https://example.org/a//b", kDefaultChain, false},
      {"comma before a closing brace is removed",
       "{\"platform_config\": {\"device_name\": \"hw:3\",\n  }, }",
       true, "hw:3", "", kDefaultChain, false},
      {"comma before a closing bracket stays and fails the parse",
       "{\"platform_config\": {\"device_name\": \"hw:4\", "
       "\"certificate_chain\": [\"a.pem\", \"b.pem\",]}}",
       false, "default", "", kDefaultChain, true},
      {"string holding a comma before a brace is unchanged",
       "{\"platform_config\": {\"client_id\": \"a, }\", \"device_name\": \"x,\\n}\"}}",
       true, "x,\n}", "a, }", kDefaultChain, false},
      {"escaped backslash before a closing quote, then a URL",
       "{\"platform_config\": {\"device_name\": \"C:\\\\\", "
       "\"client_id\": \"https://example.org/id\"}}",
       true, "C:\\", "https://example.org/id", kDefaultChain, false},
      {"escaped quote inside a string",
       "{\"platform_config\": {\"client_id\": \"say \\\"hi\\\" // not a remark\"}}",
       true, "default", "say \"hi\" // not a remark", kDefaultChain, false},
      {"string list",
       "{\"platform_config\": {\"certificate_chain\": [\"leaf.pem\", \"ca.pem\"]}}",
       true, "default", "", List{"leaf.pem", "ca.pem"}, false},
      {"number inside the list gives the default list",
       "{\"platform_config\": {\"certificate_chain\": [\"leaf.pem\", 7]}}",
       true, "default", "", kDefaultChain, false},
      {"values of the wrong type give defaults",
       "{\"platform_config\": {\"device_name\": 5, \"client_id\": null, "
       "\"certificate_chain\": \"leaf.pem\"}}",
       true, "default", "", kDefaultChain, false},
      {"root that is not an object", "[{\"platform_config\": {}}]",
       false, "default", "", kDefaultChain, false},
      {"missing section", "{\"other\": {\"device_name\": \"hw:5\"}}",
       false, "default", "", kDefaultChain, false},
      {"section that is not an object", "{\"platform_config\": \"hw:6\"}",
       false, "default", "", kDefaultChain, false},
      {"empty text", "", false, "default", "", kDefaultChain, false},
      {"truncated text", "{\"platform_config\": {\"device_name\": \"hw",
       false, "default", "", kDefaultChain, true},
      {"nesting beyond the reader's limit", std::string(100000, '['),
       false, "default", "", kDefaultChain, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Capture surrounds only the constructor, because that is where the text is parsed and a
    // failure is logged; the getters run after it.
    testing::internal::CaptureStderr();
    const ConfigAccessor config(c.text, kSection);
    const std::string log = testing::internal::GetCapturedStderr();
    if (c.parse_error) {
      // The message must be the first thing written, with ERROR severity and this source file in
      // its prefix.
      EXPECT_THAT(log, testing::StartsWith("[ERROR:config_accessor.cc("));
      EXPECT_THAT(log, HasSubstr(kParseError));
    } else {
      // A missing section or a value of the wrong type must leave no trace in the log, unlike a
      // text that does not parse.
      EXPECT_EQ(log, "");
    }
    EXPECT_EQ(config.HasSection(), c.has_section);
    EXPECT_EQ(config.GetString("device_name", "default"), c.device_name);
    EXPECT_EQ(config.GetString("client_id", ""), c.client_id);
    // The list is compared as a whole, so a partly read list such as one holding only "leaf.pem"
    // would fail the case with the number in it.
    EXPECT_EQ(config.GetStringList("certificate_chain", kDefaultChain), c.chain);
  }
}

// Reads the same key through the copy and through the original, to show that copying leaves both
// usable.
TEST(ConfigAccessorTest, CopiesShareTheSection) {
  const ConfigAccessor original(
      "{\"platform_config\": {\"root_path\": \"/data/vocari/\"}}", kSection);
  const ConfigAccessor copy = original;
  EXPECT_EQ(copy.section_name(), kSection);
  EXPECT_EQ(copy.GetString("root_path", ""), "/data/vocari/");
  EXPECT_EQ(original.GetString("root_path", ""), "/data/vocari/");
}

}  // namespace
}  // namespace vocari
