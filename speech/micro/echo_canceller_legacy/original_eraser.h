// The hotword cleaner: a small echo eraser that removes from a mixed signal the part
// that is linearly predictable from a reference signal, frame by frame in the
// short-time Fourier domain, and returns cleaned int16 samples for the hotword
// detector. Kind 0 is a per-bin single-coefficient eraser with frequency smoothing;
// kind 1 (the default) a subband eraser with multi-tap Wiener filters per bin, solved
// by a pivoted QR, which also publishes each frame's per-bin cross-spectrum of
// reference and mixed signal for the delay estimate of the multi-channel layer.
//
// EraserConfig is derived once from the options and the sample rate and is read-only
// afterwards; EraserState belongs to one stream and one caller at a time. All memory
// comes from the caller's MemoryArena at creation; processing allocates nothing.
// Options it cannot run give a null config after a line on stderr.
//
// Two builds share this structure, chosen by eraser_data_type: float (0) and 16-bit
// fixed point (1). The 16-bit build runs 16-bit FFTs and keeps its per-bin correlations
// and weights in block floating point (int32 mantissas with an exponent), solving its
// 3-tap systems by Cramer's rule; it uses no floating point while processing.
#ifndef SPEECH_MICRO_ECHO_CANCELLER_LEGACY_ORIGINAL_ERASER_H_
#define SPEECH_MICRO_ECHO_CANCELLER_LEGACY_ORIGINAL_ERASER_H_

#include <complex>
#include <cstdint>

#include "speech/micro/data/memory_arena.h"
#include "speech/micro/math/portable/complex_float.h"
#include "speech/micro/math/real_fft.h"

