// Per-stream processing of the feature frontend. Nothing here allocates after
// FrontendStateAlloc; all arithmetic is integer except PCAN mode 1.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "speech/micro/frontend/frontend.h"
#include "speech/micro/math/integer_math.h"
#include "speech/micro/math/wide_dynamic_function.h"

namespace speech {
namespace micro {

namespace {

// Turns a stream of 16-bit samples into frames of channel features held in a ring. Samples enter
// an input ring, passing through the gain control and its delay line when that is enabled. Each
// frame is computed from the oldest samples there, and one step of them is then dropped. Callers
// alternate adding, computing until 0 comes back, and advancing: a full input ring accepts
// nothing, and a stack that is not advanced past is reported again. Noise estimates, gain trackers
// and rings carry over from frame to frame until a reset.
constexpr uint32_t k2Pow24 = 1u << 24;

// Needed for pre-emphasised samples, which can leave the int16 range: with preemph 3973 a jump
// from -32768 to 32767 gives 64551 before windowing.
int16_t SaturateInt16(int64_t v) {
  return static_cast<int16_t>(std::min<int64_t>(32767, std::max<int64_t>(-32768, v)));
}

// Widens before negating, so -32768 gives 32768, which an int16 could not hold.
uint32_t Magnitude(int16_t x) { return x < 0 ? static_cast<uint32_t>(-static_cast<int32_t>(x)) : x; }

// float → uint32 without undefined conversions: NaN and negatives give 0, values past
// the range give the largest.
uint32_t ToUint32(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(v);
}

// The count is 64-bit so that a caller's sum such as n + 1 is range-checked before it is narrowed.
// On failure *out is left as it was.
template <typename T>
bool AllocArray(int64_t count, T** out, MemoryArena* arena) {
  void* block = nullptr;
  if (count < 0 || count > INT32_MAX ||
      !ArenaAllocArray(0, static_cast<uint32_t>(count), 1, 16, sizeof(T), &block, arena)) {
    return false;
  }
  *out = static_cast<T*>(block);
  return true;
}

// Treats the block's peak as one observation, moves either the signal or the noise tracker towards
// it, and derives a new target gain from both. Gains are in units of 1/512, so gain × sample
// reaches full scale at 512 × 32768 = 2^24. The gain itself is ramped by AutoGainControlApply. A
// silent block keeps the old target and clip flag and just restarts the counters.
void AgcBlockUpdate(const FrontendData& data, AutoGainControlState* agc) {
  const uint32_t m = agc->block_peak;
  // Seeds both trackers from the first block whose peak is at least 164 (200 × 163 = 32600 is too
  // small). The peak is at most 32768, so its square, 2^30, fits in 32 bits.
  if (!agc->initialised && 200 * m > 32768) {
    agc->signal_level = agc->noise_level = m;
    agc->signal_var = agc->noise_var = m * m;
    agc->initialised = 1;
  }
  if (m != 0) {
    bool update_signal;
    int v;
    if (static_cast<int32_t>(m) > static_cast<int32_t>(agc->signal_level)) {
      update_signal = true;
      v = 1;
    } else if (static_cast<int32_t>(m) < static_cast<int32_t>(agc->noise_level)) {
      update_signal = false;
      v = 1;
    } else {
      const int16_t ds = static_cast<int16_t>(m - agc->signal_level);
      const int16_t dn = static_cast<int16_t>(m - agc->noise_level);
      // Squared distance over variance, so the wider tracker attracts from further away. With m =
      // 1000, signal 3000 (variance 1000000) and noise 500 (variance 10000), s = 4 and n = 25, and
      // the signal tracker takes the block. Both variances must be nonzero here.
      const uint32_t s = static_cast<uint32_t>(ds * ds) / agc->signal_var;
      const uint32_t n = static_cast<uint32_t>(dn * dn) / agc->noise_var;
      update_signal = s < n;
      v = 3;
    }
    uint32_t* level = update_signal ? &agc->signal_level : &agc->noise_level;
    uint32_t* var = update_signal ? &agc->signal_var : &agc->noise_var;
    // Distance to the old level, so it has to be taken before the level moves below.
    const int16_t d = static_cast<int16_t>(m - *level);
    *var = 2 * (*var / 3) + static_cast<uint32_t>(d * d) / 3;
    // A peak outside the two levels weighs 256/512, one between them 85/512. From a level of 1000
    // and m = 2000, the first gives 1500 and the second 1166.
    const uint32_t w = 256 / v;
    *level = (w * m + (512 - w) * *level) >> 9;
    // Both variances grow by 1/32 of their mean per block until they pass 2^28 - 1. The minimum of
    // 1 lifts a variance that rounded down to 0 before it is used as a divisor again.
    const uint32_t step = std::max(1u, (agc->signal_var / 2 + agc->noise_var / 2) >> 5);
    if (agc->signal_var <= (1u << 28) - 1) agc->signal_var += step;
    if (agc->noise_var <= (1u << 28) - 1) agc->noise_var += step;
    const uint32_t e = IntegerSqrt32(agc->signal_var);
    const uint32_t f = IntegerSqrt32(agc->noise_var);
    uint64_t target;
    // The two ranges overlap, so signal and noise cannot be told apart and the noise gain limit
    // applies. The signed 64-bit subtraction lets level - e go below zero instead of wrapping.
    if (static_cast<int64_t>(agc->signal_level) - e < static_cast<int64_t>(agc->noise_level) + f) {
      const uint64_t low = std::min<uint64_t>(uint64_t{agc->signal_level} + e,
                                              uint64_t{agc->noise_level} + f);
      target = std::min<uint64_t>(k2Pow24 / (data.agc_max_snr * low), data.agc_max_noise_gain);
    } else {
      // Aims at 4/5 of the gain that would bring level plus deviation to full scale: for 8000 +
      // 1000, 16777216 / 9000 = 1864, then 1491, about 2.9 times.
      target = std::min<uint64_t>((4 * (k2Pow24 / (uint64_t{agc->signal_level} + e))) / 5,
                                  data.agc_max_signal_gain);
    }
    // 512 is unity gain, so a block never asks for attenuation. The cap by the peak below respects
    // this too: m is at most 32768, and 2^24 / 32768 = 512.
    if (target < 512) {
      target = 512;
    } else if (target * m > k2Pow24) {
      target = k2Pow24 / m;
    }
    agc->target_gain = static_cast<uint32_t>(target);
    agc->clip_flag = uint64_t{agc->gain} * m > k2Pow24 ? 1 : 0;
  }
  agc->block_peak = 0;
  agc->block_count = 0;
}

// The gain follows the incoming samples but is applied to those leaving the delay line, so it can
// start falling before a loud sample comes out. The caller must have checked that state->input has
// room for count samples, and agc_buffer_samples must be above 0 or the loop would not advance.
void AutoGainControlApply(const int16_t* samples, int32_t count, const FrontendData& data,
                          FrontendState* state) {
  AutoGainControlState* agc = &state->agc;
  Int16CircularBuffer* delay = &agc->delay;
  const uint32_t length = data.agc_buffer_samples;
  if (delay->empty) {
    // The delay line starts full of silence: output lags input by its length.
    delay->write += length;
    if (delay->write >= delay->capacity) delay->write -= delay->capacity;
    // The capacity equals the delay length, so write has wrapped back to where it was; clearing
    // this flag is what marks the ring as full.
    delay->empty = 0;
  }
  int32_t done = 0;
  while (done < count) {
    const uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(count - done));
    const int16_t* in = samples + done;
    for (uint32_t k = 0; k < n; ++k) {
      // The oldest samples are copied out before Append puts the new ones into the slots they
      // occupied.
      agc->agc_work[k] = delay->data[delay->read];
      if (++delay->read == delay->capacity) delay->read = 0;
    }
    Int16CircularBuffer::Append(delay, in, n);
    for (uint32_t k = 0; k < n; ++k) {
      const uint32_t x = Magnitude(in[k]);
      const int16_t d = agc->agc_work[k];
      ++agc->block_count;
      ++agc->ramp_count;
      agc->block_peak = static_cast<uint16_t>(std::max<uint32_t>(agc->block_peak, x));
      const bool boundary = static_cast<uint32_t>(agc->ramp_count) == data.agc_ramp_step;
      // At or past the block end: a block length that is not a multiple of the ramp
      // step would otherwise never be met, and the AGC would stop adapting.
      if (boundary && agc->block_count >= data.agc_block_length) AgcBlockUpdate(data, agc);
      // Comes after the block update, so a sample that the current gain would clip has the last
      // word over a freshly raised target. For x = 32767 the target drops to 4 × 512 / 5 = 409,
      // below unity.
      if (x != 0 && uint64_t{agc->gain} * x > k2Pow24) {
        agc->target_gain = std::min(agc->target_gain, (4 * (k2Pow24 / x)) / 5);
        agc->clip_flag = 1;
      }
      if (boundary) {
        agc->ramp_count = 0;
        // Covers ramp_step / block_length of the remaining distance, or five times that after
        // clipping. From 512 towards 1024 with sizes 160 and 1600 the step is 51. The division
        // truncates, so without clipping a distance under 10 no longer moves the gain at these
        // sizes.
        const int64_t delta = (int64_t{agc->clip_flag ? 5 : 1} * data.agc_ramp_step *
                               (static_cast<int64_t>(agc->target_gain) - agc->gain)) /
                              data.agc_block_length;
        agc->gain = static_cast<uint32_t>(static_cast<int32_t>(agc->gain + delta));
      }
      const int64_t product = static_cast<int64_t>(agc->gain) * d;
      agc->agc_work[k] = product < -static_cast<int64_t>(k2Pow24)  ? int16_t{-32768}
                         : product >= static_cast<int64_t>(k2Pow24) ? int16_t{32767}
                                                                    : static_cast<int16_t>(product >> 9);
    }
    Int16CircularBuffer::Append(&state->input, agc->agc_work, n);
    done += static_cast<int32_t>(n);
  }
}

// The caller must make sure that frame_size samples are held. Scratch is shared by the steps: the
// FFT output holds first the spectrum and then the powers, and state->work carries the channels
// from step 6 to the output stage, so the order of the steps is fixed.
void ProcessFrame(const FrontendData& data, FrontendState* state) {
  Int16CircularBuffer* input = &state->input;
  const int16_t* x = input->data + input->read;  // Mirrored: frame_size samples in a row.
  const int32_t n_channels = data.filterbank.num_channels;

  // 1. Energy of the first step of the frame.
  uint64_t sum = 0;
  // The mean square is at most 2^30, which fits the int32 history.
  for (int32_t i = 0; i < data.frame_step; ++i) sum += static_cast<uint64_t>(int64_t{x[i]} * x[i]);
  Int32CircularBuffer::Push(&state->energy_history,
                            static_cast<int32_t>(sum / static_cast<uint64_t>(data.frame_step)));

  // 2. Window with pre-emphasis.
  int16_t* out = state->fft.input;
  if (data.preemph != 0) {
    for (int32_t i = 0; i < data.frame_size; ++i) {
      // The first sample has no predecessor in this frame, so it is scaled by one_minus_preemph
      // instead of reading x[-1]. This division truncates towards zero, while the shift in the
      // other branch rounds down: -2048 / 4096 is 0, but -2048 >> 12 is -1.
      const int32_t y = i == 0 ? (data.one_minus_preemph * x[0]) / 4096
                               : (4096 * x[i] - data.preemph * x[i - 1]) / 4096;
      out[i] = SaturateInt16((static_cast<int64_t>(y) * data.window[i]) / 4096);
    }
  } else {
    for (int32_t i = 0; i < data.frame_size; ++i) {
      out[i] = static_cast<int16_t>((x[i] * data.window[i]) >> 12);
    }
  }
  // Keeps frame_size - frame_step samples as the overlap with the next frame, 240 for sizes 400
  // and 160. x must not be relied on after this.
  Int16CircularBuffer::Consume(input, static_cast<uint32_t>(data.frame_step));

  // 3. Auto scale.
  int shift = 0;
  if (data.auto_scale_fft_input) {
    uint32_t m = 0;
    for (int32_t i = 0; i < data.frame_size; ++i) m = std::max(m, Magnitude(out[i]));
    if (m == 0) {
      // __builtin_clz(0) is undefined, so a silent frame gets a fixed shift.
      shift = 15;
    } else {
      const int z = __builtin_clz(m);
      // Brings the peak to 15 bits, 16384 to 32767: for m = 100, z is 25, the shift 8 and the
      // scaled peak 25600. A peak of 16384 or more is left alone.
      shift = z >= 18 ? z - 17 : 0;
    }
    for (int32_t i = 0; i < data.frame_size; ++i) {
      out[i] = static_cast<int16_t>(static_cast<uint16_t>(out[i]) << shift);
    }
  }

  // 4, 5. FFT and power spectrum in place (re² + im² needs all 32 unsigned bits).
  Int16RealFftForward(&data.fft_config, &state->fft);
  Int16Complex* spectrum = state->fft.output;
  const MelFilterbank& fb = data.filterbank;
  // Bins outside this range keep their complex values, so the bands in step 6 must stay inside it.
  // Each power overwrites the pair it came from, which relies on a pair taking 4 bytes.
  for (int32_t b = fb.start_index; b < fb.end_index; ++b) {
    const uint32_t re = Magnitude(spectrum[b].real);
    const uint32_t im = Magnitude(spectrum[b].imag);
    const uint32_t power = re * re + im * im;
    memcpy(&spectrum[b], &power, sizeof(power));
  }

  // 6. Channel accumulation: channel c gets its rising half from band c and its
  // falling half from band c + 1.
  uint64_t* work = state->work;
  int64_t unweight_previous = 0;
  for (int32_t j = 0; j < fb.num_bands; ++j) {
    int64_t weight_acc = 0;
    int64_t unweight_acc = 0;
    for (int32_t p = 0; p < fb.band_widths[j]; ++p) {
      uint32_t e;
      memcpy(&e, &spectrum[fb.frequency_starts[j] + p], sizeof(e));
      weight_acc += int64_t{fb.weights[fb.weight_starts[j] + p]} * e;
      unweight_acc += int64_t{fb.unweights[fb.weight_starts[j] + p]} * e;
    }
    // For j = 0 this writes work[-1], the spare slot that FrontendStateAlloc places before the
    // channels. The unweighted sum of the last band goes nowhere.
    work[j - 1] = static_cast<uint64_t>(weight_acc + unweight_previous);
    unweight_previous = unweight_acc;
  }

  // 7. Square roots, undoing the auto scale.
  for (int32_t c = 0; c < n_channels; ++c) work[c] = IntegerSqrt64(work[c]) >> shift;

  // 8. Spectral subtraction.
  if (data.smoothing_bits != 0xFFFF) {
    const uint32_t sb = data.smoothing_bits;
    for (int32_t i = 0; i < state->noise_estimate_count; ++i) {
      const bool odd = i & 1;
      const uint64_t smoothing = odd ? data.smoothing_odd : data.smoothing_even;
      const uint64_t one_minus = odd ? data.one_minus_smoothing_odd : data.one_minus_smoothing_even;
      const uint32_t s = static_cast<uint32_t>(work[i]);
      const uint32_t up = s << sb;
      // A Q14 running average in units of s << sb. With s = 1000, sb = 0, smoothing 655 and a
      // previous estimate of 0, it becomes 39 and the channel keeps 961.
      uint32_t* estimate = &state->noise_estimate[i];
      *estimate = static_cast<uint32_t>((up * smoothing + *estimate * one_minus) >> 14);
      uint32_t used = *estimate;
      // Limits the subtraction so that up - used cannot wrap. With clamping the stored estimate
      // drops at once too; without it, the average lets it decay.
      if (used > up) {
        used = up;
        if (data.clamping) *estimate = up;
      }
      const uint32_t floor = static_cast<uint32_t>((uint64_t{data.min_signal_remaining} * s) >> 14);
      work[i] = std::max(floor, (up - used) >> sb);
    }
  }

  // 9. The next frame's slots.
  Int16CircularBuffer* features = &state->features;
  // The frame is written as one straight run, so capacity and write must stay multiples of
  // n_channels.
  int16_t* slots = features->data + features->write;
  features->write += static_cast<uint32_t>(n_channels);
  if (features->write >= features->capacity) features->write -= features->capacity;
  if (n_channels > 0) features->empty = 0;

  // 10. PCAN.
  if (data.pcan_mode == 1) {
    // smoothing_bits may be 0xFFFF, far too wide for a 32-bit shift. The loop below then runs zero
    // times and r goes unused.
    const float r = static_cast<float>(1u << data.scale_shift) /
                    static_cast<float>(1u << std::min<uint32_t>(data.smoothing_bits, 31));
    for (int32_t i = 0; i < state->noise_estimate_count; ++i) {
      const float g = powf(data.pcan_offset + static_cast<float>(state->noise_estimate[i]) * r,
                           -data.pcan_strength) *
                      static_cast<float>(static_cast<uint32_t>(work[i]) << data.scale_shift);
      // Close to g² / (2√2) for small g and to g - √2 for large g; g = 10 gives about 8.69.
      const float t = static_cast<float>(std::sqrt(static_cast<double>(g * g + 2.0f)) -
                                         1.4142135381698608);
      work[i] = ToUint32((t > 0.0f ? t : 0.0f) * static_cast<float>(data.output_scale) + 0.5f);
    }
  } else if (data.pcan_mode != 0) {
    for (int32_t i = 0; i < state->noise_estimate_count; ++i) {
      const int16_t gain = WideDynamicFunctionEvaluate(state->noise_estimate[i], data.pcan_gain_table);
      // A negative table gain has to become 0 before the conversion to uint64, which would turn it
      // into a huge factor.
      const uint32_t snr = static_cast<uint32_t>(
          (work[i] * static_cast<uint64_t>(std::max<int16_t>(gain, 0))) >> data.pcan_snr_shift);
      // Quadratic below 8192 and linear from there on. The two pieces meet at 64: 2^26 >> 20 on
      // one side, 128 - 64 on the other.
      work[i] = snr < 8192 ? (uint64_t{snr} * snr) >> 20 : (snr >> 6) - 64;
    }
  }

  // 11. Output stage.
  const uint32_t half = (1u << data.scale_shift) >> 1;
  const uint32_t scale = static_cast<uint32_t>(data.output_scale);
  for (int32_t c = 0; c < n_channels; ++c) {
    const uint32_t value = static_cast<uint32_t>(work[c]);
    uint32_t result;
    if (data.apply_log) {
      // With a scale_shift of 3, a value of 100 becomes 800 on the first path and, rounded, 13 on
      // the second.
      const uint32_t v = data.use_sqrt_correction_scale ? value << data.scale_shift
                                                        : (value + half) >> data.scale_shift;
      result = v < 2 ? 0 : std::min<uint32_t>(FixedPointLog(v, scale), 32767);
    } else if (data.use_sqrt_correction_scale) {
      result = std::min<uint32_t>(value, 32767);
    } else {
      result = std::min<uint32_t>((value * scale + half) >> data.scale_shift, 32767);
    }
    slots[c] = static_cast<int16_t>(result);
  }

  // 12. The first frame after a reset also fills the left context.
  if (!state->first_frame_done) {
    // The slots are already final here, so the copies repeat the finished frame: a left_context of
    // 3 leaves four equal frames.
    for (int32_t copy = 0; copy < data.left_context; ++copy) {
      Int16CircularBuffer::Append(features, slots, static_cast<uint32_t>(n_channels));
    }
    state->first_frame_done = 1;
  }
}

}  // namespace

// Sizes everything from data, using the caller's storage or, when state is null, the arena.
// Returns nullptr for a negative extra_frames, a size past INT32_MAX or a failed allocation;
// blocks taken before the failure stay with the arena.
FrontendState* FrontendStateAlloc(int32_t extra_frames, const FrontendData* data,
                                  FrontendState* state, MemoryArena* arena) {
  if (extra_frames < 0) return nullptr;
  if (!state) {
    state = static_cast<FrontendState*>(MemoryArena::Allocate(arena, 16, sizeof(FrontendState), 1));
    if (!state) return nullptr;
  }
  // The zeroed pointers matter: agc_work stays null with the AGC off, and FrontendStateReset tests
  // for that.
  memset(state, 0, sizeof(*state));
  const int64_t step = data->frame_step;
  const int64_t span = data->frame_size + step - 1;
  // frame_size rounded up to whole steps: 400 and 160 give 559 - 79 = 480.
  const int64_t input_capacity = span - span % step;
  const int32_t n = data->filterbank.num_channels;
  const int64_t feature_capacity = data->num_features + int64_t{extra_frames} * n;
  if (2 * input_capacity > INT32_MAX || feature_capacity > INT32_MAX) return nullptr;

  state->input.capacity = static_cast<uint32_t>(input_capacity);
  state->input.length = static_cast<int32_t>(2 * input_capacity);
  state->input.prefix = 1;
  if (!Int16CircularBuffer::Alloc(&state->input, arena)) return nullptr;

  uint64_t* work = nullptr;
  if (!AllocArray(int64_t{n} + 1, &work, arena)) return nullptr;
  // Makes work[-1] valid for ProcessFrame; FrontendStateReset steps back by one to clear the whole
  // block.
  state->work = work + 1;

  state->features.capacity = static_cast<uint32_t>(feature_capacity);
  state->features.length = static_cast<int32_t>(feature_capacity);
  if (!Int16CircularBuffer::Alloc(&state->features, arena)) return nullptr;

  if (!Int16RealFftStateAlloc(&data->fft_config, &state->fft, arena)) return nullptr;

  // This count also bounds the PCAN loops, so PCAN changes nothing while subtraction is off.
  state->noise_estimate_count = data->smoothing_bits == 0xFFFF ? 0 : static_cast<uint16_t>(n);
  if (state->noise_estimate_count &&
      !AllocArray(int64_t{state->noise_estimate_count}, &state->noise_estimate, arena)) {
    return nullptr;
  }

  const uint32_t delay = data->agc_enabled ? data->agc_buffer_samples : 0;
  state->agc.delay.capacity = delay;
  state->agc.delay.length = static_cast<int32_t>(delay);
  state->agc.delay_length = static_cast<int32_t>(delay);
  if (delay) {
    if (!Int16CircularBuffer::Alloc(&state->agc.delay, arena) ||
        !AllocArray(int64_t{delay}, &state->agc.agc_work, arena)) {
      return nullptr;
    }
  }

  const int32_t history = 2000 / data->frame_step_ms;
  state->energy_history.capacity = history;
  state->energy_history.length = history;
  if (!Int32CircularBuffer::Alloc(&state->energy_history, arena)) return nullptr;

  FrontendStateReset(data, state);
  return state;
}

// Starts a new stream without allocating. The variances begin above zero because AgcBlockUpdate
// divides by them, and clearing first_frame_done makes the next frame pad the left context again.
void FrontendStateReset(const FrontendData* data, FrontendState* state) {
  Int16CircularBuffer::Reset(&state->input);
  Int16RealFftStateReset(&state->fft);
  memset(state->work - 1, 0, sizeof(uint64_t) * (data->filterbank.num_channels + 1));
  Int16CircularBuffer::Reset(&state->features);
  if (state->noise_estimate_count) {
    memset(state->noise_estimate, 0, sizeof(uint32_t) * state->noise_estimate_count);
  }
  Int32CircularBuffer::Reset(&state->energy_history);
  state->first_frame_done = 0;
  state->frame_counter = 0;
  AutoGainControlState* agc = &state->agc;
  agc->signal_level = 0;
  agc->signal_var = 1073741;
  agc->noise_level = 0;
  agc->noise_var = 1073741;
  agc->target_gain = 512;
  agc->gain = 512;
  agc->clip_flag = 0;
  agc->block_peak = 0;
  agc->initialised = 0;
  agc->block_count = 0;
  agc->ramp_count = 0;
  Int16CircularBuffer::Reset(&agc->delay);
  if (agc->agc_work) memset(agc->agc_work, 0, sizeof(int16_t) * agc->delay_length);
}

// Returns how many samples were taken, which may be fewer than count or 0 when the input ring is
// full. The caller offers the rest again after computing frames.
int32_t FrontendAddSamples(const int16_t* samples, int32_t count, const FrontendData* data,
                           FrontendState* state) {
  if (count <= 0) return 0;
  const uint32_t free = Int16CircularBuffer::Free(&state->input);
  const int32_t n = static_cast<int32_t>(std::min<uint32_t>(free, static_cast<uint32_t>(count)));
  if (n == 0) return 0;
  if (data->agc_enabled) {
    AutoGainControlApply(samples, n, *data, state);
  } else {
    Int16CircularBuffer::Append(&state->input, samples, static_cast<uint32_t>(n));
  }
  return n;
}

// Returns 1 once a full stack is held and 0 when the input runs short. Frames finished before a 0
// stay in the ring, and the next call carries on from them.
int FrontendComputeFeatures(const FrontendData* data, FrontendState* state) {
  while (Int16CircularBuffer::Used(&state->features) < static_cast<uint32_t>(data->num_features)) {
    if (Int16CircularBuffer::Used(&state->input) < static_cast<uint32_t>(data->frame_size)) return 0;
    ProcessFrame(*data, state);
  }
  return 1;
}

void FrontendAdvance(const FrontendData* data, FrontendState* state) {
  Int16CircularBuffer* features = &state->features;
  // Never past what is held: a stacker step larger than a stack would otherwise move
  // the read position beyond the written frames (and out of the buffer).
  const uint64_t wanted = uint64_t{static_cast<uint32_t>(data->stacker_step)} *
                          static_cast<uint32_t>(data->filterbank.num_channels);
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(wanted, Int16CircularBuffer::Used(features)));
  if (n > 0) Int16CircularBuffer::Consume(features, n);
  // Counts the whole stacker step even when fewer frames were held and dropped.
  state->frame_counter += data->stacker_step;
}

