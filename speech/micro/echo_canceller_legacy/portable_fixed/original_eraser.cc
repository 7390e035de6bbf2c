/*
 * Removes a reference signal from a mixed one, frame by frame, in integer arithmetic. ProcessFrame
 * windows and scales both signals, transforms them, passes the spectra to PerBinFrame (a smoothed
 * ratio) or SubbandFrame (an adaptive filter per bin), then inverts the clean spectrum and adds it
 * to the output accumulator. Shifts stored in EraserState by each frame tell later steps, and
 * CopyCrossSpectra, how the spectra are scaled. Subband values travel as two mantissas with one
 * exponent, which BfpFromWide renormalises after products and sums. ConfigInit comes first, then
 * StateAlloc, then StateReset.
 */
#include "speech/micro/echo_canceller_legacy/portable_fixed/original_eraser.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "speech/micro/math/window.h"

namespace speech {
namespace micro {
namespace fixed_eraser {
namespace {

// Normalised mantissas have exactly this many magnitude bits.
constexpr int kMantissaBits = 30;
// Values below 2^-100 (far under the transforms' resolution) are flushed to zero, so
// that decaying correlations never leave the exponent's range.
constexpr int kMinExp = -100;
constexpr int kMaxExp = 100;
// Magnitude bits (plus a sign) of the solver's entries: triple products of complex
// entries stay far inside int64.
constexpr int kSolverBits = 18;
// A system whose determinant is below 2^-17 (about 1e-5) of r0^n counts as singular.
constexpr int kSingularShift = 17;
// Equal to 2^14, the largest multiplier MulDiv takes. PerBinFrame passes the frame size as that
// multiplier, so a higher limit would break the overflow bound.
constexpr int32_t kMaxFrameSize = 16384;

template <typename T>
T* Alloc(MemoryArena* arena, int64_t count) {
  if (count < 1 || count * static_cast<int64_t>(sizeof(T)) > INT32_MAX) return nullptr;
  return static_cast<T*>(
      MemoryArena::Allocate(arena, 16, static_cast<uint32_t>(count * sizeof(T)), 1));
}

uint64_t Magnitude(int64_t v) {
  return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

int BitLength(uint64_t v) { return v == 0 ? 0 : 64 - __builtin_clzll(v); }

int32_t ClampInt32(int64_t v) {
  return static_cast<int32_t>(std::max<int64_t>(-INT32_MAX, std::min<int64_t>(INT32_MAX, v)));
}

int16_t Saturate16(int64_t v) {
  return static_cast<int16_t>(std::max<int64_t>(-32768, std::min<int64_t>(32767, v)));
}

// v × 2^shift for a shift of either sign; right shifts round toward minus infinity.
int64_t Shift(int64_t v, int shift) {
  if (shift >= 0) return v * (int64_t{1} << shift);
  // Shifting by 64 or more is undefined, so large counts directly give what the sign would leave,
  // 0 or -1. Shorter shifts floor: -3 shifted by -1 gives -2.
  return shift <= -63 ? (v < 0 ? -1 : 0) : v >> -shift;
}

bool IsZero(const BfpComplex& v) { return v.re == 0 && v.im == 0; }

BfpComplex Conj(BfpComplex v) { return BfpComplex{v.re, -v.im, v.exp}; }

BfpComplex Negate(BfpComplex v) { return BfpComplex{-v.re, -v.im, v.exp}; }

BfpComplex ConjMultiply(BfpComplex a, BfpComplex b) {
  return BfpFromWide(int64_t{a.re} * b.re + int64_t{a.im} * b.im,
                     int64_t{a.re} * b.im - int64_t{a.im} * b.re, a.exp + b.exp);
}

// v × q / 512 for a Q9 factor q.
BfpComplex ScaleQ9(BfpComplex v, int16_t q) {
  return BfpFromWide(int64_t{v.re} * q, int64_t{v.im} * q, v.exp - 9);
}

// The value as an int32 in plain DFT units (exponent 0), saturated.
int32_t ToInt32(int32_t mantissa, int32_t exp) {
  if (exp > 32) return mantissa == 0 ? 0 : (mantissa > 0 ? INT32_MAX : -INT32_MAX);
  return ClampInt32(Shift(mantissa, exp));
}

struct Wide {
  int64_t re;
  int64_t im;
};

Wide Mul(Wide a, Wide b) { return Wide{a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
Wide Sub(Wide a, Wide b) { return Wide{a.re - b.re, a.im - b.im}; }
Wide Add(Wide a, Wide b) { return Wide{a.re + b.re, a.im + b.im}; }

// Brings |n| values to one exponent with at most kSolverBits − 1 magnitude bits in the
// largest; false when all are zero.
bool ToCommonExponent(const BfpComplex* v, int n, Wide* out, int32_t* exp) {
  // Position of the highest bit over all values. Zeros are skipped, since their exponent of 0
  // would outrank small values with negative exponents. For a 30-bit mantissa with exponent 5, top
  // is 35, *exp becomes 18 and the shift of 5 - 18 = -13 leaves 17 bits.
  int top = INT32_MIN;
  for (int i = 0; i < n; ++i) {
    if (IsZero(v[i])) continue;
    const uint64_t m = std::max(Magnitude(v[i].re), Magnitude(v[i].im));
    top = std::max(top, BitLength(m) + v[i].exp);
  }
  if (top == INT32_MIN) return false;
  *exp = top - (kSolverBits - 1);
  for (int i = 0; i < n; ++i) {
    const int shift = v[i].exp - *exp;
    out[i] = IsZero(v[i]) ? Wide{0, 0} : Wide{Shift(v[i].re, shift), Shift(v[i].im, shift)};
  }
  return true;
}

// Cofactor expansion along the first row, using only the upper left n × n part. With 17-bit
// entries a complex triple product stays below 2^53, so the six of them sum to less than 2^56.
Wide Det(const Wide m[3][3], int n) {
  if (n == 1) return m[0][0];
  if (n == 2) return Sub(Mul(m[0][0], m[1][1]), Mul(m[0][1], m[1][0]));
  const Wide a = Mul(m[0][0], Sub(Mul(m[1][1], m[2][2]), Mul(m[1][2], m[2][1])));
  const Wide b = Mul(m[0][1], Sub(Mul(m[1][0], m[2][2]), Mul(m[1][2], m[2][0])));
  const Wide c = Mul(m[0][2], Sub(Mul(m[1][0], m[2][1]), Mul(m[1][1], m[2][0])));
  return Add(Sub(a, b), c);
}

// Solves the leading n × n Hermitian Toeplitz system by Cramer's rule into |bin|'s
// weights; false when it is singular.
bool Cramer(const Wide* r, const Wide* b, int32_t exp_a, int32_t exp_b, int n, int taps,
            FixedSubbandEraserState* bin) {
  Wide a[3][3];
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) a[i][j] = j >= i ? r[j - i] : Wide{r[i - j].re, -r[i - j].im};
  }
  // The determinant of a Hermitian matrix is real. That needs a real r[0], which Solve ensures by
  // clearing its imaginary part.
  const int64_t d = Det(a, n).re;
  int64_t r0_power = r[0].re;
  for (int i = 1; i < n; ++i) r0_power *= r[0].re;
  // Comparing with r0^n makes the test independent of scale. For n = 2 and r0 = 100000, r0^2 is
  // 10^10 and d must exceed 76293. For n = 1 the shifted term is 0, so a positive r0 is enough.
  if (d <= 0 || d <= (r0_power >> kSingularShift)) return false;
  Wide numerators[3];
  uint64_t largest = 0;
  for (int i = 0; i < n; ++i) {
    Wide m[3][3];
    for (int row = 0; row < n; ++row) {
      for (int col = 0; col < n; ++col) m[row][col] = col == i ? b[row] : a[row][col];
    }
    numerators[i] = Det(m, n);
    largest = std::max({largest, Magnitude(numerators[i].re), Magnitude(numerators[i].im)});
  }
  // The quotients as wide as int64 allows, then to 30-bit mantissas with one exponent.
  const int up = std::max(0, 62 - BitLength(largest));
  int64_t q[6] = {0, 0, 0, 0, 0, 0};
  uint64_t q_largest = 0;
  for (int i = 0; i < n; ++i) {
    q[2 * i] = Shift(numerators[i].re, up) / d;
    q[2 * i + 1] = Shift(numerators[i].im, up) / d;
    q_largest = std::max({q_largest, Magnitude(q[2 * i]), Magnitude(q[2 * i + 1])});
  }
  int down = std::max(0, BitLength(q_largest) - kMantissaBits);
  // A numerator holds n - 1 matrix factors and one right-hand factor, the determinant n matrix
  // factors, so the quotient has exponent exp_b - exp_a for any n. Scaling the numerators up
  // lowers it by up, trimming the quotients raises it by down.
  int32_t exp = exp_b - exp_a - up + down;
  // Nothing in bin has been written yet, so Solve can go on to the next smaller system.
  if (exp > 127) return false;
  if (exp < -128) {
    down += -128 - exp;
    exp = -128;
  }
  // Taps beyond the solved size are cleared; otherwise a reduced solve would leave older weights
  // standing under the new exponent.
  for (int i = 0; i < 2 * taps; ++i) {
    bin->weights[i] = i < 2 * n ? static_cast<int32_t>(Shift(q[i], -down)) : 0;
  }
  bin->weight_exp = static_cast<int8_t>(exp);
  return true;
}

void Solve(const SubbandEraserConfig& sc, FixedSubbandEraserState* bin) {
  const int taps = sc.taps;
  const int lags = sc.correlation.lags;
  BfpComplex r[3] = {}, b[3] = {};
  for (int j = 0; j < taps && j < lags; ++j) {
    r[j] = bin->r_rr[j];
    // The filter applies conjugated weights, y = Σ conj(w[j]) × R[t - j], so the least-squares
    // right-hand side is conj(M) × R, the conjugate of the stored M × conj(R).
    b[j] = Conj(bin->r_mr[j]);
  }
  r[0].im = 0;  // r_RR[0] is a power: real.
  Wide rw[3], bw[3];
  int32_t exp_a = 0, exp_b = 0;
  if (!ToCommonExponent(r, taps, rw, &exp_a) || !ToCommonExponent(b, taps, bw, &exp_b)) {
    memset(bin->weights, 0, sizeof(int32_t) * 2 * static_cast<size_t>(taps));
    bin->weight_exp = 0;
    return;
  }
  // Full rank first, then the leading systems, as the float build's pivoted solve does.
  for (int n = taps; n >= 1; --n) {
    // For a fully predictable reference, say r0 = r1 = r2 = 100, the determinant is 0 for n = 3
    // and n = 2, and only n = 1 succeeds, with w0 = b0 / 100. If that fails too, the weights are
    // cleared below.
    if (Cramer(rw, bw, exp_a, exp_b, n, taps, bin)) return;
  }
  memset(bin->weights, 0, sizeof(int32_t) * 2 * static_cast<size_t>(taps));
  bin->weight_exp = 0;
}

// The windowed frame as the transform's input, scaled up so that its largest sample
// uses the int16 range; returns that shift. Both kinds scale: without it a quiet frame
// keeps only a few bits through the transform's per-stage rounding (a 3000-amplitude
// noise came back with errors of 480).
int32_t PrepareFrame(const int16_t* samples, const EraserConfig* c, Int16RealFftState* fft) {
  Int16RealFftStateReset(fft);
  int32_t largest = 0;
  for (int32_t i = 0; i < c->frame_size; ++i) {
    const int32_t x = (static_cast<int32_t>(samples[i]) * c->window[i]) >> 12;
    fft->input[i] = static_cast<int16_t>(x);
    largest = std::max(largest, std::abs(x));
  }
  const int zeros = largest == 0 ? 32 : __builtin_clz(static_cast<uint32_t>(largest));
  // __builtin_clz is undefined for 0, so silence is handled apart; its samples are 0 under any
  // shift. Otherwise the peak is moved up to 15 bits: 3000 has 12 bits, zeros is 20, the shift is
  // 3 and the peak becomes 24000.
  const int32_t shift = largest == 0 ? 15 : (zeros >= 18 ? zeros - 17 : 0);
  for (int32_t i = 0; i < c->frame_size; ++i) {
    fft->input[i] = static_cast<int16_t>(fft->input[i] * (1 << shift));
  }
  return shift;
}

// One pass of a three-point moving average over the bins. The old values are copied out first
// because each new bin needs its left neighbour as it was before being overwritten. Powers 3, 6,
// 9, 12 become 5, 6, 9, 10.
void SmoothOnce(int32_t n, int32_t* p, int32_t* s, int32_t* old_p, int32_t* old_s) {
  memcpy(old_p, p, sizeof(int32_t) * static_cast<size_t>(n));
  memcpy(old_s, s, sizeof(int32_t) * 2 * static_cast<size_t>(n));
  if (n == 1) return;
  auto avg = [](int64_t a, int64_t b, int64_t c) { return ClampInt32((a + b + c) / 3); };
  if (n == 2) {
    p[0] = avg(old_p[0], old_p[1], old_p[1]);
    p[1] = avg(old_p[0], old_p[0], old_p[1]);
    s[0] = avg(old_s[0], old_s[2], old_s[2]);
    s[1] = old_s[1] / 3;
    s[2] = avg(old_s[0], old_s[0], old_s[2]);
    s[3] = old_s[3] / 3;
    return;
  }
  // The end bins count their only neighbour twice, as if the spectrum were mirrored there. A
  // mirrored neighbour is a complex conjugate, so the two imaginary parts cancel and a third of
  // the bin's own remains. Inner bins keep their imaginary part unsmoothed.
  p[0] = avg(old_p[0], old_p[1], old_p[1]);
  s[0] = avg(old_s[0], old_s[2], old_s[2]);
  s[1] = old_s[1] / 3;
  for (int32_t k = 1; k + 1 < n; ++k) {
    p[k] = avg(old_p[k - 1], old_p[k], old_p[k + 1]);
    s[2 * k] = avg(old_s[2 * k - 2], old_s[2 * k], old_s[2 * k + 2]);
  }
  p[n - 1] = avg(old_p[n - 2], old_p[n - 2], old_p[n - 1]);
  s[2 * n - 2] = avg(old_s[2 * n - 4], old_s[2 * n - 4], old_s[2 * n - 2]);
  s[2 * n - 1] = old_s[2 * n - 1] / 3;
}

// a × mul / div without overflow for |a| < 2^48, mul ≤ 2^14 and div ≥ 1.
int64_t MulDiv(int64_t a, int64_t mul, int64_t div) {
  // Splitting a into quotient and remainder keeps both products small. For a = 1000, mul = 256 and
  // div = 300, 3 × 256 = 768 plus 100 × 256 / 300 = 85 gives 853.
  return (a / div) * mul + ((a % div) * mul) / div;
}

void PerBinFrame(const EraserConfig* c, EraserState* st) {
  PerBinEraserState* e = st->per_bin;
  const int32_t n = e->num_bins;
  const Int16Complex* rs = st->reference_fft16.output;
  const Int16Complex* ms = st->mixed_fft16.output;
  for (int32_t k = 0; k < n; ++k) {
    const int64_t rr = rs[k].real, ri = rs[k].imag, mr = ms[k].real, mi = ms[k].imag;
    // Sums of two int16 products can reach 2^31: computed wide, then saturated.
    e->power16[k] = ClampInt32(rr * rr + ri * ri + 1);
    e->cross16[2 * k] = ClampInt32(rr * mr + ri * mi);
    e->cross16[2 * k + 1] = ClampInt32(rr * mi - ri * mr);
  }
  // The smoothed cross16 stays in the state after the frame, and CopyCrossSpectra hands out these
  // values rather than the raw products.
  for (int32_t pass = 0; pass < c->smoothing_passes; ++pass) {
    SmoothOnce(n, e->power16, e->cross16, e->scratch_power16, e->scratch_cross16);
  }
  // Clean = (M − R·S/P), back in plain DFT units (the transform gave X × 2^shift / N;
  // S/P carries the mixed signal's scale over the reference's).
  for (int32_t k = 0; k < n; ++k) {
    const int64_t rr = rs[k].real, ri = rs[k].imag, mr = ms[k].real, mi = ms[k].imag;
    // At least 1: the powers were raised by 1 before smoothing, and an average of such values
    // cannot fall below 1. The division by p is therefore defined even for a silent reference.
    const int64_t p = e->power16[k];
    const int64_t sr = e->cross16[2 * k], si = e->cross16[2 * k + 1];
    // M × P - R × S over one denominator, so there is a single division. For R = 100 and M = 50
    // without smoothing, P is 10001 and S is 5000, leaving 500050 - 500000 = 50; with N = 256 that
    // gives 12800 / 10001 = 1 before the mixed shift is undone.
    const int64_t num_re = mr * p - (rr * sr - ri * si);
    const int64_t num_im = mi * p - (rr * si + ri * sr);
    st->clean_spectrum[2 * k] = ClampInt32(Shift(MulDiv(num_re, c->frame_size, p), -st->mixed_shift));
    st->clean_spectrum[2 * k + 1] =
        ClampInt32(Shift(MulDiv(num_im, c->frame_size, p), -st->mixed_shift));
  }
}

// Predicts each mixed bin from recent reference frames and subtracts the prediction. Two rings are
// kept: conj_ring advances only on frames loud enough to update the correlations, while
// reference_ring advances on every frame and feeds the filter.
void SubbandFrame(const EraserConfig* c, EraserState* st) {
  const SubbandEraserConfig& sc = c->subband;
  SubbandState* ss = st->subband;
  const int32_t lags = sc.correlation.lags;
  const int32_t taps = sc.taps;
  const int16_t lambda = sc.correlation.forgetting_factor_q9;
  const int16_t one_minus = sc.correlation.one_minus_forgetting_factor_q9;
  // Counting trailing zeros gives the logarithm because EraserConfigInit accepts only powers of
  // two.
  const int32_t log2_size = __builtin_ctz(static_cast<uint32_t>(c->frame_size));
  // The spectra in plain DFT units: the transform gave X × 2^shift / N.
  const int32_t reference_exp = log2_size - st->reference_shift;
  const int32_t mixed_exp = log2_size - st->mixed_shift;
  // The transform output still carries the frame's upscaling, so the threshold is scaled with it:
  // 4 becomes 32 at a shift of 3.
  const int64_t threshold = int64_t{sc.power_threshold} << st->reference_shift;
  const Int16Complex* rs = st->reference_fft16.output;
  const Int16Complex* ms = st->mixed_fft16.output;
  for (int32_t k = 0; k < ss->num_subbands; ++k) {
    FixedSubbandEraserState* b = &ss->fixed_subbands[k];
    const BfpComplex r = BfpFromWide(rs[k].real, rs[k].imag, reference_exp);
    const BfpComplex m = BfpFromWide(ms[k].real, ms[k].imag, mixed_exp);
    b->cross = ConjMultiply(r, m);
    // Either component alone can pass the test. On a frame that fails it the correlations neither
    // grow nor decay, so a pause in the reference does not erase them.
    if (std::abs(int64_t{rs[k].real}) > threshold || std::abs(int64_t{rs[k].imag}) > threshold) {
      b->conj_position = (b->conj_position + 1) % lags;
      b->conj_ring[b->conj_position] = Conj(r);
      for (int32_t j = 0; j < lags; ++j) {
        // Steps back j entries from the newest; adding lags keeps the index from going negative
        // before the modulo. For j = 0 this is conj(r), so the ring must be written before the
        // loop.
        const BfpComplex past = b->conj_ring[(b->conj_position - j + lags) % lags];
        b->r_rr[j] = BfpAdd(ScaleQ9(b->r_rr[j], lambda), ScaleQ9(BfpMultiply(r, past), one_minus));
        b->r_mr[j] = BfpAdd(ScaleQ9(b->r_mr[j], lambda), ScaleQ9(BfpMultiply(m, past), one_minus));
      }
      b->update_count += 1;
    }
    b->reference_position = (b->reference_position + 1) % taps;
    b->reference_ring[b->reference_position] = r;
    BfpComplex y{0, 0, 0};
    for (int32_t j = 0; j < taps; ++j) {
      const BfpComplex w{b->weights[2 * j], b->weights[2 * j + 1], b->weight_exp};
      y = BfpAdd(y, ConjMultiply(w, b->reference_ring[(b->reference_position - j + taps) % taps]));
    }
    // Formed before Solve runs, so new weights first act on the next frame.
    const BfpComplex clean = BfpAdd(m, Negate(y));
    // With a period above 1, only frames that passed the threshold count toward it. With a period
    // of 1 a solve runs on each frame, loud or not.
    if (b->update_count == sc.solve_period || sc.solve_period == 1) {
      Solve(sc, b);
      b->update_count = 0;
    }
    st->clean_spectrum[2 * k] = ToInt32(clean.re, clean.exp);
    st->clean_spectrum[2 * k + 1] = k == 0 ? 0 : ToInt32(clean.im, clean.exp);
  }
}

}  // namespace

// Normalises a wide complex number until its larger component has 30 magnitude bits. For 3 + 0i
// with exponent 0, the bit length is 2, the shift is -28, and the result is 3 × 2^28 with exponent
// -28.
BfpComplex BfpFromWide(int64_t re, int64_t im, int32_t exp) {
  const uint64_t largest = std::max(Magnitude(re), Magnitude(im));
  if (largest == 0) return BfpComplex{0, 0, 0};
  const int shift = BitLength(largest) - kMantissaBits;
  exp += shift;
  if (exp < kMinExp) return BfpComplex{0, 0, 0};
  int32_t mre = static_cast<int32_t>(Shift(re, -shift));
  int32_t mim = static_cast<int32_t>(Shift(im, -shift));
  if (exp > kMaxExp) {
    // Out of any range the cleaner meets; saturate rather than wrap.
    const int32_t top = (1 << kMantissaBits) - 1;
    // Signs and zeros survive, but both nonzero components take the same magnitude, so the phase
    // is kept only roughly.
    mre = mre > 0 ? top : (mre < 0 ? -top : 0);
    mim = mim > 0 ? top : (mim < 0 ? -top : 0);
    exp = kMaxExp;
  }
  return BfpComplex{mre, mim, static_cast<int8_t>(exp)};
}

BfpComplex BfpMultiply(BfpComplex a, BfpComplex b) {
  return BfpFromWide(int64_t{a.re} * b.re - int64_t{a.im} * b.im,
                     int64_t{a.re} * b.im + int64_t{a.im} * b.re, a.exp + b.exp);
}

BfpComplex BfpAdd(BfpComplex a, BfpComplex b) {
  // A zero carries exponent 0, and aligning to it would shift away a whole mantissa whose exponent
  // is, say, -40.
  if (IsZero(a)) return BfpFromWide(b.re, b.im, b.exp);
  if (IsZero(b)) return BfpFromWide(a.re, a.im, a.exp);
  // Both to the larger exponent; normalised mantissas keep the larger value's 30 bits.
  a = BfpFromWide(a.re, a.im, a.exp);
  b = BfpFromWide(b.re, b.im, b.exp);
  const int32_t exp = std::max(a.exp, b.exp);
  return BfpFromWide(Shift(a.re, a.exp - exp) + Shift(b.re, b.exp - exp),
                     Shift(a.im, a.exp - exp) + Shift(b.im, b.exp - exp), exp);
}

double BfpToDouble(int32_t mantissa, int32_t exp) { return std::ldexp(double(mantissa), exp); }

bool CheckOptions(const EraserOptions* o, int32_t frame_size) {
  if (frame_size > kMaxFrameSize) {
    fprintf(stderr, "Invalid frame size %d for the 16-bit cleaner: above %d\n", frame_size,
            kMaxFrameSize);
    return false;
  }
  // Solve and Cramer work in arrays sized for three taps. The per-bin kind does not use taps and
  // is not held to this.
  if (o->eraser_type == 1 && o->taps != 3) {
    fprintf(stderr, "The 16-bit cleaner solves 3 taps only: taps=%d\n", o->taps);
    return false;
  }
  return true;
}

bool ConfigInit(const EraserOptions* o, EraserConfig* c, MemoryArena* arena) {
  if (!Int16RealFftConfigInit(c->frame_size, &c->forward_fft16, arena) ||
      !Int16RealFftInverseConfigInit(c->frame_size, &c->inverse_fft16, arena)) {
    return false;
  }
  if (c->eraser_type == 1) {
    c->synthesis_window16 = Alloc<int16_t>(arena, c->frame_size);
    if (!c->synthesis_window16) return false;
    ComputeHannWindow(c->frame_size, kHannWindowInt16, c->synthesis_window16, 1);
    CrossCorrelationData& cc = c->subband.correlation;
    // The conversion truncates: 0.99 × 512 = 506.88 becomes 506. The complement is taken from that
    // integer, giving 6, so the pair still adds up to 512 and a steady correlation keeps its
    // level.
    cc.forgetting_factor_q9 = static_cast<int16_t>(o->forgetting_factor * 512.0f);
    cc.one_minus_forgetting_factor_q9 = static_cast<int16_t>(512 - cc.forgetting_factor_q9);
  }
  return true;
}

// Attaches only the record of the configured kind. StateReset and CopyCrossSpectra tell the kinds
// apart by which pointer is set, so the caller must zero the state first.
bool StateAlloc(const EraserConfig* c, EraserState* st, MemoryArena* arena) {
  if (!Int16RealFftStateAlloc(&c->forward_fft16, &st->reference_fft16, arena) ||
      !Int16RealFftStateAlloc(&c->forward_fft16, &st->mixed_fft16, arena) ||
      !Int16RealFftInverseStateAlloc(&c->inverse_fft16, &st->clean_ifft16, arena)) {
    return false;
  }
  st->clean_spectrum = Alloc<int32_t>(arena, 2 * int64_t{st->num_bins});
  if (!st->clean_spectrum) return false;
  if (c->eraser_type == 0) {
    PerBinEraserState* e = Alloc<PerBinEraserState>(arena, 1);
    if (!e) return false;
    memset(e, 0, sizeof(*e));
    e->num_bins = st->num_bins;
    e->eraser_data_type = 1;
    e->power16 = Alloc<int32_t>(arena, e->num_bins);
    e->scratch_power16 = Alloc<int32_t>(arena, e->num_bins);
    e->cross16 = Alloc<int32_t>(arena, 2 * int64_t{e->num_bins});
    e->scratch_cross16 = Alloc<int32_t>(arena, 2 * int64_t{e->num_bins});
    if (!e->power16 || !e->scratch_power16 || !e->cross16 || !e->scratch_cross16) return false;
    st->per_bin = e;
    return true;
  }
  const SubbandEraserConfig& sc = c->subband;
  SubbandState* ss = Alloc<SubbandState>(arena, 1);
  if (!ss) return false;
  memset(ss, 0, sizeof(*ss));
  ss->num_subbands = st->num_bins;
  ss->lags = sc.correlation.lags;
  ss->taps = sc.taps;
  ss->weight_sets = 1;
  ss->use_qr_factorization = 1;
  ss->fixed_subbands = Alloc<FixedSubbandEraserState>(arena, ss->num_subbands);
  if (!ss->fixed_subbands) return false;
  // Only the pointers are set here; ring positions, counters and the weight exponent get their
  // first values in StateReset.
  for (int32_t k = 0; k < ss->num_subbands; ++k) {
    FixedSubbandEraserState& b = ss->fixed_subbands[k];
    b.r_rr = Alloc<BfpComplex>(arena, ss->lags);
    b.r_mr = Alloc<BfpComplex>(arena, ss->lags);
    b.conj_ring = Alloc<BfpComplex>(arena, ss->lags);
    b.reference_ring = Alloc<BfpComplex>(arena, ss->taps);
    b.weights = Alloc<int32_t>(arena, 2 * int64_t{ss->taps});
    if (!b.r_rr || !b.r_mr || !b.conj_ring || !b.reference_ring || !b.weights) return false;
  }
  st->subband = ss;
  return true;
}

void StateReset(EraserState* st) {
  Int16RealFftStateReset(&st->reference_fft16);
  Int16RealFftStateReset(&st->mixed_fft16);
  Int16RealFftInverseStateReset(&st->clean_ifft16);
  st->reference_shift = 0;
  st->mixed_shift = 0;
  st->output_shift = 0;
  memset(st->clean_spectrum, 0, sizeof(int32_t) * 2 * static_cast<size_t>(st->num_bins));
  // The scratch arrays are left out because SmoothOnce fills them before reading.
  if (st->per_bin) {
    PerBinEraserState* e = st->per_bin;
    memset(e->power16, 0, sizeof(int32_t) * static_cast<size_t>(e->num_bins));
    memset(e->cross16, 0, sizeof(int32_t) * 2 * static_cast<size_t>(e->num_bins));
  }
  if (st->subband) {
    SubbandState* ss = st->subband;
    const size_t lags = sizeof(BfpComplex) * static_cast<size_t>(ss->lags);
    for (int32_t k = 0; k < ss->num_subbands; ++k) {
      FixedSubbandEraserState& b = ss->fixed_subbands[k];
      memset(b.r_rr, 0, lags);
      memset(b.r_mr, 0, lags);
      memset(b.conj_ring, 0, lags);
      memset(b.reference_ring, 0, sizeof(BfpComplex) * static_cast<size_t>(ss->taps));
      // Zero weights predict nothing, so the mixed signal passes through until a solve succeeds.
      memset(b.weights, 0, sizeof(int32_t) * 2 * static_cast<size_t>(ss->taps));
      b.weight_exp = 0;
      b.conj_position = 0;
      b.reference_position = 0;
      b.update_count = 0;
      b.cross = BfpComplex{0, 0, 0};
    }
  }
}

void ProcessFrame(const EraserConfig* c, EraserState* st) {
  const bool subband = c->eraser_type == 1;
  // Each signal has its own shift, and later steps must use the one that belongs to the signal
  // they handle.
  st->reference_shift = PrepareFrame(st->reference, c, &st->reference_fft16);
  st->mixed_shift = PrepareFrame(st->mixed, c, &st->mixed_fft16);
  Int16RealFftForward(&c->forward_fft16, &st->reference_fft16);
  Int16RealFftForward(&c->forward_fft16, &st->mixed_fft16);
  if (subband) {
    SubbandFrame(c, st);
  } else {
    PerBinFrame(c, st);
  }
  // The clean spectrum into the int16 inverse: its 15 most significant bits.
  const int32_t n = st->num_bins;
  uint64_t largest = 0;
  for (int32_t i = 0; i < 2 * n; ++i) largest = std::max(largest, Magnitude(st->clean_spectrum[i]));
  // For a peak of 100000, which has 17 bits, m is 2 and the peak enters the inverse as 25000. A
  // spectrum that already fits 15 bits is left unscaled.
  const int32_t m = std::max(0, BitLength(largest) - 15);
  st->output_shift = m;
  Int16RealFftInverseStateReset(&st->clean_ifft16);
  for (int32_t k = 0; k < n; ++k) {
    st->clean_ifft16.input[k].real = static_cast<int16_t>(st->clean_spectrum[2 * k] >> m);
    st->clean_ifft16.input[k].imag = static_cast<int16_t>(st->clean_spectrum[2 * k + 1] >> m);
  }
  Int16RealFftInverse(&c->inverse_fft16, &st->clean_ifft16);
  // The inverse gave x / 2^m; windowed and overlap-added back at full scale.
  const int16_t* time = st->clean_ifft16.output;
  for (int32_t i = 0; i < c->frame_size; ++i) {
    // The Q12 scale of the window and the 2^m of the inverse are undone in one shift, down by 10
    // for m = 2. Shifting down by 12 first would drop two bits that belong in the result.
    const int64_t v = subband ? Shift(int64_t{time[i]} * c->synthesis_window16[i], m - 12)
                              : Shift(time[i], m);
    // Adds to the tail the previous frame left here, so the caller must have moved the accumulator
    // on by one hop between frames.
    st->output[i] = Saturate16(st->output[i] + v);
  }
}

// The shifts read here belong to the latest frame, so the spectra must be fetched before the next
// ProcessFrame replaces them.
void CopyCrossSpectra(const EraserState* st, float* out) {
  // The float build's spectra are those of samples / 32767.
  constexpr double kScale = 1.0 / (32767.0 * 32767.0);
  if (st->subband) {
    for (int32_t k = 0; k < st->num_bins; ++k) {
      const BfpComplex& c = st->subband->fixed_subbands[k].cross;
      out[2 * k] = static_cast<float>(BfpToDouble(c.re, c.exp) * kScale);
      out[2 * k + 1] = static_cast<float>(BfpToDouble(c.im, c.exp) * kScale);
    }
    return;
  }
  // Kind 0 keeps the transforms' scale: X × 2^shift / N for each signal.
  const double size = st->frame_size;
  // Undoes a division by N and a gain of 2^shift for each of the two signals. With N = 256 and
  // shifts of 3 and 1 that is 65536 / 16 = 4096, times kScale.
  const double scale =
      size * size * std::ldexp(kScale, -(st->reference_shift + st->mixed_shift));
  for (int32_t k = 0; k < 2 * st->num_bins; ++k) {
    out[k] = static_cast<float>(st->per_bin->cross16[k] * scale);
  }
}

}  // namespace fixed_eraser
}  // namespace micro
}  // namespace speech
