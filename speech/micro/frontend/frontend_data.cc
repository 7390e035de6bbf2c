// FrontendDataAlloc: everything the frontend derives once per model. The numbers come
// from a hotword data file, so every field that could make the frontend divide by
// zero, shift past its width, convert a float that does not fit, size a buffer past
// int32, or loop without progress is refused here with one line naming the field.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "speech/micro/frontend/frontend.h"
#include "speech/micro/math/check.h"
#include "speech/micro/math/wide_dynamic_function.h"
#include "speech/micro/math/window.h"

namespace speech {
namespace micro {

namespace {

constexpr char kFile[] = "speech/micro/frontend/structs_alloc";
// This size gives 32768 / 2 + 1 = 16385 bins, so a bin number still fits int16.
constexpr int32_t kMaxFftSize = 32768;  // Filterbank indexes are int16.

// The constant false lets Validate return the call directly; FrontendDataAlloc discards it with a
// comma and returns nullptr instead.
bool Refuse(const char* field) {
  fprintf(stderr, "Invalid %s in FrontendConfig.\n", field);
  return false;
}

bool InUnitRange(float v) { return v >= 0.0f && v <= 1.0f; }  // False for NaN.

// Maps 0 Hz to 0 and 1000 Hz to about 1000, rising strictly, so band edges can be compared in mel
// instead of Hz.
float Mel(float hz) { return 1127.0f * log1pf(hz / 700.0f); }

// Parameters that reach PcanGainLookup through its void pointer. Both bit counts are used as
// shifts of a 32-bit one and so must lie in 0..31, which FrontendDataAlloc checks before it builds
// the table.
struct PcanLookup {
  int32_t gain_bits;
  int32_t input_bits;
  float strength;
  float offset;
};

int16_t PcanGainLookup(uint32_t x, void* user_data) {
  const PcanLookup& p = *static_cast<const PcanLookup*>(user_data);
  const float v = static_cast<float>(1u << p.gain_bits) *
                  powf(p.offset + static_cast<float>(x) / static_cast<float>(1u << p.input_bits),
                       -p.strength);
  // A negative offset can make the base negative and the power NaN; such a gain is
  // taken as saturated rather than converted.
  if (!(v <= 32767.0f)) return 32767;
  return static_cast<int16_t>(truncf(v + 0.5f));
}

// The checks that the configuration can be run at all, before anything is derived.
bool Validate(const FrontendConfig& c, int32_t sample_rate, int32_t left, int32_t right) {
  // These checks run before anything is taken from the arena. Limits that depend on derived
  // values, such as the FFT size or scale_shift, are checked later in FrontendDataAlloc.
  const FilterbankConfig& fb = c.filterbank_config;
  const SpectralSubtractionConfig& ss = c.spectral_subtraction_config;
  const AutoGainControlConfig& agc = c.auto_gain_control_config;
  const PcanAutoGainControlConfig& pcan = c.pcan_auto_gain_control_config;
  if (sample_rate < 1) return Refuse("sample rate");
  if (c.frame_step_ms < 1 || c.frame_step_ms > 2000) return Refuse("frame_step_ms");
  if (c.frame_size_ms < 1) return Refuse("frame_size_ms");
  if (left < 0) return Refuse("stacker_left_context");
  if (right < 0) return Refuse("stacker_right_context");
  if (c.OBSOLETE_stacker_step < 1) return Refuse("OBSOLETE_stacker_step");
  if (fb.channels < 1) return Refuse("filterbank_config.channels");
  if (!std::isfinite(fb.lower_band_limit) || fb.lower_band_limit < 0.0f) {
    return Refuse("filterbank_config.lower_band_limit");
  }
  if (!std::isfinite(fb.upper_band_limit) || !(fb.upper_band_limit > fb.lower_band_limit)) {
    return Refuse("filterbank_config.upper_band_limit");
  }
  // Repeats the rounding of ComputePreemphasisCoefficients for both coefficients, so neither int16
  // cast there can overflow. In effect this accepts values from just above -7 to just below 8.
  if (!std::isfinite(c.window_preemp) || std::floor(c.window_preemp * 4096.0f + 0.5f) < -32768.0f ||
      std::floor(c.window_preemp * 4096.0f + 0.5f) > 32767.0f ||
      std::floor((1.0f - c.window_preemp) * 4096.0f + 0.5f) < -32768.0f ||
      std::floor((1.0f - c.window_preemp) * 4096.0f + 0.5f) > 32767.0f) {
    return Refuse("window_preemp");
  }
  // Fractions within 0..1 become Q14 values within 0..16384, so the later unsigned conversions
  // never see a negative number.
  if (!InUnitRange(ss.smoothing)) return Refuse("spectral_subtraction_config.smoothing");
  if (!InUnitRange(ss.alternate_smoothing)) {
    return Refuse("spectral_subtraction_config.alternate_smoothing");
  }
  if (!InUnitRange(ss.min_signal_remaining)) {
    return Refuse("spectral_subtraction_config.min_signal_remaining");
  }
  if (ss.smoothing_bits < 0 || ss.smoothing_bits > 31) {
    return Refuse("spectral_subtraction_config.smoothing_bits");
  }
  // Q9 gains times a full-scale sample must fit 32 bits.
  if (!(agc.max_signal_gain >= 0.0f && agc.max_signal_gain < 256.0f)) {
    return Refuse("auto_gain_control_config.max_signal_gain");
  }
  if (!(agc.max_noise_gain >= 0.0f && agc.max_noise_gain < 256.0f)) {
    return Refuse("auto_gain_control_config.max_noise_gain");
  }
  // The comparisons are negated so that NaN is refused as well. 2147483520 is the largest float
  // below 2^31.
  if (!(agc.buffer_ms >= 0.0f) ||
      !(truncf(agc.buffer_ms * static_cast<float>(sample_rate)) <= 2147483520.0f)) {
    return Refuse("auto_gain_control_config.buffer_ms");
  }
  if (agc.ramp_step_ms < 0 ||
      static_cast<int64_t>(sample_rate) * agc.ramp_step_ms / 1000 > INT32_MAX) {
    return Refuse("auto_gain_control_config.ramp_step_ms");
  }
  // These limits matter just when the AGC is on: the ramp step then divides the buffer length in
  // FrontendDataAlloc, and a rate below 10 Hz would make the 100 ms block zero samples long.
  if (agc.enabled) {
    if (static_cast<int64_t>(sample_rate) * agc.ramp_step_ms / 1000 < 1) {
      return Refuse("auto_gain_control_config.ramp_step_ms");
    }
    if (sample_rate / 10 < 1) return Refuse("sample rate");
    if (agc.max_snr < 1) return Refuse("auto_gain_control_config.max_snr");
  }
  if (!std::isfinite(pcan.strength)) return Refuse("pcan_auto_gain_control_config.strength");
  if (!std::isfinite(pcan.offset)) return Refuse("pcan_auto_gain_control_config.offset");
  return true;
}

// Takes a 64-bit count so that callers can pass an unchecked sum. A count of zero or one above
// INT32_MAX gives null, just like a failed arena allocation.
template <typename T>
T* Alloc(int64_t count, MemoryArena* arena) {
  void* out = nullptr;
  if (count <= 0 || count > INT32_MAX ||
      !ArenaAllocArray(0, static_cast<uint32_t>(count), 1, 16, sizeof(T), &out, arena)) {
    return nullptr;
  }
  return static_cast<T*>(out);
}

}  // namespace

// Rounds each coefficient to the nearest Q12 step: 0.97 gives 3973 and 123, which add up to 4096.
// An exact half rounds up in both, so the sum can also be 4097. The caller must have checked the
// range.
void ComputePreemphasisCoefficients(float preemph, int16_t* preemph_q12,
                                    int16_t* one_minus_preemph_q12) {
  *preemph_q12 = static_cast<int16_t>(std::floor(preemph * 4096.0f + 0.5f));
  *one_minus_preemph_q12 = static_cast<int16_t>(std::floor((1.0f - preemph) * 4096.0f + 0.5f));
}

// Splits the used bins into channels + 1 adjoining bands, each ending at a mel-spaced center, and
// gives every bin a weight and its complement. The first pass finds the bands and counts the
// weights; the second fills them in, since the arrays can be sized only once the count is known.
// Returns 0 on failure, with arena memory already taken left in place.
int MelFilterbankInit(int32_t spectrum_size, int32_t sample_rate, int32_t index_alignment,
                      int32_t block_size, const FilterbankConfig* config,
                      MelFilterbank* fb, MemoryArena* arena) {
  const int32_t n = config->channels;
  fb->num_channels = n;
  fb->num_bands = n + 1;
  const float mel_low = Mel(config->lower_band_limit);
  const float mel_high = Mel(config->upper_band_limit);
  const float spacing = (mel_high - mel_low) / static_cast<float>(n + 1);
  std::vector<float> center(n + 1);
  // The centers are evenly spaced in mel. The last one, center[n], is the upper band limit itself.
  for (int32_t j = 0; j <= n; ++j) center[j] = mel_low + spacing * static_cast<float>(j + 1);
  // The bins span 0 to half the sample rate: 16 kHz and 257 bins give 8000 / 256 = 31.25 Hz each.
  const float hz_per_bin = 0.5f * static_cast<float>(sample_rate) / static_cast<float>(spectrum_size - 1);
  // Truncating after adding 1.5 picks the nearest bin plus one: 125 Hz / 31.25 + 1.5 = 5.5, so bin
  // 5. The start therefore lies above the lower limit and bin 0 is never used. The range is tested
  // before the integer cast; a one-bin spectrum, where hz_per_bin is infinite, yields 1.5 and is
  // refused too.
  const double start = static_cast<double>(config->lower_band_limit / hz_per_bin + 1.5f);
  if (!(start < spectrum_size)) {
    fprintf(stderr, "Filterbank end_index is above spectrum size.\n");
    return 0;
  }
  fb->start_index = static_cast<int32_t>(start);
  fb->end_index = 0;
  fb->frequency_starts = Alloc<int16_t>(n + 1, arena);
  fb->weight_starts = Alloc<int16_t>(n + 1, arena);
  fb->band_widths = Alloc<int16_t>(n + 1, arena);
  if (!fb->frequency_starts || !fb->weight_starts || !fb->band_widths) return 0;

  const int32_t alignment = index_alignment < 2 ? 1 : index_alignment / 2;
  std::vector<int32_t> actual_starts(n + 1), widths(n + 1);
  int64_t weight_count = 0;
  bool empty_band_seen = false;
  // k runs on from band to band, so the bands leave no gaps and no bin belongs to two of them.
  int32_t k = fb->start_index;
  for (int32_t j = 0; j <= n; ++j) {
    int32_t width = 0;
    // Bins past the spectrum cannot be used; stopping there also bounds the scan for
    // an upper limit far above the sample rate.
    while (k + width < spectrum_size &&
           Mel(hz_per_bin * static_cast<float>(k + width)) <= center[j]) {
      ++width;
    }
    actual_starts[j] = k;
    widths[j] = width;
    if (width > 0) {
      // Moves the start down to a multiple of alignment: with alignment 2, bin 5 becomes 4. The
      // bins added in front count towards the band's length below.
      const int32_t aligned = k - (k % alignment);
      fb->frequency_starts[j] = static_cast<int16_t>(aligned);
      fb->weight_starts[j] = static_cast<int16_t>(weight_count);
      // Rounds the leading gap plus the width up to whole blocks: a gap of 1 and 4 bins with
      // block_size 4 give (1 + 4 - 1) / 4 + 1 = 2 blocks, or 8 weights. With block_size 1 and no
      // gap this is just the width.
      const int32_t band = block_size * ((k - aligned + width - 1) / block_size + 1);
      fb->band_widths[j] = static_cast<int16_t>(band);
      weight_count += band;
    } else {
      // No bin falls between these two centers, as happens with narrow low bands. All empty bands
      // share one block at weight index 0, starting at bin 0.
      fb->frequency_starts[j] = 0;
      fb->weight_starts[j] = 0;
      fb->band_widths[j] = static_cast<int16_t>(block_size);
      if (!empty_band_seen) {
        empty_band_seen = true;
        // The first empty band makes room for the shared block by moving the earlier bands up.
        // With block_size 1, bands of 1 and 2 weights starting at 0 and 1 move to 1 and 2, and the
        // next band with bins starts at 4.
        for (int32_t e = 0; e < j; ++e) {
          fb->weight_starts[e] = static_cast<int16_t>(fb->weight_starts[e] + block_size);
        }
        weight_count += block_size;
      }
    }
    k += width;
  }
  // Weight indexes are stored as int16. Casts above may already have wrapped when the total is
  // larger, so the whole filterbank is given up here.
  if (weight_count > 32767) {
    fprintf(stderr, "Filterbank end_index is above spectrum size.\n");
    return 0;
  }
  fb->num_weights = static_cast<int32_t>(weight_count);
  fb->weights = Alloc<int16_t>(weight_count, arena);
  fb->unweights = Alloc<int16_t>(weight_count, arena);
  if (!fb->weights || !fb->unweights) return 0;
  for (int32_t j = 0; j <= n; ++j) {
    const float lower = j == 0 ? mel_low : center[j - 1];
    const float denominator = center[j] - lower;
    for (int32_t b = 0; b < widths[j]; ++b) {
      const int32_t bin = actual_starts[j] + b;
      // Falls from 1 at the band's lower edge to 0 at its center[j]. The scan admitted only bins
      // at or below center[j], so it is not negative.
      const float w = (center[j] - Mel(hz_per_bin * static_cast<float>(bin))) / denominator;
      // Skips the alignment gap, so weight i belongs to bin frequency_starts[j] + (i -
      // weight_starts[j]).
      const int32_t i = fb->weight_starts[j] + (actual_starts[j] - fb->frequency_starts[j]) + b;
      // Both values are truncated, so a pair can add up to 4095: w = 0.3 gives 1228 and 2867.
      fb->weights[i] = static_cast<int16_t>(w * 4096.0f);
      fb->unweights[i] = static_cast<int16_t>((1.0f - w) * 4096.0f);
    }
    if (actual_starts[j] + widths[j] > fb->end_index) fb->end_index = actual_starts[j] + widths[j];
  }
  // The last bin, at half the sample rate, has to stay unused: with 257 bins, using bin 256 makes
  // end_index 257 and fails. An upper band limit above half the rate is refused this way.
  if (fb->end_index >= spectrum_size) {
    fprintf(stderr, "Filterbank end_index is above spectrum size.\n");
    return 0;
  }
  return 1;
}

// Validates, then derives sizes, window, filterbank, smoothing, AGC and PCAN values in that order,
// as later parts need the FFT size and scale_shift. A null data is taken from the arena. After a
// failure a caller's own struct may be partly filled and must not be used.
FrontendData* FrontendDataAlloc(const FrontendConfig* config, int32_t sample_rate,
                                int32_t left_context, int32_t right_context,
                                FrontendData* data, MemoryArena* arena) {
  const int32_t left = left_context < 0 ? config->stacker_left_context : left_context;
  const int32_t right = right_context < 0 ? config->stacker_right_context : right_context;
  if (!Validate(*config, sample_rate, left, right)) return nullptr;
  if (!data) {
    data = static_cast<FrontendData*>(MemoryArena::Allocate(arena, 16, sizeof(FrontendData), 1));
    if (!data) return nullptr;
  }
  // Sizes in 64 bits; the product is taken as an unsigned 32-bit number.
  const int64_t size_product = static_cast<int64_t>(config->frame_size_ms) * sample_rate;
  const int64_t step_product = static_cast<int64_t>(config->frame_step_ms) * sample_rate;
  if (size_product > UINT32_MAX) return Refuse("frame_size_ms"), nullptr;
  if (step_product > UINT32_MAX) return Refuse("frame_step_ms"), nullptr;
  // Milliseconds times rate, divided by 1000 and rounded to nearest: 25 ms at 16 kHz is 400000,
  // giving 400 samples.
  const float frame_size = truncf(static_cast<float>(static_cast<uint32_t>(size_product)) * 0.001f + 0.5f);
  const float frame_step = truncf(static_cast<float>(static_cast<uint32_t>(step_product)) * 0.001f + 0.5f);
  if (frame_size > kMaxFftSize) return Refuse("frame_size_ms"), nullptr;
  data->frame_size = static_cast<int32_t>(frame_size);
  data->frame_step = static_cast<int32_t>(std::fmin(frame_step, 2147483520.0f));
  data->frame_step_ms = config->frame_step_ms;
  data->auto_scale_fft_input = config->auto_scale_fft_input;
  if (!CHECK_INT_GT(kFile, 53, data->frame_step, 0)) return nullptr;
  // The step must be even: 10 ms at 16 kHz is 160 samples and passes, while 10 ms at 22050 Hz
  // rounds to 221 and is refused.
  if (!CHECK_INT_EQ(kFile, 57, data->frame_step % 2, 0)) return nullptr;

  data->window = Alloc<int16_t>(data->frame_size, arena);
  // A frame size that rounded down to 0 also ends here, because Alloc gives null for a zero count.
  if (!data->window) return nullptr;
  ComputeHannWindow(data->frame_size, kHannWindowInt16, data->window, 0);
  ComputePreemphasisCoefficients(config->window_preemp, &data->preemph, &data->one_minus_preemph);

  int32_t fft_size = 1;
  int32_t log2_fft = 0;
  // Finds the smallest power of two that holds a frame: 400 samples give 512 and log2_fft 9. The
  // kMaxFftSize check above bounds the loop.
  while (fft_size < data->frame_size) {
    fft_size *= 2;
    ++log2_fft;
  }
  const FilterbankConfig& fb = config->filterbank_config;
  data->use_sqrt_correction_scale = fb.use_sqrt_correction_scale;
  if (fb.use_sqrt_correction_scale) {
    // A 512-point FFT gives a shift of 3 on either path. On this one, frames of 32 samples or
    // fewer would make it negative and are refused.
    data->scale_shift = log2_fft - 6;
    if (data->scale_shift < 0) return Refuse("frame_size_ms"), nullptr;
  } else {
    data->scale_shift = std::abs(log2_fft - 12);
  }
  data->output_scale = fb.output_scale;
  // Alignment and block size 1 mean bands without padding, over fft_size / 2 + 1 bins.
  if (!MelFilterbankInit(fft_size / 2 + 1, sample_rate, 1, 1, &fb, &data->filterbank, arena)) {
    return nullptr;
  }

  data->left_context = left;
  data->right_context = right;
  data->stacker_step = config->OBSOLETE_stacker_step;
  // Counts the current frame as well as its context: 40 channels with 3 frames left and 1 right
  // make 200 features.
  const int64_t num_features = static_cast<int64_t>(fb.channels) * (int64_t{left} + right + 1);
  if (num_features > INT32_MAX) return Refuse("stacker contexts"), nullptr;
  data->num_features = static_cast<int32_t>(num_features);
  Int16RealFftConfigInit(fft_size, &data->fft_config, arena);

  const SpectralSubtractionConfig& ss = config->spectral_subtraction_config;
  // Q14 with the fraction rounded down and its complement up, so that the pair keeps adding up to
  // 16384: 0.04 gives 655 and 15729.
  data->smoothing_even = static_cast<uint32_t>(ss.smoothing * 16384.0f);
  data->one_minus_smoothing_even = static_cast<uint32_t>(ceilf((1.0f - ss.smoothing) * 16384.0f));
  // An alternate smoothing of 0 means none was set, and both pairs then hold the same values.
  const float odd = ss.alternate_smoothing > 0.0f ? ss.alternate_smoothing : ss.smoothing;
  data->smoothing_odd = static_cast<uint32_t>(odd * 16384.0f);
  data->one_minus_smoothing_odd = static_cast<uint32_t>(ceilf((1.0f - odd) * 16384.0f));
  data->min_signal_remaining = static_cast<uint32_t>(ss.min_signal_remaining * 16384.0f);
  data->clamping = ss.clamping;
  // Validate keeps this within 0..31, so a configured value cannot be mistaken for the 0xFFFF
  // marker.
  data->smoothing_bits = static_cast<uint16_t>(ss.smoothing_bits);

  const AutoGainControlConfig& agc = config->auto_gain_control_config;
  data->agc_block_length = sample_rate / 10;
  // Q9: a gain of 30 becomes 15360.
  data->agc_max_signal_gain = static_cast<uint32_t>(agc.max_signal_gain * 512.0f);
  data->agc_max_noise_gain = static_cast<uint32_t>(agc.max_noise_gain * 512.0f);
  data->agc_max_snr = static_cast<uint16_t>(agc.max_snr);
  data->agc_enabled = agc.enabled;
  data->agc_ramp_step =
      static_cast<uint32_t>(static_cast<int64_t>(sample_rate) * agc.ramp_step_ms / 1000);
  const float buffer_product = truncf(agc.buffer_ms * static_cast<float>(sample_rate));
  // Less than one sample of look-ahead is refused, even with the AGC off.
  if (buffer_product < 1000.0f) return Refuse("auto_gain_control_config.buffer_ms"), nullptr;
  uint64_t buffer_samples = static_cast<uint64_t>(buffer_product) / 1000;
  // Rounds the delay up to whole ramp steps: 1600 samples with a step of 112 become 1680. The
  // enabled test comes first because the step may be 0 when the AGC is off.
  if (agc.enabled && buffer_samples % data->agc_ramp_step != 0) {
    buffer_samples += data->agc_ramp_step - buffer_samples % data->agc_ramp_step;
  }
  // Checked after the rounding, which can add almost a whole ramp step.
  if (buffer_samples > INT32_MAX) return Refuse("auto_gain_control_config.buffer_ms"), nullptr;
  data->agc_buffer_samples = static_cast<uint32_t>(buffer_samples);

  const PcanAutoGainControlConfig& pcan = config->pcan_auto_gain_control_config;
  data->pcan_mode = pcan.mode;
  data->pcan_strength = 0.0f;
  data->pcan_offset = 0.0f;
  data->pcan_gain_table_size = 0;
  data->pcan_gain_table = nullptr;
  data->pcan_snr_shift = 0;
  // Mode 1 keeps the float parameters and needs no table; any other nonzero mode gets the
  // fixed-point gain table.
  if (pcan.mode == 1) {
    data->pcan_strength = pcan.strength;
    data->pcan_offset = pcan.offset;
  } else if (pcan.mode != 0) {
    // With gain_bits 21, smoothing_bits 10 and scale_shift 3, the shift is 21 - 3 - 12 = 6 and the
    // table input has 7 fractional bits. Both are range-checked before the table is built.
    data->pcan_snr_shift = pcan.gain_bits - data->scale_shift - 12;
    PcanLookup lookup{pcan.gain_bits, ss.smoothing_bits - data->scale_shift, pcan.strength,
                      pcan.offset};
    if (pcan.gain_bits < 0 || pcan.gain_bits > 31 || data->pcan_snr_shift < 0 ||
        data->pcan_snr_shift > 63) {
      return Refuse("pcan_auto_gain_control_config.gain_bits"), nullptr;
    }
    if (lookup.input_bits < 0 || lookup.input_bits > 31) {
      return Refuse("spectral_subtraction_config.smoothing_bits"), nullptr;
    }
    data->pcan_gain_table = WideDynamicFunctionAlloc(&PcanGainLookup, &lookup, nullptr,
                                                     &data->pcan_gain_table_size, arena);
    if (!data->pcan_gain_table) return nullptr;
  }
  // Keeping the whole signal leaves nothing to subtract, so the stage is switched off through the
  // marker. With PCAN on it stays, since the table's input scale comes from smoothing_bits.
  if (ss.min_signal_remaining == 1.0f && pcan.mode == 0) {
    data->smoothing_even = data->one_minus_smoothing_even = 0;
    data->smoothing_odd = data->one_minus_smoothing_odd = 0;
    data->min_signal_remaining = 0;
    data->clamping = 0;
    data->smoothing_bits = 0xFFFF;
  }
  data->apply_log = config->apply_log_to_filterbank_output;
  return data;
}

}  // namespace micro
}  // namespace speech
