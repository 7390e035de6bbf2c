/*
 * Checks what DefaultConfigFactory::FillInternalConfig makes of a parsed user configuration, host
 * options, server settings, backend type and Glint id. The tests change the fixture's options_,
 * settings_ or installation id file and call Fill(), which runs the factory on a fresh
 * InternalConfig and returns it for comparison. The id file lies under a temporary directory and
 * lives as long as the test, so a later Fill() sees what an earlier one stored. The list of random
 * devices is static in the factory, so the fixture sets it before each test and restores it
 * afterwards.
 */
#include "internal/vocari/controller/default_config_factory.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "contrib/platform/audio/audio_input.h"
#include "contrib/platform/audio/audio_output.h"
#include "contrib/platform/audio/testing/alsa_test_support.h"
#include "contrib/platform/file_provider.h"
#include "internal/vocari/config/config_string.h"
#include "internal/vocari/config/vocari_manager_options.h"
#include "internal/vocari/config/vocari_server_settings.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "speech/audio/base/testing/audio_test_tools.h"

namespace vocari_client {
namespace {

class StereoInput : public vocari::AudioInput {
 public:
  void GetFormat(vocari::PlatformAudioFormat* format) override { *format = {16000, 1, 2}; }
  void AddObserver(Observer*) override {}
  void RemoveObserver(Observer*) override {}
};

// Hands out a raw pointer to its own input_, so the stream is valid only as long as the provider,
// here a member of Platform. The clock stands still at 0.
class InputProvider : public vocari::AudioInputProvider {
 public:
  vocari::AudioInput* GetAudioInput() override { return &input_; }
  int64_t GetCurrentTimeUs() override { return 0; }

 private:
  StereoInput input_;
};

// Answers each query with null, false or an empty list, so the expected values below hold without
// an output stream, a loopback input or a volume control.
class OutputProvider : public vocari::AudioOutputProvider {
 public:
  std::unique_ptr<vocari::AudioOutput> CreateAudioOutput(
      vocari::OutputStreamType, const vocari::OutputStreamFormat&) override {
    return nullptr;
  }
  std::vector<vocari::OutputStreamEncoding> GetSupportedStreamFormats() override { return {}; }
  vocari::AudioInput* GetLoopbackInput() override { return nullptr; }
  bool ReservedQuery() override { return false; }
  vocari::VolumeControl* GetVolumeControl() override { return nullptr; }
  void RegisterAudioEmittingStateCallback(EmittingStateCallback) override {}
};

// A real file provider over a temporary root, with a stereo capture stream.
class Platform : public vocari::test::TestPlatformApi {
 public:
  explicit Platform(const std::string& root) : TestPlatformApi(root) {}
  vocari::AudioInputProvider* GetAudioInputProvider() override { return &input_; }
  vocari::AudioOutputProvider* GetAudioOutputProvider() override { return &output_; }

 private:
  InputProvider input_;
  OutputProvider output_;
};

// The values are read back in BackendTypeAndIdentity. The model id also stands in for the product
// name in the application id when the host sets no product name.
constexpr char kUserConfig[] = R"({"device": {"model_id": "model-x", "model_revision": 3},
  "discovery": {"enable_mdns": true}, "internal": {"disable_log_files": true},
  "audio_input": {"sources": [{}]}})";

// The member order matters: platform_ is built from the path of dir_, and settings_ is given
// runtime_ and runner_, so these are declared first and destroyed after their users.
class DefaultConfigFactoryTest : public testing::Test {
 protected:
  DefaultConfigFactoryTest() : platform_(dir_.path() + "/"), user_config_(kUserConfig) {
    // FillInternalConfig requires a valid user configuration. ASSERT cannot be used in a
    // constructor, so an invalid text is reported here but does not stop the test.
    EXPECT_TRUE(user_config_.is_valid());
    runtime_.SetFileProvider(&platform_);
    settings_ = std::make_unique<VocariServerSettings>(&runtime_, runner_);
    // Pseudo-random bytes without waiting on the kernel's pool.
    DefaultConfigFactory::SetRandomDevicePathsForTesting({"/dev/urandom"});
  }
  ~DefaultConfigFactoryTest() override { DefaultConfigFactory::SetRandomDevicePathsForTesting({}); }

  // Starts from a default-constructed InternalConfig on each call, so nothing carries over from an
  // earlier fill except what the factory stored through platform_.
  InternalConfig Fill(ReleaseType backend = ReleaseType::UNSPECIFIED,
                      const std::string& glint_id = "", bool with_settings = true) {
    InternalConfig config;
    DefaultConfigFactory::FillInternalConfig(user_config_, options_,
                                             with_settings ? settings_.get() : nullptr, &config,
                                             &platform_, backend, glint_id);
    return config;
  }
  // Reads the file itself through the provider the factory uses, so a test can tell an id that was
  // stored from one that was only returned.
  std::string StoredId() { return platform_.GetFileProvider()->ReadFile("vocari/libvocari_id"); }