namespace speech {
namespace micro {

// The ten cleaner options, in the order the multi-channel options carry them.
struct EraserOptions {
  int32_t frame_ms;
  int32_t smoothing_passes;
  int32_t eraser_type;  // 0 per-bin, 1 subband.
  int32_t correlation_order;
  float forgetting_factor;
  int32_t taps;
  int32_t solve_period;
  float power_threshold;
  int32_t weight_delay_ms;
  int32_t eraser_data_type;  // 0 float, 1 int16.
};

// The defaults: 128, 1, 1, 2, 0.99, 3, 4, 0.0, 768, 0.
void EraserOptionsInit(EraserOptions* options);

struct CrossCorrelationData {
  int32_t lags;  // correlation order + 1.
  int32_t eraser_data_type;
  float forgetting_factor;
  float one_minus_forgetting_factor;
  // The 16-bit build's λ and 1 − λ in Q9 (506 and 6 for 0.99).
  int16_t forgetting_factor_q9;
  int16_t one_minus_forgetting_factor_q9;
};

struct SubbandEraserConfig {
  CrossCorrelationData correlation;
  int16_t taps;
  int32_t solve_period;
  int16_t power_threshold;  // trunc(threshold × 32767).
  int16_t weight_sets;
  int32_t eraser_data_type;
};

struct EraserConfig {
  int32_t smoothing_passes;
  int32_t frame_size;
  int16_t* window;  // Q12 analysis window, square-rooted Hann for kind 1.
  int32_t hop;
  FloatRealFftConfig forward_fft;
  FloatRealFftInverseConfig inverse_fft;
  int32_t eraser_type;
  float* synthesis_window;  // Kind 1 only.
  SubbandEraserConfig subband;  // Kind 1 only.
  int32_t eraser_data_type;
  // The 16-bit build's transforms and Q12 synthesis window (kind 1).
  Int16RealFftConfig forward_fft16;
  Int16RealFftInverseConfig inverse_fft16;
  int16_t* synthesis_window16;
};

// A complex value in block floating point: (re + i·im) × 2^exp, the mantissas kept
// within 30 bits.
struct BfpComplex {
  int32_t re;
  int32_t im;
  int8_t exp;
};

struct PerBinEraserState {
  int32_t num_bins;
  int32_t eraser_data_type;
  float* power;
  std::complex<float>* cross;
  float* scratch_power;
  std::complex<float>* scratch_cross;
  // 16-bit build: int32 powers and complex int32 (re, im pairs) cross-spectra.
  int32_t* power16;
  int32_t* cross16;
  int32_t* scratch_power16;
  int32_t* scratch_cross16;
};

struct SubbandEraserState {
  std::complex<float>* r_rr;       // lags values.
  std::complex<float>* r_mr;       // lags values.
  std::complex<float>* conj_ring;  // The last lags conjugated reference values.
  int32_t conj_position;
  int32_t update_count;
  std::complex<float>* reference_ring;  // The last L reference values.
  int32_t reference_position;
  std::complex<float>* weights;  // K sets of L taps.
  int32_t weight_index;
  std::complex<float> cross;  // conj(R) × M of the last frame.
  int32_t eraser_data_type;
};

// One bin of the 16-bit subband eraser: the same rings and counts, in block floating
// point, with one set of taps sharing one exponent, applied from the frame after its
// solve.
struct FixedSubbandEraserState {
  BfpComplex* r_rr;
  BfpComplex* r_mr;
  BfpComplex* conj_ring;
  int32_t conj_position;
  int32_t update_count;
  BfpComplex* reference_ring;
  int32_t reference_position;
  int32_t* weights;  // L taps as (re, im) mantissas.
  int8_t weight_exp;
  BfpComplex cross;  // conj(R) × M of the last frame.
};

struct SubbandState {
  int32_t num_subbands;
  int32_t lags;
  int32_t taps;
  int32_t weight_sets;
  SubbandEraserState* subbands;
  int32_t use_qr_factorization;
  LinearSolverState solver;
  std::complex<float>* toeplitz;  // L × L scratch.
  std::complex<float>* rhs;       // L scratch.
  std::complex<float>* solution;  // L scratch.
  FixedSubbandEraserState* fixed_subbands;  // 16-bit build.
};

struct EraserState {
  int16_t* reference;  // frame_size samples, |filled| of them held.
  int16_t* mixed;
  int32_t filled;
  int16_t* output;  // Overlap-add accumulator, frame_size samples.
  int32_t output_pending;
  FloatRealFftState reference_fft_state;
  FloatRealFftState mixed_fft_state;
  FloatRealFftInverseState clean_ifft_state;
  int32_t num_bins;  // frame_size / 2; the Nyquist bin is never processed.
  int32_t primed;
  int32_t frame_size;
  int16_t* scratch;  // Windowed frame.
  int32_t eraser_type;
  PerBinEraserState* per_bin;  // Kind 0.
  SubbandState* subband;       // Kind 1.
  int32_t eraser_data_type;
  int32_t outputs_ready;
  // 16-bit build: transforms, the auto-scale shifts of both inputs (kind 1), and the
  // clean spectrum (re, im pairs, in plain DFT units) with its shift into the inverse.
  Int16RealFftState reference_fft16;
  Int16RealFftState mixed_fft16;
  Int16RealFftInverseState clean_ifft16;
  int32_t reference_shift;
  int32_t mixed_shift;
  int32_t* clean_spectrum;
  int32_t output_shift;
};

// Null, after a line on stderr, for options it cannot run: a frame below 2 samples or
// not a power of two, an unknown kind or data type, fewer than one tap or lag, a solve
// period below 1, a forgetting factor outside [0, 1]; in the 16-bit build also a
// subband kind with other than 3 taps, or a frame above 16384 samples.
EraserConfig* EraserConfigInit(int32_t sample_rate, const EraserOptions* options,
                               EraserConfig* config, MemoryArena* arena);
EraserState* EraserStateAlloc(const EraserConfig* config, EraserState* state,
                              MemoryArena* arena);
void EraserStateReset(EraserState* state);
// Takes up to |count| samples of each signal (|reference| null: silence) and writes up
// to |requested| cleaned samples to |out|; returns how many were written. While more
// than a hop of output is pending and output is requested, no input is taken.
int32_t EraserProcessSamples(const int16_t* reference, const int16_t* mixed, int32_t count,
                             const EraserConfig* config, EraserState* state, int16_t* out,
                             int32_t requested, int32_t* consumed);
// Copies the last frame's per-bin cross-spectra (two floats each, conj(R) × M of the
// spectra of samples / 32767, in both builds) once per processed frame: 1 when copied, 0 when no new frame was processed. A |capacity| below the bin
// count is a programming error and aborts.
int EraserGetSubbandOutputs(EraserState* state, int32_t capacity, void* out);

}  // namespace micro
}  // namespace speech

#endif  // SPEECH_MICRO_ECHO_CANCELLER_LEGACY_ORIGINAL_ERASER_H_
