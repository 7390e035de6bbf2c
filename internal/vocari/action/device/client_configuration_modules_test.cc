/*
 * Tests two device modules by running their actions through a ModuleRunner and looking at what
 * comes out. The client control tests read the replies recorded by a fake manager. The
 * configuration tests build a ConfigurationEnv, which joins a settings store in a temporary
 * directory to a resource manager that only records requests; they send a DeviceConfig and check
 * the stored settings, the saved file, the recorded requests or the log. Environments built in one
 * test share its runner, so a new one also gives the runner a new processor.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "contrib/platform/audio/testing/alsa_test_support.h"
#include "contrib/platform/file_provider.h"
#include "internal/vocari/action/device/client_control_module.h"
#include "internal/vocari/action/device/configuration_module.h"
#include "internal/vocari/action/testing/module_test_harness.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/config/vocari_server_settings.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "internal/vocari/resources/resource_manager.h"
#include "shared/proto/client_reconnect_args.pb.h"
#include "shared/proto/device_config.pb.h"
#include "shared/proto/testing/schema_test_util.h"
#include "speech/audio/base/testing/audio_test_tools.h"

namespace vocari_client {
namespace {

using Strings = std::vector<std::string>;
using vocari::api::client_op::ClientReconnectArgs;
using vocari::api::client_op::ClientReconnectResult;
using vocari::api::settings::DeviceConfig;
using vocari::api::settings::VocariResourceUrl;

// --- Client control.

class ClientControlModuleTest : public testing::Test {
 protected:
  ClientControlModuleTest() { runner_.Register(&module_); }

  test::ModuleRunner runner_;
  test::RecordingManagerInternal manager_internal_;
  // Declared after manager_internal_, whose address it takes, so it is destroyed first.
  ClientControlModule module_{&manager_internal_};
};

TEST_F(ClientControlModuleTest, NameAndDescriptor) {
  EXPECT_EQ(module_.GetName(), "client");
  EXPECT_TRUE(module_.GetModuleContexts().empty());
  const std::vector<ActionDescriptor> descriptors = module_.GetSupportedActions();
  ASSERT_EQ(descriptors.size(), 1u);
  EXPECT_EQ(descriptors[0].action_name, "client.RECONNECT");
  EXPECT_EQ(descriptors[0].version, 2);
  EXPECT_EQ(descriptors[0].param_type_name, "");
  EXPECT_FALSE(descriptors[0].supported_execution);
}

TEST_F(ClientControlModuleTest, ReconnectEchoesTheArgument) {
  ClientReconnectArgs args;
  args.set_data("abc");
  // The 12 and user-7 given here must come back in the reply as reply_to and user_id, which ties
  // the answer to its request.
  const ActionResult result = runner_.Run(
      "client.RECONNECT", test::ArgsBuilder().Add("client_reconnect_args", args), 12, "user-7");
  // The action's own result is IGNORE with no text; the answer travels as a separate reply through
  // the manager.
  EXPECT_EQ(test::Describe(result), test::Describe(ActionResult{IGNORE, ""}));

  const std::vector<test::SentReply> replies = manager_internal_.replies();
  ASSERT_EQ(replies.size(), 1u);
  const test::SentReply& reply = replies[0];
  EXPECT_EQ(reply.description, "workflow");
  EXPECT_TRUE(reply.user_initiated);
  EXPECT_EQ(reply.user_id, "user-7");
  EXPECT_FALSE(reply.had_done);
  ASSERT_TRUE(reply.is_result);
  EXPECT_EQ(reply.reply_to, 12);
  EXPECT_TRUE(reply.has_code);
  EXPECT_EQ(reply.code, 0);
  ClientReconnectResult echoed;
  ASSERT_TRUE(reply.ReadResult("client_reconnect_result", &echoed));
  EXPECT_EQ(echoed.data(), "abc");
}

TEST_F(ClientControlModuleTest, UnreadableArgumentsSendNothing) {
  // In turn: no arguments, bytes that do not parse, a key one letter short, and the right key
  // holding another message type. All four give the same error.
  const test::ArgsBuilder cases[] = {
      test::ArgsBuilder(),
      test::ArgsBuilder().AddRaw("client_reconnect_args", "vocari.api.client_op.ClientReconnectArgs",
                                 std::string("\x0a\x09short", 7)),
      test::ArgsBuilder().Add("client_reconnect_arg", ClientReconnectArgs()),
      test::ArgsBuilder().Add("client_reconnect_args", ClientReconnectResult()),
  };
  for (const test::ArgsBuilder& args : cases) {
    EXPECT_EQ(test::Describe(runner_.Run("client.RECONNECT", args)),
              test::Describe(ActionResult{INVALID_ARGUMENT, "No reconnect arguments"}));
  }
  // Checked once after the loop: the recorder is shared by the cases, so a reply from one of them
  // would show here.
  EXPECT_TRUE(manager_internal_.replies().empty());
}

TEST_F(ClientControlModuleTest, OtherNamesCreateNothing) {
  std::unique_ptr<ActionContext> context = ActionContext::Builder().Build();
  base::test::ScopedLogCapture log(false);
  EXPECT_FALSE(module_.CreateAction("client.DISCONNECT", *context));
  EXPECT_EQ(log.CountContaining("Unable to handle action: client.DISCONNECT"), 1);
  EXPECT_EQ(log.MessagesAt(base::LOG_WARNING).size(), 1u);
}

// --- Configuration.

// Records the packs asked for instead of downloading them.
class RecordingResourceManager : public ResourceManager {
 public:
  // The callback given to the base drops the closure it receives, so work passed to it never runs.
  explicit RecordingResourceManager(LibvocariRuntime* runtime)
      : ResourceManager(runtime, false, base::BindRepeating([](base::OnceClosure) {})) {}
  void SetResourceOptions(ResourceKind kind, const std::string& url) override {
    std::ostringstream line;
    line << kind << " " << url;
    requests.push_back(line.str());
  }
  Strings requests;
};

// A settings store in a temporary root, its resource manager and a module, behind a
// fresh processor of |runner|.
struct ConfigurationEnv {
  // dir is declared before platform, so its path exists when platform is initialized from it.
  ConfigurationEnv(test::ModuleRunner* runner, const UserConfig::DeviceSection& section)
      : platform(dir.path() + "/") {
    runtime.SetFileProvider(&platform);
    runtime.SetMetricsManager(runner->metrics());
    settings = std::make_unique<VocariServerSettings>(&runtime, runner->runner());
    resources = std::make_unique<RecordingResourceManager>(&runtime);
    module = std::make_unique<ConfigurationModule>(resources.get(), settings.get(), section);
    // Tests with a table build one environment per case on the same runner. The new processor has
    // to come before Register, or the module would join the one that knew the previous case's
    // module, which is already destroyed.
    runner->NewProcessor();
    runner->Register(module.get());
  }
  // Reads the file itself, so tests see what was saved and not what the store holds in memory.
  std::string SavedFile() {
    return platform.GetFileProvider()->ReadFile(VocariServerSettings::kSettingsFileName);
  }

  // Members are destroyed in reverse order: the module goes first, then the resource manager and
  // the settings it was given as raw pointers, and the directory last.
  speech::audio::test::ScopedTestDir dir;
  vocari::test::TestPlatformApi platform;
  test::TestLibvocariRuntime runtime;
  std::unique_ptr<VocariServerSettings> settings;
  std::unique_ptr<RecordingResourceManager> resources;
  std::unique_ptr<ConfigurationModule> module;
};

test::ArgsBuilder SettingsArgs(const DeviceConfig& config) {
  return test::ArgsBuilder().Add("process_settings_args", config);
}

// A kind below 0 or an empty URL leaves that field unset, which differs from setting it to 0 or to
// an empty string. The cast lets a table pass kinds as plain numbers.
void AddUrl(DeviceConfig* config, int kind, const std::string& url) {
  VocariResourceUrl* entry = config->add_resource_urls();
  if (kind >= 0)
    entry->set_resource_type(static_cast<VocariResourceUrl::ResourceType>(kind));
  if (!url.empty())
    entry->set_url(url);
}

class ConfigurationModuleTest : public testing::Test {
 protected:
  test::ModuleRunner runner_;
};

TEST_F(ConfigurationModuleTest, NameAndDescriptor) {
  ConfigurationEnv env(&runner_, UserConfig::DeviceSection());
  EXPECT_EQ(env.module->GetName(), "configuration");
  EXPECT_TRUE(env.module->GetModuleContexts().empty());
  const std::vector<ActionDescriptor> descriptors = env.module->GetSupportedActions();
  ASSERT_EQ(descriptors.size(), 1u);
  EXPECT_EQ(descriptors[0].action_name, "configuration.PROCESS_SETTINGS");
  EXPECT_EQ(descriptors[0].version, 1);
  std::unique_ptr<ActionContext> context = ActionContext::Builder().Build();
  EXPECT_FALSE(env.module->CreateAction("configuration.UPDATE_EXPERIMENTS", *context));
}

TEST_F(ConfigurationModuleTest, StoresSavesAndAppliesTheSettings) {
  ConfigurationEnv env(&runner_, UserConfig::DeviceSection());
  DeviceConfig config;
  config.set_locale("de-DE");
  config.set_voice_gender(static_cast<vocari::api::settings::VoiceGender>(2));
  config.set_time_zone("Europe/Paris");
  config.set_hotword_beep_enabled(true);
  // Set to false on purpose, like do_not_disturb_2: a false that was given must be saved, unlike a
  // field left out.
  config.set_endpoint_beep_enabled(false);
  config.set_field_6(true);  // Not a setting: left alone.
  config.set_setting_7(600000);
  config.set_setting_8(5);
  config.set_do_not_disturb_1(true);
  config.set_do_not_disturb_2(false);
  (*config.mutable_user_settings())["u1"];
  config.mutable_hospitality_mode()->set_enabled(true);
  config.set_persistent_display_enabled(true);
  config.set_alarm_volume_percentage(30);  // Not a setting here either.

  EXPECT_EQ(test::Describe(runner_.Run("configuration.PROCESS_SETTINGS", SettingsArgs(config))),
            test::Describe(ActionResult{IGNORE, ""}));
  EXPECT_EQ(env.runtime.settings_updates, 1);

  // The saved file holds what was given, in field order; the persistent-display
  // switch lives in memory only.
  const vocari::schema_testing::DecodeRawResult saved =
      vocari::schema_testing::DecodeRaw(env.SavedFile());
  ASSERT_TRUE(saved.ok) << saved.error;
  // Fields 5 and 10 hold the false values given above. The user settings entry was made by
  // operator[] alone, so it has its key and an empty value.
  EXPECT_EQ(saved.text,
            "1: \"de-DE\"\n"
            "2: 2\n"
            "3: \"Europe/Paris\"\n"
            "4: 1\n"
            "5: 0\n"
            "7: 600000\n"
            "8: 5\n"
            "9: 1\n"
            "10: 0\n"
            "14 {\n"
            "  1: \"u1\"\n"
            "  2: \"\"\n"
            "}\n"
            "18 {\n"
            "  1: 1\n"
            "}\n");
  EXPECT_TRUE(env.settings->persistent_display_enabled().value());
  EXPECT_FALSE(env.settings->hotword_preference().has_value());

  // The next configuration has an empty map and no hospitality mode: the map is
  // emptied and the mode becomes false, both present.
  DeviceConfig next;
  // Only the locale is given. A plain field left out keeps its old value, as the time zone shows,
  // while the map and the mode are replaced.
  next.set_locale("fr-FR");
  EXPECT_EQ(runner_.Run("configuration.PROCESS_SETTINGS", SettingsArgs(next)).status, IGNORE);
  EXPECT_EQ(env.settings->locale().value(), "fr-FR");
  EXPECT_EQ(env.settings->time_zone().value(), "Europe/Paris");
  // Presence is checked apart from the content: an emptied map must not look like one that was
  // never received.
  EXPECT_TRUE(env.settings->user_settings().has_value());
  EXPECT_TRUE(env.settings->user_settings().value().empty());
  EXPECT_TRUE(env.settings->hospitality_mode().has_value());
  EXPECT_FALSE(env.settings->hospitality_mode().value());
  EXPECT_EQ(env.runtime.settings_updates, 2);
}

TEST_F(ConfigurationModuleTest, ResourceUrls) {
  struct Case {
    std::string what;
    std::vector<std::pair<int, std::string>> urls;  // Kind -1 or URL "": absent.
    Strings requests;
    Strings lines;  // INFO and WARNING lines about the URLs, in order.
  };
  // Requests follow the order of the list. An entry with both fields but another kind, such as 1
  // or 0, logs a line and is not requested; one lacking a field logs nothing, yet the list still
  // does not count as empty.
  const Case cases[] = {
      {"kinds 2, 3 and 1",
       {{2, "https://r.example/tts.pak"}, {3, "https://r.example/hw.pak"}, {1, "https://x"}},
       {"TTS https://r.example/tts.pak", "HOTWORD https://r.example/hw.pak"},
       {"Server Resource URL: 2 https://r.example/tts.pak",
        "Server Resource URL: 3 https://r.example/hw.pak",
        "Only TTS and hotword resources are supported. Not 1"}},
      {"none", {}, {}, {"No server-provided Resource URLs"}},
      {"entries missing a field are skipped quietly",
       {{-1, "https://a"}, {2, ""}, {0, "https://b"}},
       {},
       {"Only TTS and hotword resources are supported. Not 0"}},
      // Kept to be fetched only over https by the resource manager, which refuses
      // the others itself.
      {"plain http is passed on", {{2, "http://r.example/tts.pak"}},
       {"TTS http://r.example/tts.pak"}, {"Server Resource URL: 2 http://r.example/tts.pak"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigurationEnv env(&runner_, UserConfig::DeviceSection());
    DeviceConfig config;
    for (const auto& url : c.urls)
      AddUrl(&config, url.first, url.second);
    // Starts after the environment is built, so lines logged while building it are not captured.
    base::test::ScopedLogCapture log(false);
    EXPECT_EQ(runner_.Run("configuration.PROCESS_SETTINGS", SettingsArgs(config)).status, IGNORE);
    EXPECT_EQ(env.resources->requests, c.requests);
    Strings lines;
    for (const std::string& message : log.messages()) {
      if (message.find("Resource URL") != std::string::npos ||
          message.find("Only TTS") != std::string::npos)
        lines.push_back(message);
    }
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(ConfigurationModuleTest, UnknownResourceKindIsSkipped) {
  ConfigurationEnv env(&runner_, UserConfig::DeviceSection());
  // Field 17 {1: 7, 2: "https://u"}: kind 7 is outside the schema and is kept aside
  // as unknown when parsed.
  const std::string bytes = std::string("\x8a\x01\x0d\x08\x07\x12\x09https://u", 16);
  base::test::ScopedLogCapture log(false);
  EXPECT_EQ(runner_
                .Run("configuration.PROCESS_SETTINGS",
                     test::ArgsBuilder().AddRaw("process_settings_args",
                                                "vocari.api.settings.DeviceConfig", bytes))
                .status,
            IGNORE);
  // Kinds 0 and 1 get a line saying they are not supported, but this one gets none: with its kind
  // set aside, the entry looks like one that has no kind.
  EXPECT_TRUE(env.resources->requests.empty());
  EXPECT_FALSE(log.Contains("Only TTS"));
  EXPECT_FALSE(log.Contains("Server Resource URL"));
}

TEST_F(ConfigurationModuleTest, UnreadableArgumentsFallBackToUnimplemented) {
  // The literal in the second case is split before "en" because e is a hex digit and would
  // otherwise be read as part of the escape in front of it. The last case is a message of another
  // type under the right key.
  const test::ArgsBuilder cases[] = {
      test::ArgsBuilder(),
      test::ArgsBuilder().AddRaw("process_settings_args", "vocari.api.settings.DeviceConfig",
                                 std::string("\x0a\x10" "en", 4)),
      test::ArgsBuilder().AddRaw("process_settings_args", "vocari.api.settings.DeviceConfig",
                                 std::string(64, '\xff')),
      test::ArgsBuilder().Add("process_settings_args", VocariResourceUrl()),
  };
  for (const test::ArgsBuilder& args : cases) {
    // A new environment per case starts settings_updates at 0, so the check below speaks for this
    // case alone.
    ConfigurationEnv env(&runner_, UserConfig::DeviceSection());
    // The client module answers this kind of input with INVALID_ARGUMENT and a text; here the
    // status is UNIMPLEMENTED without one.
    EXPECT_EQ(test::Describe(runner_.Run("configuration.PROCESS_SETTINGS", args)),
              test::Describe(ActionResult{UNIMPLEMENTED, ""}));
    EXPECT_EQ(env.runtime.settings_updates, 0);
    EXPECT_TRUE(env.resources->requests.empty());
  }
}

TEST_F(ConfigurationModuleTest, TestingDeviceConfiguration) {
  // The two configurations differ in locale and in resource kind, so the locale and the request
  // list both show which one was applied.
  DeviceConfig testing_config;
  testing_config.set_locale("xx-TEST");
  AddUrl(&testing_config, 3, "https://test.example/hw.pak");
  DeviceConfig service_config;
  service_config.set_locale("en-US");
  AddUrl(&service_config, 2, "https://svc.example/tts.pak");

  struct Case {
    std::string what;
    bool set;
    std::string text;
    std::string locale;  // "" for no locale stored.
    Strings requests;
    int errors;
  };
  // A testing configuration replaces the service's as a whole and is not merged with it: the valid
  // one leads to no TTS request. One that cannot be decoded or parsed is dropped with one error,
  // and the service's is used.
  const Case cases[] = {
      {"none set: the service's", false, "", "en-US", {"TTS https://svc.example/tts.pak"}, 0},
      {"valid: replaces the service's, URLs included", true,
       base::Base64Encode(testing_config.SerializeAsString()), "xx-TEST",
       {"HOTWORD https://test.example/hw.pak"}, 0},
      {"not base64: the service's", true, "not base64!", "en-US",
       {"TTS https://svc.example/tts.pak"}, 1},
      {"not a DeviceConfig: the service's", true, base::Base64Encode(std::string("\x0a\x10" "en", 4)),
       "en-US", {"TTS https://svc.example/tts.pak"}, 1},
      {"present and empty: an empty configuration", true, "", "", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UserConfig::DeviceSection section;
    // Set is called only for rows marked as set, because a present but empty text is not the same
    // as none: it stands for a configuration with no fields, so no locale is stored and nothing is
    // requested.
    if (c.set)
      section.testing_device_config.Set(c.text);
    ConfigurationEnv env(&runner_, section);
    base::test::ScopedLogCapture log(false);
    EXPECT_EQ(runner_.Run("configuration.PROCESS_SETTINGS", SettingsArgs(service_config)).status,
              IGNORE);
    EXPECT_EQ(env.settings->locale().has_value(), !c.locale.empty());
    EXPECT_EQ(env.settings->locale().value(), c.locale);
    EXPECT_EQ(env.resources->requests, c.requests);
    EXPECT_EQ(log.CountContaining("Could not parse the testing device_config."), c.errors);
    EXPECT_EQ(log.MessagesAt(base::LOG_ERROR).size(), static_cast<size_t>(c.errors));
  }
}

}  // namespace
}  // namespace vocari_client
