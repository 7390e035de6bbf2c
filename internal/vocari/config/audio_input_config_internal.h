// The audio-input part of the internal configuration: which capture channels to use,
// the processing format, the microphone's identity, the switches of the processing
// chain and the fixed gain that makes up for the microphone's sensitivity. A plain
// record; each holder owns its copy.
#ifndef INTERNAL_VOCARI_CONFIG_AUDIO_INPUT_CONFIG_INTERNAL_H_
#define INTERNAL_VOCARI_CONFIG_AUDIO_INPUT_CONFIG_INTERNAL_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "speech/audio/base/sample_format.h"

namespace vocari {
class PlatformApi;
}  // namespace vocari

namespace vocari_client {

class UserConfig;

struct AudioInputSettings {
  std::vector<int32_t> selected_channels;
  bool eraser_enabled = false;
  bool eraser_toggling_enabled = false;
  bool disable_hotword = false;
  int32_t mic_type = 1;
  // All zero until the build sets it (sample format 0 is PlanarInt16).
  speech::audio::BufferFormat input_format{speech::audio::SampleFormat::PlanarInt16, 0, 0};
  int32_t raw_logging_seconds = -1;
  std::vector<std::pair<float, float>> ref_channel_effective_bands;
  int32_t fixed_gain_multiplier = 0;
  bool enable_asr_dynamic_gain = true;
  bool use_high_pass_filter = true;
  int32_t max_feedback_report_data_ms = 0;
  bool pipeline_switch = true;
  bool enable_asr_mode = true;
  std::vector<std::string> pipeline_asr_callback_contexts;
  bool force_loopback_input = false;
  int32_t pipeline_asr_param_26 = 1200;
  int32_t loopback_channel_count = 2;
  std::string mic_manufacturer;
  std::string mic_model;
  std::string microphone_version;
  bool enable_hotword_cleaner = false;
  bool enable_stopword = false;
  std::string audio_encoding_type = "FLAC";
  int32_t encoding_bitrate_kbps = 24;
  double realign_reference_power_threshold = -90.0;
};

// Equal when the members that shape the processing chain are: the input format,
// pipeline_switch, selected_channels, enable_stopword, eraser_enabled,
// eraser_toggling_enabled, enable_asr_mode, force_loopback_input,
// loopback_channel_count, use_high_pass_filter, fixed_gain_multiplier,
// enable_asr_dynamic_gain, pipeline_asr_param_26 and pipeline_asr_callback_contexts.
// The rest take no part, so changing them rebuilds nothing.
bool operator==(const AudioInputSettings& a, const AudioInputSettings& b);
bool operator!=(const AudioInputSettings& a, const AudioInputSettings& b);

// 10^(x / 20) with x = max((94 - s) - 95.4, 0) in float steps, rounded half to even.
// A result beyond int32 saturates; a non-finite sensitivity counts as 0.
int32_t ComputeFixedGainMultiplier(double mic_sensitivity);

// Fills |settings| from the first audio source of |config| and from |platform|: the
// loopback input's channel count (when the output provider has one) and, when no
// channels are selected, the capture stream's channel count. |config| must hold at
// least one source; |platform| must not be null.
void BuildAudioInputSettings(AudioInputSettings* settings, const UserConfig& config,
                             vocari::PlatformApi* platform);

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONFIG_AUDIO_INPUT_CONFIG_INTERNAL_H_
