/*
 * Checks UserConfig from the outside, by building records from JSON texts and looking at their
 * errors, values and log output. A table of cases drives the first test: every case compares the
 * complete error list in order, expects validity exactly when that list is empty, and may run its
 * own check on the values. The second test captures the log while the constructor runs, since text
 * that cannot be parsed shows its cause only there. The last one destroys an original record and
 * changes a copied section to prove that copies share nothing.
 */
#include "internal/vocari/config/config_string.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_reader.h"
#include "base/logging.h"
#include "base/test/scoped_log_capture.h"
#include "base/values.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vocari_client {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Errors = std::vector<std::string>;

// A valid text without log files, with |extra| members added at the top level.
std::string Valid(const std::string& extra = "") {
  // The raw string leaves the outer object open, so extra members can follow after a comma before
  // the last brace closes it. Turning log files off skips the directory and size checks, so a case
  // sees only the errors it is about. Cases that need other "internal" keys write out their whole
  // text.
  return R"({"device": {"model_id": "m"}, "internal": {"disable_log_files": true})" +
         (extra.empty() ? std::string() : ", " + extra) + "}";
}

// A valid text with log files on (directory and size checked), logging section
// |logging| and |extra| top-level members.
std::string WithLogFiles(const std::string& logging, const std::string& extra = "") {
  // Here |logging| goes inside the "logging" object, whose brace is closed on this line, while
  // |extra| lands beside it. "disable_log_files" is left out, so its default of false keeps the
  // directory and size checks active.
  return R"({"device": {"model_id": "m"}, "logging": {)" + logging + "}" +
         (extra.empty() ? std::string() : ", " + extra) + "}";
}

// Needs at least one source, because front() on an empty vector is undefined. The empty text
// leaves the list empty, so its case looks at the list itself.
const AudioInputSourceConfig& Source(const UserConfig& c) {
  return c.audio_input_sources().front();
}

// What Validate reports when Parse stopped early, in the order of its checks. The size and level
// are missing from the list because their defaults, 512 and INFO, pass.
const Errors kEmptyErrors = {"Missing device.model_id", "One audio input source must be specified",
                             "Missing logging.directory"};