  speech::audio::test::ScopedTestDir dir_;
  Platform platform_;
  UserConfig user_config_;
  VocariManagerOptionsImpl options_;
  test::TestLibvocariRuntime runtime_;
  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  std::unique_ptr<VocariServerSettings> settings_;
};

// True for a text without characters too, which is why the callers also check for a length of 32.
bool IsUpperHex(const std::string& text) {
  return text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// The first fill finds no file, makes an id of 32 hex digits (room for 16 bytes at two digits
// each) and stores it. The second must return the same id, which shows that it comes from the file
// and is not drawn again.
TEST_F(DefaultConfigFactoryTest, InstallationId) {
  const InternalConfig first = Fill();
  EXPECT_EQ(first.libvocari_id.size(), 32u);
  EXPECT_TRUE(IsUpperHex(first.libvocari_id));
  EXPECT_EQ(StoredId(), first.libvocari_id);
  EXPECT_EQ(Fill().libvocari_id, first.libvocari_id);

  // A stored id of another length is kept and not rewritten.
  ASSERT_TRUE(platform_.GetFileProvider()->WriteFile("vocari/libvocari_id", "0123456789"));
  EXPECT_EQ(Fill().libvocari_id, "0123456789");
  EXPECT_EQ(StoredId(), "0123456789");
}

// With no id stored yet, a Glint id of 32 characters is taken over as the installation id. The
// table then covers the ways of getting an id when a source is absent or too short; in each case a
// 32-digit id must still come out.
TEST_F(DefaultConfigFactoryTest, GlintIdAndRandomDeviceFallbacks) {
  const std::string glint(32, 'A');
  InternalConfig with_glint = Fill(ReleaseType::UNSPECIFIED, glint);
  EXPECT_EQ(with_glint.libvocari_id, glint);
  EXPECT_EQ(with_glint.glint_device_id, glint);

  const struct {
    const char* what;
    std::vector<std::string> devices;
    std::string glint_id;
    // Text expected in the log, or null when the case must log nothing at error level. A device
    // that cannot be found is passed over without an error as long as the next one works, while
    // one that ends too early is reported.
    const char* error;
  } kCases[] = {
      {"missing first device", {dir_.Append("missing"), "/dev/urandom"}, "", nullptr},
      {"short first device", {dir_.Append("short"), "/dev/urandom"}, "", "Failed to read from "},
      {"no device", {dir_.Append("missing")}, "", "No usable installation id"},
      {"short glint id", {"/dev/urandom"}, "ABCDE", "No usable installation id"},
  };
  // Five bytes are too few for the id, so reading this file fails part way and the next device is
  // tried. The "missing" file is never created.
  ASSERT_TRUE(speech::audio::test::WriteFileBytes(dir_.Append("short"), "12345", 5));
  for (const auto& c : kCases) {
    // Overwrites the id stored by the previous case. Otherwise the second case would get the first
    // one's id back from the file and its own devices would never be tried.
    ASSERT_TRUE(platform_.GetFileProvider()->WriteFile("vocari/libvocari_id", ""));
    DefaultConfigFactory::SetRandomDevicePathsForTesting(c.devices);
    // Created anew for each case, so a message logged by one case cannot satisfy the check of
    // another.
    base::test::ScopedLogCapture log(false);
    const InternalConfig config = Fill(ReleaseType::UNSPECIFIED, c.glint_id);
    EXPECT_EQ(config.libvocari_id.size(), 32u) << c.what;
    EXPECT_TRUE(IsUpperHex(config.libvocari_id)) << c.what;
    if (c.error)
      EXPECT_TRUE(log.Contains(c.error)) << c.what;
    else
      EXPECT_TRUE(log.MessagesAt(base::LOG_ERROR).empty()) << c.what;
  }
}

// The application id is a fixed prefix, the product name (or else the model id) and a suffix for
// the release type. For example, ENG with product "speaker" ends in "/speaker/eng", while an
// unspecified backend without a product becomes PRODUCTION and ends in "/model-x/prod". Of the
// four types, only ENG and BETA_TEAMFOOD send the device state, and only BETA_DOGFOOD gets 2000
// instead of 1200.
TEST_F(DefaultConfigFactoryTest, BackendTypeAndIdentity) {
  const struct {
    ReleaseType backend;
    const char* product;
    ReleaseType expected;
    const char* application_id;
    bool send_device_state;
    int32_t asr_param;
  } kCases[] = {
      {ReleaseType::UNSPECIFIED, "", ReleaseType::PRODUCTION,
       "com.orvane.talora.apps.trillo/model-x/prod", false, 1200},
      {ReleaseType::ENG, "speaker", ReleaseType::ENG, "com.orvane.talora.apps.trillo/speaker/eng",
       true, 1200},
      {ReleaseType::BETA_TEAMFOOD, "speaker", ReleaseType::BETA_TEAMFOOD,
       "com.orvane.talora.apps.trillo/speaker/teamfood", true, 1200},
      {ReleaseType::BETA_DOGFOOD, "speaker", ReleaseType::BETA_DOGFOOD,
       "com.orvane.talora.apps.trillo/speaker/dogfood", false, 2000},
  };
  for (const auto& c : kCases) {
    // Fresh options for each case, so a case without a product name does not inherit one.
    VocariManagerOptionsImpl options;
    if (*c.product)
      options.SetProductName(c.product);
    options_ = options;
    const InternalConfig config = Fill(c.backend);
    EXPECT_EQ(config.backend_type, c.expected);
    EXPECT_EQ(config.trigger_application_id, c.application_id);
    EXPECT_EQ(config.send_device_state, c.send_device_state);
    EXPECT_EQ(config.audio_input.pipeline_asr_param_26, c.asr_param);
  }
  // options_ still holds the product name of the last case, yet the device model id must come from
  // the user configuration.
  const InternalConfig config = Fill();
  EXPECT_EQ(config.device_info.device_model_id, "model-x");
  EXPECT_EQ(config.device_info.device_model_revision, 3);
  EXPECT_EQ(config.device_info.libvocari_build_number, "190283");
  EXPECT_EQ(config.device_info.libvocari_build_type, "release");
  EXPECT_EQ(config.device_info.libvocari_branch_name, "1.37");
  EXPECT_EQ(config.service_name, "vocari");
  EXPECT_EQ(config.server_uri, kBuiltInSonderServerUri);
  EXPECT_EQ(config.sonder_grpc_server_uri, kBuiltInSonderGrpcServerUri);
  EXPECT_EQ(config.sheerlog_url, kBuiltInSheerlogUrl);
  EXPECT_NE(config.sheerlog_url.find("/log"), std::string::npos);
  // rfind with start position 0 can only match at the beginning, so this is a prefix check; the
  // rest of the user agent is left open.
  EXPECT_EQ(config.user_agent.rfind("OrvaneTrillo/1.0.1 ", 0), 0u);
  EXPECT_TRUE(config.enable_mdns);
  EXPECT_EQ(config.debug_server_port, 8007);

  // The host's user agent replaces the whole built-in text and is not appended to it.
  options_.SetUserAgent("host-agent/2");
  EXPECT_EQ(Fill().user_agent, "host-agent/2");

  EXPECT_FALSE(config.allow_loopback_plaintext);
  EXPECT_EQ(config.authentication_mode, 0);

  // The "internal" keys of a local speech service.
  const_cast<ConfigValue<std::string>&>(
      user_config_.push_server_overrides().sonder_grpc_server_uri)
      .Set("127.0.0.1:8443");
  // The accessors hand out const references; the casts let the test change single values without
  // parsing another configuration text.
  const_cast<ConfigValue<bool>&>(user_config_.internal().allow_loopback_plaintext).Set(true);
  const_cast<ConfigValue<int32_t>&>(user_config_.internal().authentication_mode).Set(3);
  const InternalConfig local = Fill();
  EXPECT_EQ(local.sonder_grpc_server_uri, "127.0.0.1:8443");
  EXPECT_TRUE(local.allow_loopback_plaintext);
  EXPECT_EQ(local.authentication_mode, 3);
}

// Runs all four combinations. The option and server values always differ, so the result shows
// which side won: with both given, the ring duration is 1000 from the option, but the hotword
// preference is false from the server.
TEST_F(DefaultConfigFactoryTest, OptionsAgainstServerSettings) {
  // (option given, server value given) for the option-first fields and the
  // server-first hotword preference.
  for (int option = 0; option < 2; ++option) {
    for (int server = 0; server < 2; ++server) {
      // Both sources are rebuilt for each combination, since a value once set would otherwise
      // still count as given in the next one.
      options_ = VocariManagerOptionsImpl();
      settings_ = std::make_unique<VocariServerSettings>(&runtime_, runner_);
      if (option) {
        options_.SetHotwordBeepEnabled(true);
        options_.SetDefaultRingDurationMs(1000);
        options_.SetDndOption1(false);
        options_.SetHotwordPreference(true);
      }
      if (server) {
        settings_->hotword_beep_enabled().Set(false);
        settings_->setting_7().Set(2000);
        settings_->do_not_disturb_1().Set(true);
        settings_->hotword_preference().Set(false);
      }
      // Supplies the expected value when neither side gave one: the factory must then leave the
      // field at its default.
      const InternalConfig defaults;
      const InternalConfig config = Fill();
      const std::string where = "option " + std::to_string(option) + " server " +
                                std::to_string(server);
      EXPECT_EQ(config.hotword_beep_enabled,
                option ? true : server ? false : defaults.hotword_beep_enabled)
          << where;
      EXPECT_EQ(config.default_ring_duration_ms,
                option ? 1000 : server ? 2000 : defaults.default_ring_duration_ms)
          << where;
      EXPECT_EQ(config.dnd_option_1, option ? false : server ? true : defaults.dnd_option_1)
          << where;
      EXPECT_EQ(config.hotword_preference,
                server ? false : option ? true : defaults.hotword_preference)
          << where;
    }
  }
}

// The locale override goes before the server's locale, and that before the factory locale. For the
// time zone the override likewise goes before the server's value.
TEST_F(DefaultConfigFactoryTest, LocaleAndTimeZone) {
  options_.SetFactoryLocale("en-US");
  options_.SetLocaleOverride("");
  EXPECT_EQ(Fill().locale, "en-US");
  settings_->locale().Set("en-GB");
  settings_->time_zone().Set("Europe/London");
  EXPECT_EQ(Fill().locale, "en-GB");
  options_.SetLocaleOverride("fr-FR");
  options_.SetTimezoneOverride("Europe/Paris");
  const InternalConfig config = Fill();
  EXPECT_EQ(config.locale, "fr-FR");
  EXPECT_EQ(config.timezone, "Europe/Paris");
}

// Names are turned into numeric codes. Colour names match in any letter case: all three spellings
// of green give 3.
TEST_F(DefaultConfigFactoryTest, AccessibilityNames) {
  options_.SetClosedCaptionFontFamily("cursive");
  options_.SetClosedCaptionColor1("green");
  options_.SetClosedCaptionColor2("GREEN");
  options_.SetClosedCaptionColor3("Green");
  options_.SetColorCorrectionMode("correct_tritanomaly");
  options_.SetClosedCaptionCharEdgeStyle("outline");
  InternalConfig config = Fill();
  EXPECT_EQ(config.closed_caption_font_family, 6);
  EXPECT_EQ(config.closed_caption_color_1, 3);
  EXPECT_EQ(config.closed_caption_color_2, 3);
  EXPECT_EQ(config.closed_caption_color_3, 3);
  EXPECT_EQ(config.color_correction_mode, 4);
  EXPECT_EQ(config.closed_caption_char_edge_style, 5);

  options_ = VocariManagerOptionsImpl();
  // With the leading space the name is not recognised and gives 0 instead of 6, the same code as
  // for a colour that was never set.
  options_.SetClosedCaptionFontFamily(" CURSIVE");
  options_.SetClosedCaptionColor1("green");
  config = Fill();
  EXPECT_EQ(config.closed_caption_font_family, 0);
  EXPECT_EQ(config.closed_caption_color_2, 0);  // Never set.
}

// An option that was set decides alone, even when it is 0 and the server turned hospitality mode
// on. Of the option values tried, 1 and 3 pass unchanged, 4 becomes 5 and 7 falls back to 0. Only
// without an option does the server flag count, giving 5.
TEST_F(DefaultConfigFactoryTest, EventLoggingMode) {
  const struct {
    int option;  // -1: not set.
    bool server;
    int32_t expected;
  } kCases[] = {{1, false, 1}, {3, false, 3}, {4, false, 5}, {7, false, 0},
                {0, true, 0},  {-1, true, 5}, {-1, false, 0}};
  for (const auto& c : kCases) {
    options_ = VocariManagerOptionsImpl();
    if (c.option >= 0)
      options_.SetEventLoggingMode(c.option);
    // New settings for each case; a hospitality flag left from the sixth case would turn the
    // expected 0 of the last one into 5.
    settings_ = std::make_unique<VocariServerSettings>(&runtime_, runner_);
    if (c.server)
      settings_->hospitality_mode().Set(true);
    EXPECT_EQ(Fill().event_logging_mode, c.expected) << c.option << " " << c.server;
  }
}

}  // namespace
}  // namespace vocari_client
