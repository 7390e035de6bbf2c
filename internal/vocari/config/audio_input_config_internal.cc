/*
 * Derives the audio-input settings from the host's configuration and the platform's streams.
 * BuildAudioInputSettings reads the first source, turns its sensitivity into a gain through
 * ComputeFixedGainMultiplier and asks the platform for channel counts. Members it doesn't write
 * keep what the caller's record held, so a reused record carries old values over. Equality looks
 * at part of the record only, so equal settings may still differ in, say, the microphone model.
 */
#include "internal/vocari/config/audio_input_config_internal.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/logging.h"
#include "contrib/platform/audio/audio_input.h"
#include "contrib/platform/audio/audio_output.h"
#include "contrib/platform/platform_api.h"
#include "internal/vocari/config/config_string.h"

namespace vocari_client {

// A member added to the record takes no part in equality until it is listed here.
bool operator==(const AudioInputSettings& a, const AudioInputSettings& b) {
  return a.input_format.sample_format() == b.input_format.sample_format() &&
         a.input_format.channel_count() == b.input_format.channel_count() &&
         a.input_format.sample_rate() == b.input_format.sample_rate() &&
         a.pipeline_switch == b.pipeline_switch && a.selected_channels == b.selected_channels &&
         a.enable_stopword == b.enable_stopword && a.eraser_enabled == b.eraser_enabled &&
         a.eraser_toggling_enabled == b.eraser_toggling_enabled &&
         a.enable_asr_mode == b.enable_asr_mode &&
         a.force_loopback_input == b.force_loopback_input &&
         a.loopback_channel_count == b.loopback_channel_count &&
         a.use_high_pass_filter == b.use_high_pass_filter &&
         a.fixed_gain_multiplier == b.fixed_gain_multiplier &&
         a.enable_asr_dynamic_gain == b.enable_asr_dynamic_gain &&
         a.pipeline_asr_param_26 == b.pipeline_asr_param_26 &&
         a.pipeline_asr_callback_contexts == b.pipeline_asr_callback_contexts;
}

bool operator!=(const AudioInputSettings& a, const AudioInputSettings& b) { return !(a == b); }

// For -26, x is 94 + 26 - 95.4 = 24.6 and 10^1.23 is about 16.98, which gives 17. Sensitivities
// above about -1.4 make x negative; it is then raised to 0, so the gain is never below 1.
int32_t ComputeFixedGainMultiplier(double mic_sensitivity) {
  // The sensitivity comes from the host's configuration. A non-finite one, or one so
  // low that the gain leaves int32, would make the integer conversion undefined.
  if (!std::isfinite(mic_sensitivity)) mic_sensitivity = 0.0;
  const float s = static_cast<float>(mic_sensitivity);
  float x = (94.0f - s) + (-95.4f);
  x = static_cast<float>(std::max(static_cast<double>(x), 0.0));
  const double gain = std::nearbyint(std::pow(10.0, static_cast<double>(x) / 20.0));
  // The bound is 2^31, the first value past int32, and must be tested before the cast. For -1000
  // the gain is near 10^50 and saturates here.
  if (!(gain < 2147483648.0)) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(gain);
}

void BuildAudioInputSettings(AudioInputSettings* settings, const UserConfig& config,
                             vocari::PlatformApi* platform) {
  CHECK(settings);
  CHECK(platform);
  // Without a provider or a loopback input the count stays as it was, 2 in a fresh record.
  vocari::AudioOutputProvider* output_provider = platform->GetAudioOutputProvider();
  vocari::AudioInput* loopback = output_provider ? output_provider->GetLoopbackInput() : nullptr;
  if (loopback) {
    vocari::PlatformAudioFormat format{};
    loopback->GetFormat(&format);
    settings->loopback_channel_count = format.num_channels;
  }

  CHECK(!config.audio_input_sources().empty());
  const AudioInputSourceConfig& source = config.audio_input_sources().front();
  settings->mic_type = source.mic_type.value();
  settings->mic_manufacturer = source.mic_manufacturer.value();
  settings->mic_model = source.mic_model.value();
  settings->microphone_version = source.mic_version.value();
  settings->selected_channels = source.selected_channels.value();
  // The loop below appends, so a record filled twice would otherwise keep its old bands.
  settings->ref_channel_effective_bands.clear();
  const std::vector<double> bands = source.ref_channel_effective_bands.value();
  // Testing i + 1 rather than size() - 1 avoids unsigned wraparound on an empty list. A last value
  // without a partner is dropped.
  for (size_t i = 0; i + 1 < bands.size(); i += 2) {
    settings->ref_channel_effective_bands.emplace_back(static_cast<float>(bands[i]),
                                                       static_cast<float>(bands[i + 1]));
  }
  settings->disable_hotword = source.disable_hotword.value();
  settings->eraser_enabled = source.enable_eraser.value();
  settings->eraser_toggling_enabled =
      settings->eraser_enabled && source.enable_eraser_toggling.value();
  settings->enable_hotword_cleaner = source.enable_hotword_cleaner.value();
  settings->enable_stopword = source.enable_stopword.value();

  const double sensitivity = source.mic_sensitivity.value();
  settings->fixed_gain_multiplier = ComputeFixedGainMultiplier(sensitivity);
  LOG(INFO) << "Mic sensitivity: " << static_cast<float>(sensitivity)
            << ", fixed gain: " << settings->fixed_gain_multiplier;

  int channels = static_cast<int>(settings->selected_channels.size());
  // A selection fixes the count by its length: [0, 2, 5] gives 3 whatever the stream has. With no
  // selection and no capture stream the count stays 0.
  if (channels == 0) {
    vocari::AudioInputProvider* input_provider = platform->GetAudioInputProvider();
    vocari::AudioInput* input = input_provider ? input_provider->GetAudioInput() : nullptr;
    if (input) {
      vocari::PlatformAudioFormat format{};
      input->GetFormat(&format);
      channels = format.num_channels;
    }
  }
  settings->input_format =
      speech::audio::BufferFormat(speech::audio::SampleFormat::InterleavedInt16, channels, 16000);
}

}  // namespace vocari_client
