// The 16-bit real FFT: a complex FFT of N/2 points (radix 4, then radix 2 for an odd
// power of two; Q15 twiddles; every stage divides by its radix with rounding, so the
// whole transform divides by N/2) and the split of the N/2 complex outputs into the
// N/2 + 1 bins of the real transform, which halves once more. Between stages the
// values are kept in 32 bits: a rotated full-scale pair (x[2n], x[2n+1]) has parts up
// to √2 × 32768, which an int16 stage would clip. Inputs and outputs are int16; the
// outputs saturate at the int16 limits.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "speech/micro/math/real_fft.h"

namespace speech {
namespace micro {

namespace {

// A power-of-two fft_size in an int32_t is at most 2^30, so ncfft is at most 2^29, which takes 15
// stages.
constexpr int kMaxStages = 32;

struct Wide {
  int32_t real;
  int32_t imag;
};

// Sits at the head of one arena block with its four pointers aimed into that same block, so a byte
// copy would still point at the old one. The work arrays are written during a transform even
// through a const Plan, so a state can run one transform at a time.
struct Plan {
  int32_t ncfft;     // Complex points: fft_size / 2.
  int32_t inverse;
  int32_t num_stages;
  int32_t factors[2 * kMaxStages];  // (radix, remaining length) per stage.
  Int16Complex* twiddles;        // ncfft, exp(∓2πi k / ncfft) in Q15.
  Int16Complex* super_twiddles;  // ncfft / 2, for the real split.
  struct Wide* work_in;          // ncfft.
  struct Wide* work_out;         // ncfft.
};

int16_t Saturate(int32_t v) {
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<int16_t>(v);
}

// Scaling by 32767 lets 1.0 fit an int16. A twiddle of one therefore falls slightly short in
// Multiply: 16384 stays 16384, but 20000 becomes 19999.
int16_t Q15(double v) { return Saturate(static_cast<int32_t>(std::lround(v * 32767.0))); }

// a × w with w in Q15, rounded.
Wide Multiply(Wide a, Int16Complex w) {
  return Wide{static_cast<int32_t>((int64_t{a.real} * w.real - int64_t{a.imag} * w.imag + 16384) >> 15),
              static_cast<int32_t>((int64_t{a.real} * w.imag + int64_t{a.imag} * w.real + 16384) >> 15)};
}

// Division by 2^shift with rounding.
Wide Divide(int64_t real, int64_t imag, int shift) {
  // Adding half the divisor before the shift rounds to nearest with ties upward: 6 / 4 gives 2 and
  // -6 / 4 gives -1. The shift must be at least 1.
  const int64_t half = int64_t{1} << (shift - 1);
  return Wide{static_cast<int32_t>((real + half) >> shift),
              static_cast<int32_t>((imag + half) >> shift)};
}

Int16Complex Narrow(Wide v) { return Int16Complex{Saturate(v.real), Saturate(v.imag)}; }

bool IsPowerOfTwo(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

// Replaces a and b by the halves of a + w·b and a - w·b. BuildPlan picks radix 2 just for a
// remaining length of 2, so m is 1 here and the twiddle used is entry 0.
void Butterfly2(Wide* out, int fstride, int m, const Plan& plan) {
  for (int k = 0; k < m; ++k) {
    const Wide a = out[k];
    const Wide b = Multiply(out[k + m], plan.twiddles[k * fstride]);
    out[k] = Divide(a.real + b.real, a.imag + b.imag, 1);
    out[k + m] = Divide(a.real - b.real, a.imag - b.imag, 1);
  }
}

// Combines four blocks of m values in place. Since 4 · m · fstride equals ncfft, the largest
// index, 3 · (m - 1) · fstride, stays inside the table without a modulo: ncfft 16 with m = 4
// reaches entry 9. Dividing by 4 makes the sum of four an average, so values do not grow from
// stage to stage.
void Butterfly4(Wide* out, int fstride, int m, const Plan& plan) {
  for (int k = 0; k < m; ++k) {
    const Wide s0 = out[k];
    const Wide s1 = Multiply(out[k + m], plan.twiddles[k * fstride]);
    const Wide s2 = Multiply(out[k + 2 * m], plan.twiddles[2 * k * fstride]);
    const Wide s3 = Multiply(out[k + 3 * m], plan.twiddles[3 * k * fstride]);
    const Wide t0{s0.real + s2.real, s0.imag + s2.imag};
    const Wide t1{s0.real - s2.real, s0.imag - s2.imag};
    const Wide t2{s1.real + s3.real, s1.imag + s3.imag};
    const Wide t3{s1.real - s3.real, s1.imag - s3.imag};
    out[k] = Divide(t0.real + t2.real, t0.imag + t2.imag, 2);
    out[k + 2 * m] = Divide(t0.real - t2.real, t0.imag - t2.imag, 2);
    // Multiplying t3 by -i swaps its parts and negates the new imaginary one. The sign has to
    // agree with the twiddles BuildPlan made for the same direction.
    if (!plan.inverse) {  // X1 = t1 − i·t3, X3 = t1 + i·t3.
      out[k + m] = Divide(t1.real + t3.imag, t1.imag - t3.real, 2);
      out[k + 3 * m] = Divide(t1.real - t3.imag, t1.imag + t3.real, 2);
    } else {
      out[k + m] = Divide(t1.real - t3.imag, t1.imag + t3.real, 2);
      out[k + 3 * m] = Divide(t1.real + t3.imag, t1.imag - t3.real, 2);
    }
  }
}

// Decimation in time: each of the p sub-sequences (every p-th input) is transformed
// into its own block of m outputs, then one butterfly stage combines them.
void Transform(Wide* out, const Wide* in, int fstride, const int32_t* factors,
               const Plan& plan) {
  // At each level fstride · p · m equals ncfft, which the twiddle strides in the butterflies
  // depend on. The input is still being read while out is filled, so the two arrays must not
  // overlap.
  const int p = factors[0];
  const int m = factors[1];
  // The last factor picks up the inputs in scattered order: for ncfft 8, with factors (4, 2) and
  // (2, 1), the slots of out are loaded from in[0], in[4], in[1], in[5] and so on.
  if (m == 1) {
    for (int j = 0; j < p; ++j) out[j] = in[j * fstride];
  } else {
    for (int j = 0; j < p; ++j) Transform(out + j * m, in + j * fstride, fstride * p, factors + 2, plan);
  }
  if (p == 4) {
    Butterfly4(out, fstride, m, plan);
  } else {
    Butterfly2(out, fstride, m, plan);
  }
}

void ComplexTransform(const Plan& plan) {
  // An fft_size of 2 has no stages, so its factor table was not filled in and Transform must not
  // read it.
  if (plan.ncfft == 1) {
    plan.work_out[0] = plan.work_in[0];
    return;
  }
  Transform(plan.work_out, plan.work_in, 1, plan.factors, plan);
}

// The plan, its tables and work space in one arena block.
Plan* BuildPlan(int32_t fft_size, bool inverse, MemoryArena* arena, int32_t* memory_length) {
  const int32_t ncfft = fft_size / 2;
  // Rounding the record up to 16 bytes keeps the work arrays behind it aligned. For fft_size 512
  // the rest is 384 twiddles and 512 work values.
  const size_t plan_bytes = (sizeof(Plan) + 15) / 16 * 16;
  const size_t bytes = plan_bytes + sizeof(Int16Complex) * (static_cast<size_t>(ncfft) + ncfft / 2) +
                       sizeof(Wide) * 2 * static_cast<size_t>(ncfft);
  if (bytes > 0x7FFFFFFF) return nullptr;
  uint8_t* block = static_cast<uint8_t*>(MemoryArena::Allocate(arena, 16, static_cast<uint32_t>(bytes), 1));
  if (!block) return nullptr;
  Plan* plan = reinterpret_cast<Plan*>(block);
  plan->ncfft = ncfft;
  plan->inverse = inverse ? 1 : 0;
  // The wide work space first, so it stays 8-byte aligned.
  plan->work_in = reinterpret_cast<Wide*>(block + plan_bytes);
  plan->work_out = plan->work_in + ncfft;
  plan->twiddles = reinterpret_cast<Int16Complex*>(plan->work_out + ncfft);
  plan->super_twiddles = plan->twiddles + ncfft;
  const double sign = inverse ? 1.0 : -1.0;
  for (int32_t k = 0; k < ncfft; ++k) {
    const double angle = sign * 2.0 * M_PI * k / ncfft;
    plan->twiddles[k] = Int16Complex{Q15(std::cos(angle)), Q15(std::sin(angle))};
  }
  for (int32_t k = 0; k < ncfft / 2; ++k) {
    // Entry k serves bin k + 1, because bin 0 is handled on its own. The added 0.5 is a quarter
    // turn: forward it removes the factor i that packing puts on the odd samples, and inverse it
    // puts that factor back.
    const double angle = sign * M_PI * (static_cast<double>(k + 1) / ncfft + 0.5);
    plan->super_twiddles[k] = Int16Complex{Q15(std::cos(angle)), Q15(std::sin(angle))};
  }
  int32_t n = ncfft;
  int stages = 0;
  while (n > 1) {
    // Radix 4 is taken while it divides, which leaves at most one radix 2 stage, at the end: 128
    // gives (4, 32), (4, 8), (4, 2), (2, 1).
    const int p = n % 4 == 0 ? 4 : 2;
    n /= p;
    plan->factors[2 * stages] = p;
    plan->factors[2 * stages + 1] = n;
    ++stages;
  }
  plan->num_stages = stages;
  *memory_length = static_cast<int32_t>(bytes / sizeof(int16_t));
  return plan;
}

// An odd or otherwise unsupported size gets its message; true when it is usable.
bool SupportedSize(int32_t fft_size) {
  // Zero and negative even sizes pass this test and are refused by the next one.
  if (fft_size % 2 != 0) {
    fprintf(stderr, "Real FFT optimization must be even.\n");
    return false;
  }
  if (!IsPowerOfTwo(fft_size)) {
    fprintf(stderr, "Real FFT size must be a power of two.\n");
    return false;
  }
  return true;
}

template <typename T>
T* AllocArray(int32_t count, MemoryArena* arena, bool* ok) {
  void* out = nullptr;
  if (count < 0 || !ArenaAllocArray(0, static_cast<uint32_t>(count), 1, 16, sizeof(T), &out, arena)) {
    *ok = false;
  }
  return static_cast<T*>(out);
}

Int16RealFftConfig* ConfigInit(int32_t fft_size, Int16RealFftConfig* config, MemoryArena* arena) {
  if (!config) {
    config = static_cast<Int16RealFftConfig*>(
        MemoryArena::Allocate(arena, 16, sizeof(Int16RealFftConfig), 1));
    if (!config) return nullptr;
  }
  // The size is not validated here; an unsuitable one is refused when a state is allocated from
  // the config.
  config->fft_size = fft_size;
  return config;
}

}  // namespace

Int16RealFftConfig* Int16RealFftConfigInit(int32_t fft_size, Int16RealFftConfig* config,
                                           MemoryArena* arena) {
  return ConfigInit(fft_size, config, arena);
}

Int16RealFftInverseConfig* Int16RealFftInverseConfigInit(int32_t fft_size,
                                                         Int16RealFftInverseConfig* config,
                                                         MemoryArena* arena) {
  return ConfigInit(fft_size, config, arena);
}

Int16RealFftState* Int16RealFftStateAlloc(const Int16RealFftConfig* config,
                                          Int16RealFftState* state, MemoryArena* arena) {
  if (!state) {
    state = static_cast<Int16RealFftState*>(
        MemoryArena::Allocate(arena, 16, sizeof(Int16RealFftState), 1));
    if (!state) return nullptr;
  }
  state->fft_size = config->fft_size;
  state->num_bins = config->fft_size / 2 + 1;
  state->memory_length = 0;
  // Nulled before the size check, so the reset function passes over a caller's own state that was
  // refused.
  state->memory = nullptr;
  state->input = nullptr;
  state->output = nullptr;
  if (!SupportedSize(config->fft_size)) return nullptr;
  bool ok = true;
  state->input = AllocArray<int16_t>(state->fft_size, arena, &ok);
  state->output = AllocArray<Int16Complex>(state->num_bins, arena, &ok);
  if (!ok) return nullptr;
  state->memory = BuildPlan(config->fft_size, false, arena, &state->memory_length);
  return state->memory ? state : nullptr;
}

// Takes the same steps as the forward allocation, with bins as input and samples as output. The
// plan gets the opposite sign, so it does not serve Int16RealFftForward.
Int16RealFftInverseState* Int16RealFftInverseStateAlloc(const Int16RealFftInverseConfig* config,
                                                        Int16RealFftInverseState* state,
                                                        MemoryArena* arena) {
  if (!state) {
    state = static_cast<Int16RealFftInverseState*>(
        MemoryArena::Allocate(arena, 16, sizeof(Int16RealFftInverseState), 1));
    if (!state) return nullptr;
  }
  state->fft_size = config->fft_size;
  state->num_bins = config->fft_size / 2 + 1;
  state->memory_length = 0;
  state->memory = nullptr;
  state->input = nullptr;
  state->output = nullptr;
  if (!SupportedSize(config->fft_size)) return nullptr;
  bool ok = true;
  state->input = AllocArray<Int16Complex>(state->num_bins, arena, &ok);
  state->output = AllocArray<int16_t>(state->fft_size, arena, &ok);
  if (!ok) return nullptr;
  state->memory = BuildPlan(config->fft_size, true, arena, &state->memory_length);
  return state->memory ? state : nullptr;
}

void Int16RealFftForward(const Int16RealFftConfig* config, Int16RealFftState* state) {
  const Plan& plan = *static_cast<const Plan*>(state->memory);
  const int32_t ncfft = plan.ncfft;
  for (int32_t n = 0; n < ncfft; ++n) {
    // Even samples become real parts and odd ones imaginary parts, so one complex transform of
    // half the size carries both. The copy leaves state->input untouched.
    plan.work_in[n] = Wide{state->input[2 * n], state->input[2 * n + 1]};
  }
  ComplexTransform(plan);
  const Wide* z = plan.work_out;
  Int16Complex* x = state->output;
  // z[0] holds the averages of the even and of the odd samples. Half their sum is bin 0 and half
  // their difference the last bin, both purely real. A constant input of 1000 gives z[0] = (1000,
  // 1000), so bin 0 is 1000 and the last bin is 0.
  x[0] = Int16Complex{Narrow(Divide(int64_t{z[0].real} + z[0].imag, 0, 1)).real, 0};
  x[ncfft] = Int16Complex{Narrow(Divide(int64_t{z[0].real} - z[0].imag, 0, 1)).real, 0};
  // Bins k and ncfft - k come from the same pair of values. At k = ncfft / 2 they coincide, and
  // both writes store the same result.
  for (int32_t k = 1; k <= ncfft / 2; ++k) {
    // f1 and f2 hold the even and (twiddled) odd halves, each twice over.
    const Wide fpk{z[k].real, z[k].imag};
    const Wide fpnk{z[ncfft - k].real, -z[ncfft - k].imag};
    const Wide f1{fpk.real + fpnk.real, fpk.imag + fpnk.imag};
    const Wide f2{fpk.real - fpnk.real, fpk.imag - fpnk.imag};
    const Int16Complex w = plan.super_twiddles[k - 1];
    const int64_t tw_real = (static_cast<int64_t>(f2.real) * w.real -
                             static_cast<int64_t>(f2.imag) * w.imag + 16384) >> 15;
    const int64_t tw_imag = (static_cast<int64_t>(f2.real) * w.imag +
                             static_cast<int64_t>(f2.imag) * w.real + 16384) >> 15;
    // The divisor 4 undoes the doubling in f1 and f2 and applies the final halving.
    x[k] = Narrow(Divide(f1.real + tw_real, f1.imag + tw_imag, 2));
    x[ncfft - k] = Narrow(Divide(f1.real - tw_real, tw_imag - f1.imag, 2));
  }
}

void Int16RealFftInverse(const Int16RealFftInverseConfig* config, Int16RealFftInverseState* state) {
  const Plan& plan = *static_cast<const Plan*>(state->memory);
  const int32_t ncfft = plan.ncfft;
  const Int16Complex* x = state->input;
  Wide* t = plan.work_in;
  // Reverses the split of bins 0 and ncfft, whose imaginary parts are not read. This direction
  // divides too: at fft_size 8 a lone x[0] of 1000 gives t[0] = (500, 500), and the radix 4 stage
  // leaves 125 in all eight samples. Forward followed by inverse thus returns the samples divided
  // by fft_size, apart from rounding.
  t[0] = Divide(x[0].real + x[ncfft].real, x[0].real - x[ncfft].real, 1);
  for (int32_t k = 1; k <= ncfft / 2; ++k) {
    const Wide fk{x[k].real, x[k].imag};
    const Wide fnkc{x[ncfft - k].real, -x[ncfft - k].imag};
    const Wide fek{fk.real + fnkc.real, fk.imag + fnkc.imag};
    const Wide diff{fk.real - fnkc.real, fk.imag - fnkc.imag};
    const Int16Complex w = plan.super_twiddles[k - 1];
    const int64_t fok_real = (static_cast<int64_t>(diff.real) * w.real -
                              static_cast<int64_t>(diff.imag) * w.imag + 16384) >> 15;
    const int64_t fok_imag = (static_cast<int64_t>(diff.real) * w.imag +
                              static_cast<int64_t>(diff.imag) * w.real + 16384) >> 15;
    t[k] = Divide(fek.real + fok_real, fek.imag + fok_imag, 1);
    t[ncfft - k] = Divide(fek.real - fok_real, fok_imag - fek.imag, 1);
  }
  ComplexTransform(plan);
  for (int32_t n = 0; n < ncfft; ++n) {
    // Undoes the packing of sample pairs. The 32-bit work values can lie outside int16, hence the
    // clamp.
    state->output[2 * n] = Saturate(plan.work_out[n].real);
    state->output[2 * n + 1] = Saturate(plan.work_out[n].imag);
  }
}

// The plan is left alone, as its tables are needed again. Its work arrays need no clearing, since
// a transform fills them before reading them.
void Int16RealFftStateReset(Int16RealFftState* state) {
  if (state->input) memset(state->input, 0, sizeof(int16_t) * state->fft_size);
  if (state->output) memset(state->output, 0, sizeof(Int16Complex) * state->num_bins);
}

void Int16RealFftInverseStateReset(Int16RealFftInverseState* state) {
  if (state->input) memset(state->input, 0, sizeof(Int16Complex) * state->num_bins);
  if (state->output) memset(state->output, 0, sizeof(int16_t) * state->fft_size);
}

}  // namespace micro
}  // namespace speech