TEST(UserConfigTest, TextsErrorsAndValues) {
  // The longest identifier that is accepted, and one byte more. Both model id and discovery names
  // are tried with each.
  const std::string m252(252, 'a');
  const std::string m253(253, 'a');
  struct Case {
    // Shown by SCOPED_TRACE, so a failure in the shared loop can be traced to its row.
    const char* name;
    std::string text;
    // The complete list in order, type errors from Parse first and then those from Validate. An
    // empty list also means that the record must be valid.
    Errors errors;
    // May be null when the error list says enough.
    std::function<void(const UserConfig&)> check;
  } const cases[] = {
      {"empty text", "", kEmptyErrors,
       [](const UserConfig& c) { EXPECT_THAT(c.audio_input_sources(), IsEmpty()); }},
      {"model id and no log files", Valid(), {},
       [](const UserConfig& c) {
         // No "audio_input" was given, so this one source is the default that Parse adds. The
         // assertion stops the test before Source() could touch an empty list.
         ASSERT_EQ(c.audio_input_sources().size(), 1u);
         EXPECT_EQ(Source(c).mic_type.value(), 1);
         // Value 1 with has_value() false shows that the far-field setting is the default and was
         // not read from the text.
         EXPECT_FALSE(Source(c).mic_type.has_value());
         EXPECT_EQ(Source(c).mic_sensitivity.value(), 0.0);
         EXPECT_EQ(c.device().model_id.value(), "m");
         EXPECT_EQ(c.device().embedder_build_info.value(), "0");
         EXPECT_EQ(c.logging().output_type.value(), std::set<std::string>{"SYSTEM_DEBUG"});
         EXPECT_EQ(c.logging().level.value(), "INFO");
         EXPECT_EQ(c.logging().max_size_kb.value(), 512);
         EXPECT_EQ(c.debug().server_port.value(), 8007);
         EXPECT_TRUE(c.internal().disable_log_files.value());
         EXPECT_TRUE(c.internal().enable_log_timestamps.value());
         EXPECT_EQ(c.internal().relayon_heartbeat_interval_ms.value(), 60000);
         EXPECT_FALSE(c.internal().sheerlog_url.has_value());
         EXPECT_EQ(c.push_server_overrides().kestrel_port.value(), 5228);
         EXPECT_FALSE(c.push_server_overrides().sonder_grpc_server_uri.has_value());
         EXPECT_FALSE(c.internal().allow_loopback_plaintext.value());
         EXPECT_EQ(c.internal().authentication_mode.value(), 0);
         EXPECT_FALSE(c.device().testing_device_config.has_value());
         EXPECT_THAT(c.platform_configs(), IsEmpty());
       }},
      {"model id of 252 bytes", R"({"device": {"model_id": ")" + m252 +
                                    R"("}, "internal": {"disable_log_files": true}})",
       {}, nullptr},
      {"model id of 253 bytes", R"({"device": {"model_id": ")" + m253 +
                                    R"("}, "internal": {"disable_log_files": true}})",
       {"Invalid device.model_id"}, nullptr},
      {"discovery names of 252 bytes",
       Valid(R"("discovery": {"oem_device_id": ")" + m252 + R"(", "display_name": ")" + m252 +
             R"("})"),
       {}, nullptr},
      {"discovery names of 253 bytes",
       Valid(R"("discovery": {"oem_device_id": ")" + m253 + R"(", "display_name": ")" + m253 +
             R"("})"),
       {"Invalid discovery.oem_device_id", "Invalid discovery.display_name"}, nullptr},
      {"comments, and slashes in a URL",
       "{\"device\": {\"model_id\": \"m\"}, // the device\n"
       "\"internal\": {\"disable_log_files\": true, // no files\n"
       "\"sheerlog_url\": \"https://log.example//upload\"}}",
       {},
       [](const UserConfig& c) {
         // The "//" inside the string must survive the comment stripping, while the two real
         // comments in the text are removed.
         EXPECT_EQ(c.internal().sheerlog_url.value(), "https://log.example//upload");
       }},
      {"a local speech service",
       R"({"device": {"model_id": "m"}, "internal": {"disable_log_files": true,
         "sonder_grpc_server_uri": "127.0.0.1:7001", "allow_loopback_plaintext": true,
         "authentication_mode": 3}})",
       {},
       [](const UserConfig& c) {
         // The key is written under "internal" but is read back from the push server overrides.
         EXPECT_EQ(c.push_server_overrides().sonder_grpc_server_uri.value(), "127.0.0.1:7001");
         EXPECT_TRUE(c.internal().allow_loopback_plaintext.value());
         EXPECT_EQ(c.internal().authentication_mode.value(), 3);
       }},
      {"local speech service keys of the wrong type",
       R"({"device": {"model_id": "m"}, "internal": {"disable_log_files": true,
         "sonder_grpc_server_uri": 7001, "allow_loopback_plaintext": "yes",
         "authentication_mode": "3"}})",
       {"Value 'allow_loopback_plaintext' is STRING instead of BOOL",
        "Value 'authentication_mode' is STRING instead of INT",
        "Value 'sonder_grpc_server_uri' is NUMBER instead of STRING"},
       [](const UserConfig& c) {
         // After a type error each field looks as if its key had been absent: no value is present
         // and the defaults remain. The errors follow the order in which Parse reads the keys, not
         // their order in the text.
         EXPECT_FALSE(c.push_server_overrides().sonder_grpc_server_uri.has_value());
         EXPECT_FALSE(c.internal().allow_loopback_plaintext.value());
         EXPECT_EQ(c.internal().authentication_mode.value(), 0);
       }},
      {"comma before a brace", R"({"device": {"model_id": "m", }, "internal": {"disable_log_files": true,
        },})",
       {}, nullptr},
      {"comma before a bracket",
       Valid(R"("logging": {"output_type": ["SYSLOG", ]})"), kEmptyErrors, nullptr},
      {"a string holding a comma and a brace", Valid(R"("discovery": {"display_name": "a, }"})"),
       {}, [](const UserConfig& c) { EXPECT_EQ(c.discovery().display_name.value(), "a, }"); }},
      {"max_size_kb 3.0 is the integer 3", WithLogFiles(R"("directory": "/tmp", "max_size_kb": 3.0)"),
       {"logging.max_size_kb is not within bounds [128, 8192]"},
       [](const UserConfig& c) {
         // 3.0 passes as an integer and is stored, so the only error is the range error. A value
         // that Validate refuses stays in the record.
         EXPECT_EQ(c.logging().max_size_kb.value(), 3);
         EXPECT_TRUE(c.logging().max_size_kb.has_value());
       }},
      {"max_size_kb 3.5", WithLogFiles(R"("directory": "/tmp", "max_size_kb": 3.5)"),
       {"Value 'max_size_kb' is NUMBER instead of INT"},
       [](const UserConfig& c) { EXPECT_EQ(c.logging().max_size_kb.value(), 512); }},
      {"max_size_kb beyond int32", WithLogFiles(R"("directory": "/tmp", "max_size_kb": 2147483648)"),
       {"Value 'max_size_kb' is NUMBER instead of INT"}, nullptr},
      {"max_size_kb at the bounds", WithLogFiles(R"("directory": "/tmp", "max_size_kb": 8192)"), {},
       nullptr},
      {"max_size_kb above the bounds", WithLogFiles(R"("directory": "/tmp", "max_size_kb": 8193)"),
       {"logging.max_size_kb is not within bounds [128, 8192]"}, nullptr},
      {"a string among selected channels",
       Valid(R"("audio_input": {"sources": [{"selected_channels": [0, "x"]}]})"),
       {"Element in 'selected_channels' is STRING instead of INT"},
       [](const UserConfig& c) { EXPECT_THAT(Source(c).selected_channels.value(), IsEmpty()); }},
      {"selected channels and bands",
       Valid(R"("audio_input": {"sources": [{"selected_channels": [2, 0.0, 1],
             "ref_channel_effective_bands": [100, 200.5], "mic_sensitivity": -26,
             "mic_type": "NEAR_FIELD", "mic_version": "v", "enable_eraser": true}]})"),
       {},
       [](const UserConfig& c) {
         // The order of the text is kept, and 0.0 is converted to the integer 0.
         EXPECT_EQ(Source(c).selected_channels.value(), (std::vector<int32_t>{2, 0, 1}));
         EXPECT_EQ(Source(c).ref_channel_effective_bands.value(),
                   (std::vector<double>{100, 200.5}));
         // The text holds the integer -26, which a number field accepts and widens.
         EXPECT_EQ(Source(c).mic_sensitivity.value(), -26.0);
         // NEAR_FIELD maps to 0, which differs from the default of 1, so this proves that the name
         // was read.
         EXPECT_EQ(Source(c).mic_type.value(), 0);
         EXPECT_EQ(Source(c).mic_version.value(), "v");
         EXPECT_TRUE(Source(c).enable_eraser.value());
       }},
      {"mic type in lower case", Valid(R"("audio_input": {"sources": [{"mic_type": "far_field"}]})"),
       {"Unsupported 'mic_type'far_field"},
       [](const UserConfig& c) {
         // The names are case-sensitive. The value alone could not tell a refused name from an
         // accepted FAR_FIELD, since both give 1; the absent flag on the next line can.
         EXPECT_EQ(Source(c).mic_type.value(), 1);
         EXPECT_FALSE(Source(c).mic_type.has_value());
       }},
      {"two sources", Valid(R"("audio_input": {"sources": [{}, {"mic_model": "b"}]})"),
       {"One audio input source must be specified"},
       [](const UserConfig& c) {
         // Both sources are read even though their count makes the record invalid. The size is
         // asserted first because the next line indexes the second one.
         ASSERT_EQ(c.audio_input_sources().size(), 2u);
         EXPECT_EQ(c.audio_input_sources()[1].mic_model.value(), "b");
       }},
      {"odd band count",
       Valid(R"("audio_input": {"sources": [{"ref_channel_effective_bands": [1, 2, 3]}]})"),
       {"ref_channel_effective_bands contains an odd number of elements"}, nullptr},
      {"sources not an array", Valid(R"("audio_input": {"sources": {"mic_type": "FAR_FIELD"}})"),
       {"'audio_input.sources' is not an array", "One audio input source must be specified"},
       nullptr},
      {"empty output types skip the level check",
       Valid(R"("logging": {"output_type": [], "level": "DEBUG"})"), {},
       [](const UserConfig& c) { EXPECT_THAT(c.logging().output_type.value(), IsEmpty()); }},
      {"syslog with an unknown level", Valid(R"("logging": {"output_type": ["SYSLOG"], "level": "DEBUG"})"),
       {"Invalid logging.level: DEBUG"}, nullptr},
      {"unknown output type", Valid(R"("logging": {"output_type": ["SYSLOG", "FILE", "SYSLOG"]})"),
       {"Invalid logging.output_type: FILE"},
       [](const UserConfig& c) {
         // The repeated SYSLOG is stored once, and the unknown FILE stays in the set although it
         // was reported.
         EXPECT_EQ(c.logging().output_type.value(), (std::set<std::string>{"FILE", "SYSLOG"}));
       }},
      {"directory with a parent component", WithLogFiles(R"("directory": "/var/log/../etc")"),
       {"logging.directory must not contain the traversal component \"..\""}, nullptr},
      {"directory with dots inside names", WithLogFiles(R"("directory": "/var/..log/x..")"), {},
       nullptr},
      {"directory that is the parent", WithLogFiles(R"("directory": "..")"),
       {"logging.directory must not contain the traversal component \"..\""}, nullptr},
      {"missing directory", WithLogFiles(R"("level": "INFO")"), {"Missing logging.directory"},
       nullptr},
      {"explicit empty directory", WithLogFiles(R"("directory": "")"), {},
       [](const UserConfig& c) { EXPECT_TRUE(c.logging().directory.has_value()); }},
      {"null values are absent",
       R"({"device": {"model_id": "m", "board_name": null, "model_revision": null},
           "internal": {"disable_log_files": true}, "audio_input": {"sources": null},
           "platform": null})",
       {},
       [](const UserConfig& c) {
         // Null is treated like a missing key, so no type error appears for the string, the
         // integer, the sources or the platform.
         EXPECT_FALSE(c.device().board_name.has_value());
         EXPECT_FALSE(c.device().model_revision.has_value());
         // Null sources also get the default source, which keeps the count check satisfied.
         EXPECT_EQ(c.audio_input_sources().size(), 1u);
       }},
      {"type errors in table order",
       R"({"device": {"model_id": 5, "model_revision": "1"},
           "discovery": {"enable_mdns": "yes"},
           "logging": {"output_type": "SYSLOG", "directory": ["d"]},
           "internal": {"disable_log_files": true},
           "audio_input": {"sources": [{"mic_sensitivity": "x", "selected_channels": {},
                                        "disable_hotword": [], "mic_type": 1}]}})",
       {"Value 'model_id' is NUMBER instead of STRING", "Value 'model_revision' is STRING instead of INT",
        "Value 'enable_mdns' is STRING instead of BOOL",
        "Value 'output_type' is STRING instead of ARRAY",
        "Value 'directory' is ARRAY instead of STRING",
        "Value 'mic_type' is NUMBER instead of STRING",
        "Value 'mic_sensitivity' is STRING instead of NUMBER",
        "Value 'selected_channels' is OBJECT instead of ARRAY",
        "Value 'disable_hotword' is ARRAY instead of BOOL", "Missing device.model_id"},
       nullptr},
      {"element type names", Valid(R"("logging": {"output_type": [null]},
           "audio_input": {"sources": [{"ref_channel_effective_bands": [1, true]}]})"),
       {"Element in 'output_type' is NUL instead of STRING",
        "Element in 'ref_channel_effective_bands' is BOOL instead of NUMBER"},
       nullptr},
      {"a top level that is not an object", "[1, 2]",
       {"Missing device.model_id", "Missing logging.directory"},
       [](const UserConfig& c) { EXPECT_EQ(c.audio_input_sources().size(), 1u); }},
      {"platform not an object", Valid(R"("platform": ["file"])"), {"'platform' is not an object"},
       nullptr},
      {"platform texts", Valid(R"("platform": {"file": {"root_path": "/data/"}, "audio_output": 7})"),
       {},
       [](const UserConfig& c) {
         ASSERT_EQ(c.platform_configs().size(), 2u);
         // The text lists "file" first; the pairs come out sorted by name.
         EXPECT_EQ(c.platform_configs()[0].first, "audio_output");
         EXPECT_EQ(c.platform_configs()[1].first, "file");
         EXPECT_EQ(c.GetPlatformConfig("file"), R"({"platform_config": {"root_path": "/data/"}})");
         // The exact text above pins the spacing; parsing it back also checks that it is
         // well-formed JSON with the same content.
         std::optional<base::Value> parsed = base::JSONReader::Read(c.GetPlatformConfig("file"));
         ASSERT_TRUE(parsed);
         std::optional<base::Value> expected =
             base::JSONReader::Read(R"({"platform_config": {"root_path": "/data/"}})");
         EXPECT_EQ(*parsed, *expected);
         // A provider value need not be an object: the number 7 is wrapped in the same way.
         EXPECT_EQ(c.GetPlatformConfig("audio_output"), R"({"platform_config": 7})");
         EXPECT_EQ(c.GetPlatformConfig("auth"), "");
         // Names must match exactly, so a different case finds nothing and gives the empty string,
         // just like an unknown name.
         EXPECT_EQ(c.GetPlatformConfig("File"), "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UserConfig config(c.text);
    // Compares the whole vectors, so an extra, missing or reordered message fails the case.
    // Changing the order of reads or checks in UserConfig therefore means changing this table.
    EXPECT_EQ(config.errors(), c.errors);
    EXPECT_EQ(config.is_valid(), c.errors.empty());
    // A null check makes an empty std::function, and calling one would throw.
    if (c.check) c.check(config);
  }
}

// For these texts the constructor logs exactly two errors: first why the text could not be read,
// then the joined list from Validate. The rows cover an empty text, a comma before a bracket, a
// missing end and 300 nested arrays.
TEST(UserConfigTest, ProblemsAreLogged) {
  struct Case {
    std::string text;
    // Only the start of the line; for parse failures the reader's own message follows it.
    std::string first_error_line;
  } const cases[] = {
      {"", "Config JSON string is empty"},
      {Valid(R"("logging": {"output_type": ["SYSLOG", ]})"), "Unable to parse config JSON string: "},
      {"{\"device\": {\"model_id\": \"m\"", "Unable to parse config JSON string: "},
      {std::string(300, '[') + std::string(300, ']'), "Unable to parse config JSON string: "},
  };
  for (const Case& c : cases) {
    // Shortens the trace, as the nested arrays alone are 600 characters long. On the empty text
    // substr(0, 40) is valid and gives an empty string.
    SCOPED_TRACE(c.text.substr(0, 40));
    // Must exist before the record is built, because the logging happens inside the constructor.
    base::test::ScopedLogCapture capture(/*also_print=*/false);
    const UserConfig config(c.text);
    EXPECT_FALSE(config.is_valid());
    const std::vector<std::string> lines = capture.MessagesAt(base::LOG_ERROR);
    // An assertion rather than an expectation, since lines[0] and lines[1] are read next.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], StartsWith(c.first_error_line));
    // The parse failure itself is not in this list; only its consequences are, joined with ", ".
    EXPECT_EQ(lines[1],
              "Config JSON has errors: [Missing device.model_id, One audio input source must be "
              "specified, Missing logging.directory]");
  }
  // A fresh capture for the opposite case: a valid text logs no error at all.
  base::test::ScopedLogCapture capture(/*also_print=*/false);
  EXPECT_TRUE(UserConfig(Valid()).is_valid());
  EXPECT_THAT(capture.MessagesAt(base::LOG_ERROR), IsEmpty());
}

TEST(UserConfigTest, CopiesAreIndependent) {
  auto original = std::make_unique<UserConfig>(
      Valid(R"("discovery": {"display_name": "kitchen"}, "platform": {"file": 1},
               "audio_input": {"sources": [{"mic_model": "x"}]})"));
  const UserConfig copy(*original);
  // Destroying the original first means that the checks below can only pass on data the copy owns.
  original.reset();
  EXPECT_TRUE(copy.is_valid());
  EXPECT_EQ(copy.discovery().display_name.value(), "kitchen");
  // The presence flag is copied together with the value.
  EXPECT_TRUE(copy.discovery().display_name.has_value());
  EXPECT_EQ(copy.audio_input_sources().at(0).mic_model.value(), "x");
  EXPECT_EQ(copy.GetPlatformConfig("file"), R"({"platform_config": 1})");

  // A section copy is a value of its own.
  UserConfig::LoggingSection logging = copy.logging();
  // Changes only the local section. The record behind it keeps the default level INFO, and the
  // level there still counts as absent.
  logging.level.Set("ERROR");
  EXPECT_EQ(logging.level.value(), "ERROR");
  EXPECT_EQ(copy.logging().level.value(), "INFO");
  EXPECT_FALSE(copy.logging().level.has_value());
}

}  // namespace
}  // namespace vocari_client