// Moves the read position back over room behind it without recomputing anything. The distance is
// bounded by the frames counted since the reset and by the free part of the ring, and is cut to
// whole stacker steps so that stacks line up as before.
void FrontendRewind(const FrontendData* data, FrontendState* state) {
  Int16CircularBuffer* features = &state->features;
  const int64_t n = data->filterbank.num_channels;
  const int64_t history =
      (static_cast<int64_t>(features->capacity) - Int16CircularBuffer::Used(features)) / n;
  int64_t r = std::min<int64_t>(state->frame_counter, history);
  r -= r % data->stacker_step;
  if (r <= 0) return;
  const int64_t back = (r * n) % features->capacity;
  int64_t read = static_cast<int64_t>(features->read) - back;
  if (read < 0) read += features->capacity;
  features->read = static_cast<uint32_t>(read);
  // When the whole ring is brought back, back is 0 and read still equals write, so only this flag
  // says full.
  features->empty = 0;
  state->frame_counter -= r;
}

FrontendEnergyStats FrontendGetEnergyStats(int32_t recent_frames, const FrontendData* data,
                                           const FrontendState* state) {
  const Int32CircularBuffer& history = state->energy_history;
  const int64_t h = Int32CircularBuffer::Used(&history);
  // Splits the history, oldest first, into earlier and recent entries, counting the right context
  // as recent. With 28 entries, recent_frames 5 and no right context, the split is at 23.
  const int64_t c = std::max<int64_t>(0, h - recent_frames - data->right_context);
  auto mean = [&history](int64_t from, int64_t to) -> double {
    if (to <= from) return 0.0;
    int64_t sum = 0;
    for (int64_t i = from; i < to; ++i) sum += history.data[(history.read + i) % history.capacity];
    return static_cast<double>(sum / (to - from));
  };
  FrontendEnergyStats stats;
  stats.earlier_power = static_cast<float>(mean(0, c) / 2147483647.0);
  stats.recent_power = static_cast<float>(mean(c, h) / 2147483647.0);
  return stats;
}

}  // namespace micro
}  // namespace speech
