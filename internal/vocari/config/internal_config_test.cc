/*
 * Pins the defaults of the configuration record, its deep copying, the printed release names and
 * the strings and flags derived from it. Where a rule has several outcomes, the test walks a table
 * of cases and compares each result with the expected column, so a new case is one more row.
 */
#include "internal/vocari/config/internal_config.h"

#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "internal/vocari/config/device_info.h"

namespace vocari_client {
namespace {

// Uses a fresh stream for each call, so a value that prints nothing comes back as an empty string.
std::string Print(ReleaseType type) {
  std::ostringstream out;
  out << type;
  return out.str();
}

TEST(InternalConfigTest, Defaults) {
  const InternalConfig config;
  EXPECT_EQ(Print(config.backend_type), "UNSPECIFIED");
  const int32_t volumes[] = {config.volume_max_level, config.number_of_volume_steps,
                             config.volume_level_1,   config.volume_level_2,
                             config.volume_level_3,   config.volume_level_4,
                             config.volume_level_5,   config.volume_default_level};
  const int32_t expected[] = {10, 10, 10, 20, 45, 65, 90, 40};
  // The two arrays must keep the same order. The index goes into the failure message because the
  // elements carry no names: a failure at 4 means volume_level_3.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(volumes[i], expected[i]) << i;
  EXPECT_EQ(config.closed_caption_value_1, 100);
  EXPECT_EQ(config.closed_caption_value_2, 100);
  EXPECT_EQ(config.closed_caption_value_3, 100);
  EXPECT_EQ(config.default_ring_duration_ms, 600000);
  EXPECT_EQ(config.second_alarm_duration_ms, 600000);
  EXPECT_TRUE(config.dnd_option_1);
  EXPECT_TRUE(config.send_device_state);
  EXPECT_EQ(config.surface_type_string, "LIBVOCARI");
  EXPECT_EQ(config.audio_input.pipeline_asr_param_26, 1200);
  EXPECT_EQ(config.device_info.device_model_revision, 0);
}

TEST(InternalConfigTest, ReleaseTypeNames) {
  struct Case {
    int32_t value;
    const char* name;
  } const cases[] = {{0, "UNSPECIFIED"}, {1, "ENG"},        {2, "BETA_TEAMFOOD"},
                     {3, "BETA_DOGFOOD"}, {4, "PRODUCTION"}, {5, ""},
                     {-1, ""}};
  // The enum has a fixed int32_t underlying type, so casting 5 or -1 is well defined; both miss
  // the switch and print nothing.
  for (const Case& c : cases) EXPECT_EQ(Print(static_cast<ReleaseType>(c.value)), c.name);
}

TEST(InternalConfigTest, CopiesAreDeep) {
  InternalConfig config;
  config.audio_input.selected_channels = {1, 2};
  config.device_info.product_name = "kiln";
  config.auxiliary_text = "carried";
  // The copy is taken before the source changes. The source ends with channels 1, 2, 3 and product
  // "other", while the copy must still hold 1, 2 and "kiln".
  InternalConfig copy(config);
  config.audio_input.selected_channels.push_back(3);
  config.device_info.product_name = "other";
  EXPECT_EQ(copy.audio_input.selected_channels, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(copy.device_info.product_name, "kiln");
  EXPECT_EQ(copy.auxiliary_text, "carried");
  InternalConfig assigned;
  assigned = copy;
  EXPECT_EQ(assigned.device_info.product_name, "kiln");
}

TEST(InternalConfigTest, ServerExperimentId) {
  // A configured "777" wins on both endpoints. With no configured id, the built-in endpoint
  // follows the backend, where 9 matches no enumerator, and another or an empty endpoint gives an
  // empty id.
  struct Case {
    const char* configured;
    const char* server_uri;  // Null: the built-in endpoint.
    int32_t backend;
    const char* expected;
  } const cases[] = {
      {"", nullptr, 0, "20500002"},    {"", nullptr, 1, "20500001"},
      {"", nullptr, 2, "20500001"},    {"", nullptr, 3, "20500004"},
      {"", nullptr, 4, "20500002"},    {"", nullptr, 9, ""},
      {"777", nullptr, 3, "777"},      {"777", "https://other/m/voice-search", 3, "777"},
      {"", "https://other/m/voice-search", 3, ""}, {"", "", 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.configured << " " << c.backend);
    InternalConfig config;
    config.vocari_server_experiment_id = c.configured;
    // Null and "" differ here: null selects the built-in endpoint, while "" stays an empty URI and
    // does not match it.
    config.server_uri = c.server_uri ? c.server_uri : kBuiltInSonderServerUri;
    config.backend_type = static_cast<ReleaseType>(c.backend);
    EXPECT_EQ(GetServerExperimentId(config), c.expected);
  }
  EXPECT_EQ(std::string(kBuiltInSonderServerUri).rfind("https://", 0), 0u);
  EXPECT_NE(std::string(kBuiltInSonderServerUri).find("/m/voice-search"), std::string::npos);
  InternalConfig config;
  config.extra_experiment_id = "42";
  EXPECT_EQ(GetExtraExperimentId(config), "42");
}

TEST(InternalConfigTest, DependentFlags) {
  struct Case {
    // The columns run in numeric order, although the record declares option 3 before option 2. In
    // the last three false rows just one dependent switch is off: option 4, then 2, then 3.
    bool o1, o2, o3, o4;
    bool expected;
  } const cases[] = {
      {true, false, false, false, false}, {false, false, false, false, true},
      {true, true, true, true, true},     {true, true, true, false, false},
      {true, false, true, true, false},   {true, true, false, true, false},
  };
  for (const Case& c : cases) {
    InternalConfig config;
    config.dnd_option_1 = c.o1;
    config.dnd_option_2 = c.o2;
    config.dnd_option_3 = c.o3;
    config.dnd_option_4 = c.o4;
    EXPECT_EQ(AreDependentFlagsSet(config), c.expected)
        << c.o1 << c.o2 << c.o3 << c.o4;
  }
}

TEST(DeviceInfoTest, SonderDeviceModel) {
  // Only the exact spelling "kiln" gives the composed form; a different case, a longer name and an
  // empty name fall back to the model id.
  struct Case {
    const char* product_name;
    const char* expected;
  } const cases[] = {
      {"kiln", "standalone/kiln/linux-arm6/Orvane"},
      {"Kiln", "model-7"},
      {"kilnx", "model-7"},
      {"", "model-7"},
  };
  for (const Case& c : cases) {
    DeviceInfo info;
    info.product_name = c.product_name;
    info.device_model = "linux-arm6";
    info.device_model_id = "model-7";
    EXPECT_EQ(GetSonderDeviceModel(info), c.expected) << c.product_name;
  }
}

TEST(DeviceInfoTest, IdentityStrings) {
  DeviceInfo info;
  info.libvocari_build_type = "release";
  info.libvocari_branch_name = "1.37";
  info.libvocari_build_number = "190283";
  EXPECT_EQ(GetSonderPlatformId(info), "libvocari/standalone/release");
  EXPECT_EQ(GetSonderAppVersion(info), "1.37.190283");
  // The build info is still unset at this point, so the empty default is passed through unchanged.
  EXPECT_EQ(GetSonderPlatformVersion(info), "");
  info.embedder_build_info = "host-9";
  EXPECT_EQ(GetSonderPlatformVersion(info), "host-9");
}

}  // namespace
}  // namespace vocari_client
