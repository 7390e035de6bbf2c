/*
 * Turns a PipelineParams message into one line of text by streaming its fields in a fixed order
 * into a string stream. The top-level fields come first, then the nested ASR block, with
 * WriteFixedGain serving both fixed gain messages. Nothing is kept between calls, and the message
 * is only read.
 */
#include "speech/audio/processor/pipeline_params_text.h"

#include <sstream>

#include "speech/audio/processor/pipeline_params.pb.h"

namespace speech {
namespace audio {

namespace {

// Each field brings its own leading separator, so the first one follows the bracket directly: a
// multiplier of 2 gives "FixedGainParams(, gain_multiplier=2)" and an unset one gives
// "FixedGainParams()".
void WriteFixedGain(std::ostream& os, const FixedGainParams& params) {
  os << "FixedGainParams(";
  if (params.has_gain_multiplier()) os << ", gain_multiplier=" << params.gain_multiplier();
  os << ")";
}

}  // namespace

std::string PipelineParamsToString(const PipelineParams& params) {
  std::ostringstream os;
  // The name, both sample rates and the input channel count are written without a presence test,
  // so an unset one shows as its default.
  os << "PipelineParams(" << params.name()
     << ", input_sample_rate=" << params.input_sample_rate()
     << ", input_channel_count=" << params.input_channel_count()
     << ", output_sample_rate=" << params.output_sample_rate();
  if (params.selected_channels_size() > 0) {
    os << ", selected_channels=[";
    for (int i = 0; i < params.selected_channels_size(); ++i) {
      // No comma before the first entry: channels 0 and 2 give "[0,2]".
      if (i > 0) os << ",";
      os << params.selected_channels(i);
    }
    os << "]";
  }
  os << ", AsrParams(";
  // If asr_params is unset, the accessor returns the default instance, so the block is still
  // written, just without the unset fields.
  const PipelineAsrParams& asr = params.asr_params();
  if (asr.has_use_high_pass_filter())
    os << ", use_high_pass_filter=" << asr.use_high_pass_filter();
  // Only the byte count is written; the data itself would swamp a one-line log.
  if (asr.has_hotword_data()) os << ", hotword_data_file_size=" << asr.hotword_data().size();
  if (asr.has_hotword_threshold_override())
    os << ", hotword_threshold_override=" << asr.hotword_threshold_override();
  if (asr.has_high_pass_filter_cutoff_frequency_hz())
    os << ", high_pass_filter_cutoff_frequency_hz="
       << asr.high_pass_filter_cutoff_frequency_hz();
  if (asr.has_playout_eraser_enabled())
    os << ", playout_eraser_enabled=" << asr.playout_eraser_enabled();
  if (asr.ref_channel_effective_bands_size() > 0) {
    os << ", ref channel effective bands:";
    for (const ReferenceChannelBand& band : asr.ref_channel_effective_bands()) {
      os << " {" << band.start_normalized_frequency() << ", "
         << band.end_normalized_frequency() << "}";
    }
  }
  if (asr.has_reference_channel_count())
    os << ", reference_channel_count=" << asr.reference_channel_count();
  if (asr.asr_always_on()) os << ", asr_always_on=" << asr.asr_always_on();
  if (asr.has_fixed_gain_control_params()) {
    os << ", fixed_gain_control_params=";
    WriteFixedGain(os, asr.fixed_gain_control_params());
  }
  if (asr.has_pre_gain_fixed_gain_control_params()) {
    os << ", pre_gain_fixed_gain_control_params=";
    WriteFixedGain(os, asr.pre_gain_fixed_gain_control_params());
  }
  // A message that is present but empty still shows, as "AutoGainControlParams()", which tells it
  // apart from an absent one.
  if (asr.has_auto_gain_control_params()) {
    const AutoGainControlParams& agc = asr.auto_gain_control_params();
    os << ", auto_gain_control_params=AutoGainControlParams(";
    if (agc.has_delay_ms()) os << ", delay_ms=" << agc.delay_ms();
    if (agc.has_half_life_sec()) os << ", half_life_sec=" << agc.half_life_sec();
    if (agc.has_peak_half_life_sec())
      os << ", peak_half_life_sec=" << agc.peak_half_life_sec();
    if (agc.has_floor()) os << ", floor=" << agc.floor();
    if (agc.has_curvature()) os << ", curvature=" << agc.curvature();
    if (agc.has_level_target()) os << ", level_target=" << agc.level_target();
    os << ")";
  }
  if (asr.has_asr_dynamic_gain_control_params()) {
    const DynamicSignalScalarParams& dyn = asr.asr_dynamic_gain_control_params();
    os << ", asr_dynamic_gain_control_params=DynamicSignalScalarParams(";
    if (dyn.has_target_level()) os << ", target_level=" << dyn.target_level();
    if (dyn.has_max_gain()) os << ", max_gain=" << dyn.max_gain();
    if (dyn.has_min_gain()) os << ", min_gain=" << dyn.min_gain();
    os << ")";
  }
  if (asr.has_realign_reference_power_threshold())
    os << ", realign_reference_power_threshold=" << asr.realign_reference_power_threshold();
  // Closes AsrParams and then PipelineParams; both are opened whatever fields are set.
  os << "))";
  return os.str();
}

}  // namespace audio
}  // namespace speech
