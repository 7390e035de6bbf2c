// The manager's working configuration: device identity, locale and time zone, the
// speech-service endpoints and identity strings, the audio input settings, volume
// properties, accessibility values, do-not-disturb switches, alarm options and a few
// further switches. A plain record without locks; each holder owns its copy.
#ifndef INTERNAL_VOCARI_CONFIG_INTERNAL_CONFIG_H_
#define INTERNAL_VOCARI_CONFIG_INTERNAL_CONFIG_H_

#include <cstdint>
#include <ostream>
#include <string>

#include "internal/vocari/config/audio_input_config_internal.h"
#include "internal/vocari/config/device_info.h"

namespace vocari_client {

// The speech service's built-in HTTP endpoint, used when no server_uri is configured.
// The experiment id of a request depends on whether this endpoint is in use.
extern const char kBuiltInSonderServerUri[];
// The speech service's built-in gRPC address (host:443), used when no
// sonder_grpc_server_uri is configured.
extern const char kBuiltInSonderGrpcServerUri[];
// The built-in client-log upload endpoint, used when the configuration names none.
extern const char kBuiltInSheerlogUrl[];

enum class ReleaseType : int32_t {
  UNSPECIFIED = 0,
  ENG = 1,
  BETA_TEAMFOOD = 2,
  BETA_DOGFOOD = 3,
  PRODUCTION = 4,
};

// Writes the name; a value outside 0 to 4 writes nothing.
std::ostream& operator<<(std::ostream& os, ReleaseType type);

struct InternalConfig {
  bool hotword_beep_enabled = false;
  bool endpoint_beep_enabled = false;
  // The accessibility block, in the order the display and the service receive it.
  bool accessibility_flag = false;
  bool a11y_option_2 = false;
  bool a11y_option_3 = false;
  bool a11y_option_4 = false;
  bool a11y_option_5 = false;
  int32_t color_correction_mode = 0;
  bool accessibility_switch_a = false;
  bool accessibility_switch_b = false;
  int32_t closed_caption_font_family = 0;
  int32_t closed_caption_color_1 = 0;
  uint16_t closed_caption_value_1 = 100;
  uint8_t closed_caption_value_2 = 100;
  int32_t closed_caption_char_edge_style = 0;
  int32_t closed_caption_color_2 = 0;
  uint8_t closed_caption_value_3 = 100;
  int32_t closed_caption_color_3 = 0;
  uint8_t accessibility_switch_c = 0;
  // The alarm options; they travel together.
  int64_t default_ring_duration_ms = 600000;
  int64_t second_alarm_duration_ms = 600000;
  // Do-not-disturb switches. dnd_option_1 lets triggered notifications speak.
  bool dnd_option_1 = true;
  bool dnd_option_3 = false;
  bool dnd_option_2 = false;
  bool dnd_option_4 = false;
  bool dnd_option_6 = false;
  DeviceInfo device_info;
  ReleaseType backend_type = ReleaseType::UNSPECIFIED;
  std::string factory_locale;
  std::string locale;
  std::string locale_override;
  std::string timezone;
  std::string timezone_override;
  bool hotword_preference = false;
  std::string glint_device_id;
  std::string libvocari_id;
  bool is_mic_muted = false;
  bool legacy_test_mode = false;
  bool persistent_display_enabled = false;
  int32_t voice_gender = 0;
  std::string vocari_server_experiment_id;
  std::string server_uri;
  std::string sonder_grpc_server_uri;
  std::string user_agent;
  std::string service_name;
  std::string auxiliary_text;
  std::string trigger_application_id;
  bool disable_multi_device_selection = false;
  bool send_device_state = true;
  bool enable_sonder_request_debugging = false;
  std::string extra_experiment_id;
  std::string request_reason_override;
  AudioInputSettings audio_input;
  int32_t volume_max_level = 10;
  int32_t number_of_volume_steps = 10;
  int32_t volume_level_1 = 10;
  int32_t volume_level_2 = 20;
  int32_t volume_level_3 = 45;
  int32_t volume_level_4 = 65;
  int32_t volume_level_5 = 90;
  int32_t volume_default_level = 40;
  bool enable_screen_search = false;
  bool enable_mdns = false;
  int32_t debug_server_port = 0;
  std::string sheerlog_url;
  int32_t event_logging_mode = 0;
  std::string surface_type_string = "LIBVOCARI";
  // The speech service's application id of ordinary turns; may be empty.
  std::string application_id;
  // The device identifier the speech service knows this device by: the speech-service
  // client sends it as its identifier string, and the device settings the service
  // changes are keyed by it.
  std::string device_id;
  // 3 means the turns need no authentication; any other value requires a token.
  int32_t authentication_mode = 0;
  // The speech service at sonder_grpc_server_uri is reached in plaintext when that
  // address is a loopback address; its calls then carry no token.
  bool allow_loopback_plaintext = false;
  // 1 makes speech-service headers carry the surface "home".
  int32_t surface_selector = 1;
  // The speaker-id switch: a change clears the stored enrollment data and refetches.
  bool torvane = false;
  // How long any exchange with the speech service waits for the service's next
  // response before it ends as timed out.
  int64_t sonder_no_data_timeout_ms = 20000;
};

// vocari_server_experiment_id when set; otherwise, on the built-in endpoint, the id
// of the backend ("20500002" UNSPECIFIED and PRODUCTION, "20500001" ENG and
// BETA_TEAMFOOD, "20500004" BETA_DOGFOOD, "" any other); otherwise "".
std::string GetServerExperimentId(const InternalConfig& config);
// extra_experiment_id.
std::string GetExtraExperimentId(const InternalConfig& config);
// True when dnd_option_1 is off, or dnd_option_3, dnd_option_2 and dnd_option_4 are
// all on.
bool AreDependentFlagsSet(const InternalConfig& config);

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONFIG_INTERNAL_CONFIG_H_
