/*
 * Runs the cleaner's public interface for both builds and holds the float build's own frame
 * processing. EraserProcessSamples gathers reference and mixed samples until a frame is full;
 * ProcessFrame then runs the integer or float version, keeps half of the input for the next frame
 * and releases one hop of output. The float path transforms both signals, cleans each bin in
 * PerBinFrame or SubbandFrame, and adds the inverse to the output. EraserStateAlloc and the later
 * processing calls need the same configuration, and the state carries buffers, correlations and
 * weights between calls.
 */
#include "speech/micro/echo_canceller_legacy/original_eraser.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "speech/micro/echo_canceller_legacy/portable_fixed/original_eraser.h"
#include "speech/micro/math/check.h"
#include "speech/micro/math/window.h"

namespace speech {
namespace micro {
namespace {

using Complex = std::complex<float>;

constexpr const char kFile[] = "speech/micro/echo_canceller_legacy/portable_float/original_eraser";
constexpr const char kFixedFile[] =
    "speech/micro/echo_canceller_legacy/portable_fixed/original_eraser";

template <typename T>
T* Alloc(MemoryArena* arena, int64_t count) {
  // The byte count is formed in 64 bits and capped at INT32_MAX, so the cast below cannot wrap. A
  // count of zero gives null, just like an oversized one.
  if (count < 1 || count * static_cast<int64_t>(sizeof(T)) > INT32_MAX) return nullptr;
  return static_cast<T*>(
      MemoryArena::Allocate(arena, 16, static_cast<uint32_t>(count * sizeof(T)), 1));
}

int16_t Saturate(int32_t v) {
  return static_cast<int16_t>(std::max(-32768, std::min(32767, v)));
}

bool Refuse(const char* what) {
  fprintf(stderr, "Invalid %s in the cleaner options.\n", what);
  return false;
}

// Frame samples times the Q12 analysis window, as FFT input in [-1, 1].
void PrepareFrame(const int16_t* samples, const EraserConfig* c, int16_t* scratch,
                  FloatRealFftState* fft) {
  memset(fft->input, 0, sizeof(float) * static_cast<size_t>(fft->fft_size));
  for (int32_t i = 0; i < c->frame_size; ++i) {
    // The windowed sample is cut to a whole number before it becomes a float, rounding down as the
    // 16-bit build does: -3 × 2048 >> 12 gives -2, not -1.5.
    scratch[i] = static_cast<int16_t>((static_cast<int32_t>(samples[i]) * c->window[i]) >> 12);
    fft->input[i] = scratch[i] / 32767.0f;
  }
}

Complex Bin(const FloatRealFftState& s, int32_t k) {
  return Complex(s.output[k].real, s.output[k].imag);
}

// Three-point moving average over the bins, read from copies because p and s are overwritten in
// place. End bins count their single neighbour twice: powers 3, 6, 12 become 5, 7, 10. Inner bins
// average only the real part of s, and the end bins keep a third of their imaginary part.
void SmoothOnce(int32_t n, float* p, Complex* s, float* old_p, Complex* old_s) {
  memcpy(old_p, p, sizeof(float) * static_cast<size_t>(n));
  memcpy(static_cast<void*>(old_s), s, sizeof(Complex) * static_cast<size_t>(n));
  if (n == 1) return;
  if (n == 2) {
    // Both bins come from the old first value.
    p[0] = (old_p[0] + 2 * old_p[1]) / 3;
    p[1] = (2 * old_p[0] + old_p[1]) / 3;
    s[0] = Complex((old_s[0].real() + 2 * old_s[1].real()) / 3, old_s[0].imag() / 3);
    s[1] = Complex((2 * old_s[0].real() + old_s[1].real()) / 3, old_s[1].imag() / 3);
    return;
  }
  p[0] = (old_p[0] + 2 * old_p[1]) / 3;
  s[0] = Complex((old_s[0].real() + 2 * old_s[1].real()) / 3, old_s[0].imag() / 3);
  for (int32_t k = 1; k + 1 < n; ++k) {
    p[k] = (old_p[k - 1] + old_p[k] + old_p[k + 1]) / 3;
    s[k] = Complex((old_s[k - 1].real() + old_s[k].real() + old_s[k + 1].real()) / 3,
                   old_s[k].imag());
  }
  p[n - 1] = (2 * old_p[n - 2] + old_p[n - 1]) / 3;
  s[n - 1] = Complex((2 * old_s[n - 2].real() + old_s[n - 1].real()) / 3, old_s[n - 1].imag() / 3);
}

// Subtracts from each mixed bin the share explained by the reference, R × S / P. Without a
// smoothing pass S / P is simply M / R and the bin cancels completely: R = 2, M = 3 gives P = 4, S
// = 6 and 3 - 2 × 6 / 4 = 0. Averaging over neighbours is what leaves a remainder.
void PerBinFrame(const EraserConfig* c, EraserState* st) {
  PerBinEraserState* e = st->per_bin;
  const int32_t n = e->num_bins;
  for (int32_t k = 0; k < n; ++k) {
    const Complex r = Bin(st->reference_fft_state, k);
    const Complex m = Bin(st->mixed_fft_state, k);
    e->power[k] = std::norm(r);
    e->cross[k] = std::conj(r) * m;
  }
  for (int32_t pass = 0; pass < c->smoothing_passes; ++pass) {
    SmoothOnce(n, e->power, e->cross, e->scratch_power, e->scratch_cross);
  }
  const float scale = 1.0f / static_cast<float>(c->frame_size);
  for (int32_t k = 0; k < n; ++k) {
    const Complex r = Bin(st->reference_fft_state, k);
    const Complex m = Bin(st->mixed_fft_state, k);
    // A bin with zero power has nothing to subtract and passes the mixed value on; dividing there
    // would produce NaN.
    Complex clean = e->power[k] != 0.0f ? m - r * e->cross[k] / e->power[k] : m;
    clean *= scale;
    st->clean_ifft_state.input[k] = FloatComplex{clean.real(), clean.imag()};
  }
}

// Builds and solves one bin's normal equations. The matrix, right-hand side, solver and solution
// live in SubbandState and are shared by the bins, so they hold one bin's data at a time.
void Solve(const SubbandEraserConfig& sc, SubbandState* ss, SubbandEraserState* b) {
  const int32_t n = sc.taps;
  const int32_t lags = sc.correlation.lags;
  // Lags that are not tracked count as zero, so there may be more taps than correlation lags.
  auto r = [&](int32_t j) { return j < lags ? b->r_rr[j] : Complex(0.0f); };
  for (int32_t j = 0; j < n; ++j) {
    for (int32_t i = 0; i < n; ++i) {
      ss->toeplitz[j * n + i] = j >= i ? r(j - i) : std::conj(r(i - j));
    }
    // Conjugated because SubbandFrame applies the weights as conj(w) × R, while r_mr accumulates M
    // × conj(R).
    ss->rhs[j] = std::conj(j < lags ? b->r_mr[j] : Complex(0.0f));
  }
  // A solve that meets a zero diagonal keeps this set's previous weights.
  if (ComplexQrSolve(ss->toeplitz, ss->rhs, n, &ss->solver, ss->solution)) {
    memcpy(static_cast<void*>(b->weights + static_cast<int64_t>(b->weight_index) * n),
           ss->solution, sizeof(Complex) * static_cast<size_t>(n));
  }
}

void SubbandFrame(const EraserConfig* c, EraserState* st) {
  const SubbandEraserConfig& sc = c->subband;
  SubbandState* ss = st->subband;
  const int32_t lags = sc.correlation.lags;
  const int32_t taps = sc.taps;
  const float lambda = sc.correlation.forgetting_factor;
  const float one_minus = sc.correlation.one_minus_forgetting_factor;
  const float threshold = sc.power_threshold / 32767.0f;
  const float scale = 1.0f / static_cast<float>(c->frame_size);
  for (int32_t k = 0; k < ss->num_subbands; ++k) {
    SubbandEraserState* b = &ss->subbands[k];
    const Complex r = Bin(st->reference_fft_state, k);
    const Complex m = Bin(st->mixed_fft_state, k);
    b->cross = std::conj(r) * m;
    // The squared magnitude is what must exceed the threshold. Quiet frames leave the correlations
    // and conj_ring as they are, but still enter reference_ring below, which the filter reads.
    if (std::norm(r) > threshold) {
      b->conj_position = (b->conj_position + 1) % lags;
      b->conj_ring[b->conj_position] = std::conj(r);
      for (int32_t j = 0; j < lags; ++j) {
        const Complex past = b->conj_ring[(b->conj_position - j + lags) % lags];
        b->r_rr[j] = lambda * b->r_rr[j] + one_minus * r * past;
        b->r_mr[j] = lambda * b->r_mr[j] + one_minus * m * past;
      }
      b->update_count += 1;
    }
    b->reference_position = (b->reference_position + 1) % taps;
    b->reference_ring[b->reference_position] = r;
    const Complex* w = b->weights + static_cast<int64_t>(b->weight_index) * taps;
    Complex y(0.0f);
    for (int32_t j = 0; j < taps; ++j) {
      y += std::conj(w[j]) * b->reference_ring[(b->reference_position - j + taps) % taps];
    }
    const Complex e = m - y;
    // The solution goes into the set this frame has just used, then the index moves on, so it
    // comes back into use after weight_sets - 1 further solves. With three sets, the first solve
    // writes set 0, frames then run on sets 1 and 2, and set 0 returns after the third solve. With
    // one set it acts from the next frame.
    if (b->update_count == sc.solve_period || sc.solve_period == 1) {
      Solve(sc, ss, b);
      b->update_count = 0;
      b->weight_index = (b->weight_index + 1) % sc.weight_sets;
    }
    st->clean_ifft_state.input[k] =
        FloatComplex{e.real() * scale, k == 0 ? 0.0f : e.imag() * scale};
  }
}

void FloatFrame(const EraserConfig* c, EraserState* st) {
  PrepareFrame(st->reference, c, st->scratch, &st->reference_fft_state);
  PrepareFrame(st->mixed, c, st->scratch, &st->mixed_fft_state);
  FloatRealFftForward(&c->forward_fft, &st->reference_fft_state);
  FloatRealFftForward(&c->forward_fft, &st->mixed_fft_state);
  FloatRealFftInverseStateReset(&st->clean_ifft_state);
  if (c->eraser_type == 0) {
    PerBinFrame(c, st);
  } else {
    SubbandFrame(c, st);
  }
  FloatRealFftInverse(&c->inverse_fft, &st->clean_ifft_state);
  const float* time = st->clean_ifft_state.output;
  for (int32_t i = 0; i < c->frame_size; ++i) {
    // Clamping before the conversion bounds the sample to ±32767, so the sum with the 16-bit
    // accumulator cannot overflow int32 before Saturate.
    float v = std::max(-1.0f, std::min(1.0f, time[i])) * 32767.0f;
    // Only the subband kind has a synthesis window; the pointer is null for the per-bin kind.
    if (c->eraser_type == 1) v *= c->synthesis_window[i];
    st->output[i] = Saturate(st->output[i] + static_cast<int32_t>(v));
  }
}

void ProcessFrame(const EraserConfig* c, EraserState* st) {
  st->outputs_ready = 1;
  if (c->eraser_data_type == 1) {
    fixed_eraser::ProcessFrame(c, st);
  } else {
    FloatFrame(c, st);
  }
  // The input buffers are full here, so keep equals one hop: the second half of this frame becomes
  // the first half of the next.
  const int32_t keep = st->filled - c->hop;
  memmove(st->reference, st->reference + c->hop, sizeof(int16_t) * static_cast<size_t>(keep));
  memmove(st->mixed, st->mixed + c->hop, sizeof(int16_t) * static_cast<size_t>(keep));
  st->filled = keep;
  // Of these samples only the first hop is finished; the second still waits for the next frame to
  // be added to it.
  st->output_pending = c->frame_size;
}

}  // namespace

void EraserOptionsInit(EraserOptions* o) {
  *o = EraserOptions{128, 1, 1, 2, 0.99f, 3, 4, 0.0f, 768, 0};
}

EraserConfig* EraserConfigInit(int32_t sample_rate, const EraserOptions* o, EraserConfig* config,
                               MemoryArena* arena) {
  // Half the frame length in samples, rounded: 32 ms at 16000 per second gives 256 and a frame of
  // 512. Negative or huge results are refused below, before the cast to int32.
  const double hop_exact =
      std::round(static_cast<double>(static_cast<float>(static_cast<int64_t>(o->frame_ms) *
                                                        sample_rate)) *
                 0.5 / 1000.0);
  if (!(hop_exact >= 0.0 && hop_exact < (1 << 24))) {
    Refuse("frame length");
    return nullptr;
  }
  const int32_t hop = static_cast<int32_t>(hop_exact);
  const int32_t frame_size = 2 * hop;
  const bool fixed = o->eraser_data_type == 1;
  if (!CHECK_INT_GE(fixed ? kFixedFile : kFile, fixed ? 11 : 18, frame_size, 2)) return nullptr;
  // A power of two shares no bits with its predecessor. 25 ms at 16000 per second gives 400, and
  // 400 & 399 is 384, so it is refused.
  if ((frame_size & (frame_size - 1)) != 0) {
    fprintf(stderr, "Invalid frame size %d in the cleaner: not a power of two\n", frame_size);
    return nullptr;
  }
  if (o->eraser_data_type != 0 && !fixed) return Refuse("eraser_data_type"), nullptr;
  if (fixed && !fixed_eraser::CheckOptions(o, frame_size)) return nullptr;
  if (o->eraser_type != 0 && o->eraser_type != 1) return Refuse("eraser_type"), nullptr;
  if (o->smoothing_passes < 0 || o->smoothing_passes > 1000) {
    return Refuse("smoothing passes"), nullptr;
  }
  int64_t sets = 1;
  if (o->eraser_type == 1) {
    if (o->taps < 1 || o->taps > 64) return Refuse("taps"), nullptr;
    if (o->correlation_order < 0 || o->correlation_order > 64) {
      return Refuse("correlation order"), nullptr;
    }
    if (o->solve_period < 1) return Refuse("solve period"), nullptr;
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(o->forgetting_factor >= 0.0f && o->forgetting_factor <= 1.0f)) {
      return Refuse("forgetting factor"), nullptr;
    }
    if (!(o->power_threshold >= 0.0f && o->power_threshold <= 1.0f)) {
      return Refuse("power threshold"), nullptr;
    }
    if (o->weight_delay_ms < 0) return Refuse("weight delay"), nullptr;
    if (o->weight_delay_ms > 0) {
      const int64_t delay = static_cast<int64_t>(sample_rate) * o->weight_delay_ms / 1000;
      const int64_t per_solve = static_cast<int64_t>(hop) * o->solve_period;
      // Solves needed to cover the delay, rounded up, plus one set. For 100 ms at 16000 per second
      // the delay is 1600 samples; with a hop of 256 and a period of 4 a solve comes every 1024 at
      // most this often, so sets is 2 + 1 = 3.
      sets = (delay + per_solve - 1) / per_solve + 1;
      if (sets > 64) return Refuse("weight delay"), nullptr;
    }
  }
  // The option checks all come before this first allocation, so refused options take nothing from
  // the arena. A caller may pass its own config, which is cleared and refilled.
  if (!config) config = Alloc<EraserConfig>(arena, 1);
  if (!config) return nullptr;
  memset(config, 0, sizeof(*config));
  config->smoothing_passes = o->smoothing_passes;
  config->hop = hop;
  config->frame_size = frame_size;
  config->eraser_type = o->eraser_type;
  config->eraser_data_type = o->eraser_data_type;
  config->window = Alloc<int16_t>(arena, frame_size);
  if (!config->window) return nullptr;
  ComputeHannWindow(frame_size, kHannWindowInt16, config->window, o->eraser_type == 1);
  if (o->eraser_type == 1) {
    config->synthesis_window = Alloc<float>(arena, frame_size);
    if (!config->synthesis_window) return nullptr;
    ComputeHannWindow(frame_size, kHannWindowFloat, config->synthesis_window, 1);
    SubbandEraserConfig& s = config->subband;
    s.correlation.lags = o->correlation_order + 1;
    s.correlation.eraser_data_type = o->eraser_data_type;
    s.correlation.forgetting_factor = o->forgetting_factor;
    s.correlation.one_minus_forgetting_factor = 1.0f - o->forgetting_factor;
    s.taps = static_cast<int16_t>(o->taps);
    s.solve_period = o->solve_period;
    // Stored as a truncated 16-bit level, so 0.001 becomes 32. The float SubbandFrame divides it
    // by 32767 again, while the 16-bit one compares it with transform values.
    s.power_threshold = static_cast<int16_t>(o->power_threshold * 32767.0f);
    s.weight_sets = static_cast<int16_t>(sets);
    s.eraser_data_type = o->eraser_data_type;
  }
  // Must follow the assignments above, since the 16-bit setup reads the frame size, kind and
  // subband record from config.
  if (fixed) return fixed_eraser::ConfigInit(o, config, arena) ? config : nullptr;
  if (!FloatRealFftConfigInit(frame_size, &config->forward_fft, arena) ||
      !FloatRealFftInverseConfigInit(frame_size, &config->inverse_fft, arena)) {
    return nullptr;
  }
  return config;
}

EraserState* EraserStateAlloc(const EraserConfig* c, EraserState* st, MemoryArena* arena) {
  if (!st) st = Alloc<EraserState>(arena, 1);
  if (!st) return nullptr;
  // Leaves per_bin and subband null until one is attached, and later code picks the kind by
  // testing these pointers.
  memset(st, 0, sizeof(*st));
  const int32_t n = c->frame_size;
  st->frame_size = n;
  st->num_bins = n / 2;
  st->eraser_type = c->eraser_type;
  st->eraser_data_type = c->eraser_data_type;
  st->reference = Alloc<int16_t>(arena, n);
  st->mixed = Alloc<int16_t>(arena, n);
  st->output = Alloc<int16_t>(arena, n);
  st->scratch = Alloc<int16_t>(arena, n);
  if (!st->reference || !st->mixed || !st->output || !st->scratch) return nullptr;
  if (c->eraser_data_type == 1) {
    if (!fixed_eraser::StateAlloc(c, st, arena)) return nullptr;
    EraserStateReset(st);
    return st;
  }
  if (!FloatRealFftStateAlloc(&c->forward_fft, &st->reference_fft_state, arena) ||
      !FloatRealFftStateAlloc(&c->forward_fft, &st->mixed_fft_state, arena) ||
      !FloatRealFftInverseStateAlloc(&c->inverse_fft, &st->clean_ifft_state, arena)) {
    return nullptr;
  }
  if (c->eraser_type == 0) {
    PerBinEraserState* e = Alloc<PerBinEraserState>(arena, 1);
    if (!e) return nullptr;
    e->num_bins = st->num_bins;
    e->power = Alloc<float>(arena, e->num_bins);
    e->scratch_power = Alloc<float>(arena, e->num_bins);
    e->cross = Alloc<Complex>(arena, e->num_bins);
    e->scratch_cross = Alloc<Complex>(arena, e->num_bins);
    if (!e->power || !e->scratch_power || !e->cross || !e->scratch_cross) return nullptr;
    st->per_bin = e;
  } else {
    const SubbandEraserConfig& sc = c->subband;
    SubbandState* ss = Alloc<SubbandState>(arena, 1);
    if (!ss) return nullptr;
    ss->num_subbands = st->num_bins;
    ss->lags = sc.correlation.lags;
    ss->taps = sc.taps;
    ss->weight_sets = sc.weight_sets;
    ss->use_qr_factorization = 1;
    ss->subbands = Alloc<SubbandEraserState>(arena, ss->num_subbands);
    ss->toeplitz = Alloc<Complex>(arena, int64_t{sc.taps} * sc.taps);
    ss->rhs = Alloc<Complex>(arena, sc.taps);
    ss->solution = Alloc<Complex>(arena, sc.taps);
    if (!ss->subbands || !ss->toeplitz || !ss->rhs || !ss->solution ||
        !LinearSolverStateAlloc(sc.taps, &ss->solver, arena)) {
      return nullptr;
    }
    for (int32_t k = 0; k < ss->num_subbands; ++k) {
      SubbandEraserState& b = ss->subbands[k];
      b.r_rr = Alloc<Complex>(arena, sc.correlation.lags);
      b.r_mr = Alloc<Complex>(arena, sc.correlation.lags);
      b.conj_ring = Alloc<Complex>(arena, sc.correlation.lags);
      b.reference_ring = Alloc<Complex>(arena, sc.taps);
      b.weights = Alloc<Complex>(arena, int64_t{sc.weight_sets} * sc.taps);
      if (!b.r_rr || !b.r_mr || !b.conj_ring || !b.reference_ring || !b.weights) return nullptr;
    }
    st->subband = ss;
  }
  // Sets the buffers, positions and counters to their starting values; the state must not be used
  // before this.
  EraserStateReset(st);
  return st;
}

void EraserStateReset(EraserState* st) {
  const size_t n = static_cast<size_t>(st->frame_size);
  memset(st->reference, 0, n * 2);
  memset(st->mixed, 0, n * 2);
  memset(st->output, 0, n * 2);
  memset(st->scratch, 0, n * 2);
  st->filled = 0;
  st->output_pending = 0;
  // Priming starts over, so the next first hop of output again comes from the windowed mixed
  // input.
  st->primed = 0;
  st->outputs_ready = 0;
  if (st->eraser_data_type == 1) {
    fixed_eraser::StateReset(st);
    return;
  }
  FloatRealFftStateReset(&st->reference_fft_state);
  FloatRealFftStateReset(&st->mixed_fft_state);
  FloatRealFftInverseStateReset(&st->clean_ifft_state);
  if (st->per_bin) {
    PerBinEraserState* e = st->per_bin;
    memset(e->power, 0, sizeof(float) * static_cast<size_t>(e->num_bins));
    memset(static_cast<void*>(e->cross), 0, sizeof(Complex) * static_cast<size_t>(e->num_bins));
  }
  if (st->subband) {
    SubbandState* ss = st->subband;
    const size_t lags = sizeof(Complex) * static_cast<size_t>(ss->lags);
    const size_t taps = sizeof(Complex) * static_cast<size_t>(ss->taps);
    for (int32_t k = 0; k < ss->num_subbands; ++k) {
      SubbandEraserState& b = ss->subbands[k];
      memset(static_cast<void*>(b.r_rr), 0, lags);
      memset(static_cast<void*>(b.r_mr), 0, lags);
      memset(static_cast<void*>(b.conj_ring), 0, lags);
      memset(static_cast<void*>(b.reference_ring), 0, taps);
      // Every weight set is cleared, not just the current one, or old weights would return as the
      // index moves round.
      memset(static_cast<void*>(b.weights), 0, taps * static_cast<size_t>(ss->weight_sets));
      b.conj_position = 0;
      b.reference_position = 0;
      b.update_count = 0;
      b.weight_index = 0;
      b.cross = 0.0f;
    }
    LinearSolverStateReset(&ss->solver);
  }
}

// Takes up to one frame of input and returns the number of samples written to out. It runs at most
// one frame per call, so the caller repeats it, moving its input on by *consumed, which may be
// less than count.
int32_t EraserProcessSamples(const int16_t* reference, const int16_t* mixed, int32_t count,
                             const EraserConfig* c, EraserState* st, int16_t* out,
                             int32_t requested, int32_t* consumed) {
  *consumed = 0;
  const int32_t hop = c->hop;
  // While finished output is waiting and some is requested, no input is taken: *consumed stays 0
  // and the same samples must be offered again.
  if (!(requested > 0 && st->output_pending > hop)) {
    const int32_t n = std::max(0, std::min(count, c->frame_size - st->filled));
    for (int32_t i = 0; i < n; ++i) {
      st->reference[st->filled + i] = reference ? reference[i] : 0;
      st->mixed[st->filled + i] = mixed ? mixed[i] : 0;
    }
    st->filled += n;
    *consumed = n;
    if (!st->primed) {
      // Until the first frame, the mixed input itself fills the first hop of output.
      const int32_t take = std::min(n, hop - st->output_pending);
      for (int32_t i = 0; i < take; ++i) {
        const int32_t at = st->output_pending + i;
        const int32_t x = mixed ? mixed[i] : 0;
        // Walks the second half of the window: for a frame of 512, output 0 uses window[255] and
        // output 255 uses window[510]. The first processed frame is then added on top, as later
        // frames are added to their predecessor's tail.
        const int32_t w = std::max(0, c->frame_size / 2 + at - 1);
        st->output[at] = static_cast<int16_t>((x * c->window[w]) >> 12);
      }
      st->output_pending += take;
      if (st->output_pending >= hop) st->primed = 1;
    }
    // A full frame must also wait while finished output is still held, as happens when input
    // arrives with requested at 0; processing then would add the new frame in the wrong place.
    if (st->filled < c->frame_size || st->output_pending > hop) return 0;
    ProcessFrame(c, st);
  }
  // The last hop stays back because it still lacks the next frame's share. For a frame of 512, a
  // request for 100 leaves 412 pending, and the next call can return at most 156.
  const int32_t a = std::max(0, std::min(requested, st->output_pending - hop));
  if (a > 0) {
    memcpy(out, st->output, sizeof(int16_t) * static_cast<size_t>(a));
    // Moves the unfinished tail toward the front and zeroes the space behind it. Once a whole hop
    // has been read, the tail starts at index 0, where the next frame's first half is added.
    memmove(st->output, st->output + a, sizeof(int16_t) * static_cast<size_t>(c->frame_size - a));
    memset(st->output + c->frame_size - a, 0, sizeof(int16_t) * static_cast<size_t>(a));
    st->output_pending -= a;
  }
  return a;
}

int EraserGetSubbandOutputs(EraserState* st, int32_t capacity, void* out) {
  // Each processed frame's spectra can be fetched once; until another frame has run, further calls
  // return 0 and leave out untouched.
  if (!st->outputs_ready) return 0;
  // Capacity counts bins, and each bin takes two floats, so out needs room for 2 × num_bins
  // values. Too small a capacity ends the process.
  if (capacity < st->num_bins) {
    fprintf(stderr, "No sufficient space output_capacity=%d, num_subbands=%d\n", capacity,
            st->num_bins);
    abort();
  }
  float* values = static_cast<float*>(out);
  st->outputs_ready = 0;
  if (st->eraser_data_type == 1) {
    fixed_eraser::CopyCrossSpectra(st, values);
    return 1;
  }
  // For the per-bin kind these are the cross spectra after smoothing, for the subband kind the
  // plain conj(R) × M of the latest frame.
  for (int32_t k = 0; k < st->num_bins; ++k) {
    const Complex c = st->subband ? st->subband->subbands[k].cross : st->per_bin->cross[k];
    values[2 * k] = c.real();
    values[2 * k + 1] = c.imag();
  }
  st->outputs_ready = 0;
  return 1;
}

}  // namespace micro
}  // namespace speech
