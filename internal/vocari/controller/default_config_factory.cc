/*
 * Builds the internal configuration by merging the user configuration, the manager options, the
 * optional server settings and built-in defaults into a struct that may already hold values. The
 * numbered steps depend on their order: device names and backend type come first because the
 * trigger application id and the audio values are derived from them, and later copies replace
 * earlier ones. The copy helpers write a field only when its source was given, whereas fields read
 * with value() are overwritten regardless. The installation id is read from a file and, when
 * absent, taken from the host or a random source and saved for the next start. The only state kept
 * between calls is the list of random device paths.
 */
#include "internal/vocari/controller/default_config_factory.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "base/logging.h"
#include "base/no_destructor.h"
#include "base/posix/eintr_wrapper.h"
#include "base/rand_util.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_util.h"
#include "contrib/platform/file_provider.h"
#include "contrib/platform/platform_api.h"
#include "internal/vocari/config/audio_input_config_internal.h"
#include "internal/vocari/config/build_info.h"
#include "internal/vocari/config/config_string.h"
#include "internal/vocari/config/vocari_manager_options.h"
#include "internal/vocari/config/vocari_server_settings.h"

namespace vocari_client {

namespace {

// Written as two hex characters per byte, so a finished id has 32 characters.
constexpr size_t kInstallationIdBytes = 16;
constexpr char kDefaultUserAgent[] =
    "OrvaneTrillo/1.0.1 (Linux; Talora/5.0) ORVN/7 AppleWebKit/534.30 (KHTML, like Gecko)";

// Returns a changeable reference, through which the testing setter swaps the list. The paths are
// tried in this order.
std::vector<std::string>& RandomDevicePaths() {
  static base::NoDestructor<std::vector<std::string>> paths(
      std::vector<std::string>{"/dev/random", "/dev/urandom"});
  return *paths;
}

// Copies |source| into |target| when the source value was given.
template <typename T, typename U>
void CopyIfSet(const ConfigValue<T>& source, U* target) {
  // Flag and value come from one Get call, so they belong together.
  const typename ConfigValue<T>::Snapshot snapshot = source.Get();
  // A value that was not given leaves the target alone, which is how defaults and earlier sources
  // survive.
  if (snapshot.has_value)
    *target = static_cast<U>(snapshot.value);
}

// 32 upper-case hex characters from |path|, or empty when it cannot give 16 bytes.
std::string ReadRandomDevice(const std::string& path) {
  VLOG(2) << "Trying random device: " << path;
  const int fd = HANDLE_EINTR(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A device that cannot be opened is not logged as an error; the caller moves on to the next
  // path.
  if (fd < 0)
    return "";
  unsigned char bytes[kInstallationIdBytes];
  size_t got = 0;
  // A read may deliver fewer bytes than asked for, for example 10 and then 6, so it repeats until
  // all 16 are there.
  while (got < sizeof(bytes)) {
    const ssize_t n = HANDLE_EINTR(read(fd, bytes + got, sizeof(bytes) - got));
    // Zero is the end of the file and a negative value an error; both leave got too small for the
    // check below.
    if (n <= 0)
      break;
    got += static_cast<size_t>(n);
  }
  // Closed before the result is judged, so success and failure both release the descriptor.
  close(fd);
  if (got != sizeof(bytes)) {
    LOG(ERROR) << "Failed to read from " << path;
    return "";
  }
  return base::HexEncode(bytes, sizeof(bytes));
}

// Gives the last part of the trigger application id. UNSPECIFIED does not arrive from there,
// because step 4 has turned it into PRODUCTION by then.
const char* ChannelWord(ReleaseType type) {
  switch (type) {
    case ReleaseType::ENG:
      return "eng";
    case ReleaseType::BETA_TEAMFOOD:
      return "teamfood";
    case ReleaseType::BETA_DOGFOOD:
      return "dogfood";
    case ReleaseType::PRODUCTION:
      return "prod";
    default:
      return "unknown";
  }
}

// The index of the upper-cased |text| in |names| (index 0 is never a name), or 0.
int32_t LookUpName(const std::string& text, const std::vector<const char*>& names) {
  // Makes the match independent of case: "yellow" becomes "YELLOW" and gives 2 in ColorNames,
  // while "purple" is not found and gives 0.
  const std::string upper = base::ToUpperASCII(text);
  for (size_t i = 1; i < names.size(); ++i) {
    if (upper == names[i])
      return static_cast<int32_t>(i);
  }
  return 0;
}

// In this and the following tables the position is the number stored in the configuration, so
// inserting or reordering names changes the meaning of the results.
const std::vector<const char*>& ColorCorrectionNames() {
  static const base::NoDestructor<std::vector<const char*>> names(std::vector<const char*>{
      "", "DISABLED", "CORRECT_PROTANOMALY", "CORRECT_DEUTERANOMALY", "CORRECT_TRITANOMALY"});
  return *names;
}

const std::vector<const char*>& FontFamilyNames() {
  static const base::NoDestructor<std::vector<const char*>> names(std::vector<const char*>{
      "", "MONOSPACED_SERIF", "PROPORTIONAL_SERIF", "MONOSPACED_SANS_SERIF",
      "PROPORTIONAL_SANS_SERIF", "CASUAL", "CURSIVE", "SMALL_CAPITALS"});
  return *names;
}

// Shared by the three closed caption colors; WHITE gives 1 and BLACK 8.
const std::vector<const char*>& ColorNames() {
  static const base::NoDestructor<std::vector<const char*>> names(std::vector<const char*>{
      "", "WHITE", "YELLOW", "GREEN", "CYAN", "BLUE", "MAGENTA", "RED", "BLACK"});
  return *names;
}

// NONE is a real choice with number 1, distinct from the 0 of an unknown name.
const std::vector<const char*>& EdgeStyleNames() {
  static const base::NoDestructor<std::vector<const char*>> names(std::vector<const char*>{
      "", "NONE", "DROP_SHADOW", "RAISED", "DEPRESSED", "OUTLINE"});
  return *names;
}

void CopyNameIfSet(const ConfigValue<std::string>& source,
                   const std::vector<const char*>& names,
                   int32_t* target) {
  const ConfigValue<std::string>::Snapshot snapshot = source.Get();
  // A given but unknown name stores 0 over whatever the target held; only a name that was not
  // given leaves it unchanged.
  if (snapshot.has_value)
    *target = LookUpName(snapshot.value, names);
}

// The option when given, else the server setting when present.
template <typename T, typename U>
void CopyOptionThenSetting(const ConfigValue<T>& option,
                           const VocariServerSettings* settings,
                           const ConfigValue<T>& (VocariServerSettings::*setting)() const,
                           U* target) {
  // A given option wins even when it equals a default such as false or 0, since presence decides
  // and not the value.
  if (option.has_value()) {
    CopyIfSet(option, target);
  } else if (settings) {
    // The getter is passed as a member pointer, so it is called only once the settings are known
    // to exist. With neither source the target keeps its value.
    CopyIfSet((settings->*setting)(), target);
  }
}

void FillInstallationId(vocari::PlatformApi* platform,
                        const std::string& glint_device_id,
                        InternalConfig* config) {
  vocari::FileProvider* files = platform->GetFileProvider();
  // An empty result counts as having no id yet.
  config->libvocari_id = files->ReadFile(DefaultConfigFactory::kInstallationIdFileName);
  // Set before the early return, so the host's id is recorded even when a stored installation id
  // takes precedence.
  config->glint_device_id = glint_device_id;
  // An existing id is kept as it is.
  if (!config->libvocari_id.empty())
    return;

  // The host's id is the first choice; the random devices are asked only when it is empty.
  std::string id = glint_device_id;
  if (id.empty()) {
    // Stops at the first device that delivers all 16 bytes. If none does, id stays empty and the
    // length check below catches it.
    for (const std::string& path : RandomDevicePaths()) {
      id = ReadRandomDevice(path);
      if (!id.empty())
        break;
    }
  }
  // The id comes from the host or the platform; a wrong one must not stop the start.
  if (id.size() != 2 * kInstallationIdBytes) {
    LOG(ERROR) << "No usable installation id (got " << id.size()
               << " characters); making one from the library's random source.";
    // 16 random bytes become the 32 characters expected above.
    id = base::HexEncode(base::RandBytesAsString(kInstallationIdBytes));
  }
  // Stored before the file is written, so this run has its id even if the write fails.
  config->libvocari_id = id;
  // A failed write only means a new id next time.
  files->WriteFile(DefaultConfigFactory::kInstallationIdFileName, id);
}

}  // namespace

// static
void DefaultConfigFactory::SetRandomDevicePathsForTesting(const std::vector<std::string>& paths) {
  // An empty list restores the default paths, so a test can undo its own change.
  RandomDevicePaths() = paths.empty() ? std::vector<std::string>{"/dev/random", "/dev/urandom"}
                                      : paths;
}

// static
void DefaultConfigFactory::FillInternalConfig(const UserConfig& user_config,
                                              const VocariManagerOptionsImpl& options,
                                              const VocariServerSettings* server_settings,
                                              InternalConfig* config,
                                              vocari::PlatformApi* platform,
                                              ReleaseType backend_type,
                                              const std::string& glint_device_id) {
  // 1.
  CHECK(user_config.is_valid());
  CHECK(platform);

  // 2.
  FillInstallationId(platform, glint_device_id, config);

  // 3.
  DeviceInfo& device = config->device_info;
  // Options that were not given leave the device fields as they came in, unlike the sections
  // below.
  CopyIfSet(options.manufacturer(), &device.manufacturer);
  CopyIfSet(options.product_name(), &device.product_name);
  CopyIfSet(options.device_model(), &device.device_model);
  device.libvocari_build_type = GetBuildVariant();
  device.libvocari_build_number = GetBuildNumber();
  device.libvocari_branch_name = GetBranchVersion();
  const UserConfig::DeviceSection& device_section = user_config.device();
  // The device and discovery values are taken without asking whether they were given, so they
  // replace whatever the struct held.
  device.device_model_id = device_section.model_id.value();
  device.device_model_revision = device_section.model_revision.value();
  device.embedder_build_info = device_section.embedder_build_info.value();
  device.board_name = device_section.board_name.value();
  device.board_revision = device_section.board_revision.value();
  device.oem_device_id = user_config.discovery().oem_device_id.value();
  device.display_name = user_config.discovery().display_name.value();

  // 4.
  config->backend_type =
      backend_type == ReleaseType::UNSPECIFIED ? ReleaseType::PRODUCTION : backend_type;

  // 5.
  if (config->service_name.empty())
    config->service_name = "vocari";
  // Defaults go only into empty fields, so a caller can fill them beforehand. A user agent option
  // still replaces this in step 16.
  if (config->user_agent.empty())
    config->user_agent = kDefaultUserAgent;
  if (config->server_uri.empty())
    config->server_uri = kBuiltInSonderServerUri;
  // Not final: the push server override in step 19 can still replace it.
  if (config->sonder_grpc_server_uri.empty())
    config->sonder_grpc_server_uri = kBuiltInSonderGrpcServerUri;

  // 6.
  if (config->trigger_application_id.empty()) {
    // Needs the device fields of step 3. The model id stands in when there is no product name.
    const std::string& name =
        device.product_name.empty() ? device.device_model_id : device.product_name;
    // With product name "lamp" and PRODUCTION this gives
    // "com.orvane.talora.apps.trillo/lamp/prod".
    config->trigger_application_id = "com.orvane.talora.apps.trillo/" + name + "/" +
                                     ChannelWord(config->backend_type);
  }

  // 7.
  config->send_device_state = config->backend_type == ReleaseType::ENG ||
                              config->backend_type == ReleaseType::BETA_TEAMFOOD;

  // 8 to 10.
  BuildAudioInputSettings(&config->audio_input, user_config, platform);
  // Set after BuildAudioInputSettings, which receives the same struct, so that this value is the
  // one that stays. Only BETA_DOGFOOD gets 2000.
  config->audio_input.pipeline_asr_param_26 =
      config->backend_type == ReleaseType::BETA_DOGFOOD ? 2000 : 1200;
  config->audio_input.realign_reference_power_threshold =
      options.realign_reference_power_threshold().value();

  // 11.
  CopyIfSet(options.factory_locale(), &config->factory_locale);
  CopyIfSet(options.locale_override(), &config->locale_override);
  CopyIfSet(options.timezone_override(), &config->timezone_override);
  // Provisional: a preference given in the server settings replaces it in step 12, the reverse of
  // the precedence in step 14.
  CopyIfSet(options.hotword_preference(), &config->hotword_preference);
  CopyIfSet(options.volume_max_level(), &config->volume_max_level);
  CopyIfSet(options.number_of_volume_steps(), &config->number_of_volume_steps);
  CopyIfSet(options.volume_level_1(), &config->volume_level_1);
  CopyIfSet(options.volume_level_2(), &config->volume_level_2);
  CopyIfSet(options.volume_level_3(), &config->volume_level_3);
  CopyIfSet(options.volume_level_4(), &config->volume_level_4);
  CopyIfSet(options.volume_level_5(), &config->volume_level_5);
  CopyIfSet(options.volume_default_level(), &config->volume_default_level);
  CopyIfSet(options.surface_type_string(), &config->surface_type_string);
  CopyIfSet(options.enable_screen_search(), &config->enable_screen_search);

  // 12.
  if (server_settings) {
    // Overwrites the locale only when the server gave one; step 13 then settles it against the
    // override and the factory value.
    CopyIfSet(server_settings->locale(), &config->locale);
    CopyIfSet(server_settings->time_zone(), &config->timezone);
    CopyIfSet(server_settings->voice_gender(), &config->voice_gender);
    CopyIfSet(server_settings->hotword_preference(), &config->hotword_preference);
    CopyIfSet(server_settings->persistent_display_enabled(),
              &config->persistent_display_enabled);
  }

  // 13.
  if (!config->locale_override.empty()) {
    // The override beats everything. Without it a locale from the server or the caller stays, and
    // the factory locale only fills a gap: factory "en-US" and server "de-DE" give "de-DE".
    config->locale = config->locale_override;
  } else if (config->locale.empty()) {
    config->locale = config->factory_locale;
  }
  // The timezone has no factory value to fall back on, so without an override it may stay empty.
  if (!config->timezone_override.empty())
    config->timezone = config->timezone_override;

  // 14.
  CopyOptionThenSetting(options.hotword_beep_enabled(), server_settings,
                        &VocariServerSettings::hotword_beep_enabled,
                        &config->hotword_beep_enabled);
  CopyOptionThenSetting(options.endpoint_beep_enabled(), server_settings,
                        &VocariServerSettings::endpoint_beep_enabled,
                        &config->endpoint_beep_enabled);
  CopyOptionThenSetting(options.default_ring_duration_ms(), server_settings,
                        &VocariServerSettings::setting_7, &config->default_ring_duration_ms);
  CopyOptionThenSetting(options.second_alarm_duration_ms(), server_settings,
                        &VocariServerSettings::setting_8, &config->second_alarm_duration_ms);
  CopyOptionThenSetting(options.dnd_option_1(), server_settings,
                        &VocariServerSettings::do_not_disturb_1, &config->dnd_option_1);
  // The numbers do not run in parallel: dnd_option_3 pairs with do_not_disturb_2, whereas
  // dnd_option_1 pairs with do_not_disturb_1.
  CopyOptionThenSetting(options.dnd_option_3(), server_settings,
                        &VocariServerSettings::do_not_disturb_2, &config->dnd_option_3);
  // From here on the step has no server counterpart, so a value not given leaves the field as it
  // was.
  CopyIfSet(options.dnd_option_2(), &config->dnd_option_2);
  CopyIfSet(options.dnd_option_4(), &config->dnd_option_4);
  CopyIfSet(options.dnd_option_6(), &config->dnd_option_6);
  CopyIfSet(options.a11y_option_2(), &config->a11y_option_2);
  CopyIfSet(options.a11y_option_3(), &config->a11y_option_3);
  CopyIfSet(options.a11y_option_4(), &config->a11y_option_4);
  CopyIfSet(options.a11y_option_5(), &config->a11y_option_5);
  CopyIfSet(options.accessibility_flag(), &config->accessibility_flag);

  // 15.
  CopyNameIfSet(options.color_correction_mode(), ColorCorrectionNames(),
                &config->color_correction_mode);
  CopyIfSet(options.accessibility_switch_a(), &config->accessibility_switch_a);
  CopyIfSet(options.accessibility_switch_b(), &config->accessibility_switch_b);
  CopyNameIfSet(options.closed_caption_font_family(), FontFamilyNames(),
                &config->closed_caption_font_family);
  // The three colors are looked up separately, so an unknown name zeroes only its own field.
  CopyNameIfSet(options.closed_caption_color_1(), ColorNames(), &config->closed_caption_color_1);
  CopyNameIfSet(options.closed_caption_color_2(), ColorNames(), &config->closed_caption_color_2);
  CopyNameIfSet(options.closed_caption_color_3(), ColorNames(), &config->closed_caption_color_3);
  CopyIfSet(options.closed_caption_value_1(), &config->closed_caption_value_1);
  CopyIfSet(options.closed_caption_value_2(), &config->closed_caption_value_2);
  CopyIfSet(options.closed_caption_value_3(), &config->closed_caption_value_3);
  CopyIfSet(options.accessibility_switch_c(), &config->accessibility_switch_c);
  CopyNameIfSet(options.closed_caption_char_edge_style(), EdgeStyleNames(),
                &config->closed_caption_char_edge_style);

  // 16.
  CopyIfSet(options.user_agent(), &config->user_agent);

  // 17.
  const ConfigValue<int32_t>::Snapshot logging = options.event_logging_mode().Get();
  // A given mode decides alone, even when it maps to 0; hospitality mode is looked at only when no
  // mode was given.
  if (logging.has_value) {
    switch (logging.value) {
      case 1:
      case 2:
      case 3:
        config->event_logging_mode = logging.value;
        break;
      case 4:
        // Options 1 to 3 keep their number, but 4 is stored as 5, the same value that hospitality
        // mode sets below.
        config->event_logging_mode = 5;
        break;
      default:
        // Numbers outside 1 to 4, for example 0, 7 or -1, end up as 0 and replace an earlier
        // value.
        config->event_logging_mode = 0;
    }
  } else if (server_settings && server_settings->hospitality_mode().value()) {
    // Needs both the server settings and a true hospitality mode; otherwise event_logging_mode
    // stays as the caller left it.
    config->event_logging_mode = 5;
  }

  // 18.
  config->enable_mdns = user_config.discovery().enable_mdns.value();
  config->debug_server_port = user_config.debug().server_port.value();
  const ConfigValue<std::string>::Snapshot sheerlog = user_config.internal().sheerlog_url.Get();
  // Presence decides, not content: a URL given as empty stays empty and does not bring back the
  // built-in one.
  config->sheerlog_url = sheerlog.has_value ? sheerlog.value : kBuiltInSheerlogUrl;

  // 19.
  CopyIfSet(user_config.push_server_overrides().sonder_grpc_server_uri,
            &config->sonder_grpc_server_uri);
  // This and the authentication mode are taken as they are, given or not, so values set in config
  // beforehand do not survive.
  config->allow_loopback_plaintext = user_config.internal().allow_loopback_plaintext.value();
  config->authentication_mode = user_config.internal().authentication_mode.value();
}

}  // namespace vocari_client
