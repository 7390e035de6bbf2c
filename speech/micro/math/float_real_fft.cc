// The float real FFT over Debian's KISS FFT: kiss_fftr builds its configuration in a
// block taken from the arena, sized by kiss_fftr_alloc's own length query.
#include <cstdio>
#include <cstring>

#include <kissfft/kiss_fftr.h>

#include "speech/micro/math/real_fft.h"

namespace speech {
namespace micro {

// The transforms below cast between the two types instead of copying, so a size mismatch has to
// stop the build.
static_assert(sizeof(FloatComplex) == sizeof(kiss_fft_cpx), "same layout as kiss_fft_cpx");

namespace {

template <typename T>
T* AllocArray(int32_t count, MemoryArena* arena, bool* ok) {
  void* out = nullptr;
  // A failure clears the flag and success leaves it alone, so several calls can share one flag
  // that is tested once at the end.
  if (count < 0 ||
      !ArenaAllocArray(0, static_cast<uint32_t>(count), 1, 16, sizeof(T), &out, arena)) {
    *ok = false;
  }
  return static_cast<T*>(out);
}

FloatRealFftConfig* ConfigInit(int32_t fft_size, FloatRealFftConfig* config, MemoryArena* arena) {
  // The caller may supply the record or pass null to have it taken from the arena. The size is
  // stored as given; an odd or non-positive one is refused later, in BuildTransform.
  if (!config) {
    config = static_cast<FloatRealFftConfig*>(
        MemoryArena::Allocate(arena, 16, sizeof(FloatRealFftConfig), 1));
    if (!config) return nullptr;
  }
  config->fft_size = fft_size;
  return config;
}

// Builds the kiss_fftr configuration in an arena block; null on failure.
void* BuildTransform(int32_t fft_size, bool inverse, MemoryArena* arena, int32_t* memory_length) {
  // The real transform packs sample pairs into a complex transform of half the length, so an odd
  // size cannot be split.
  if (fft_size <= 0 || fft_size % 2 != 0) {
    fprintf(stderr, "Real FFT optimization must be even.\n");
    return nullptr;
  }
  // With a null block and a zero length, kiss_fftr_alloc builds nothing and writes the number of
  // bytes it needs into length.
  size_t length = 0;
  kiss_fftr_alloc(fft_size, inverse ? 1 : 0, nullptr, &length);
  if (length == 0 || length > 0x7FFFFFFF) return nullptr;
  void* block = MemoryArena::Allocate(arena, 16, static_cast<uint32_t>(length), 1);
  if (!block) return nullptr;
  // kiss_fftr_alloc writes to its length argument, so it gets a copy and length stays intact for
  // the result, which counts 4-byte units rounded up: 4098 bytes give 1025.
  size_t given = length;
  if (!kiss_fftr_alloc(fft_size, inverse ? 1 : 0, block, &given)) return nullptr;
  *memory_length = static_cast<int32_t>((length + 3) / 4);
  return block;
}

}  // namespace

FloatRealFftConfig* FloatRealFftConfigInit(int32_t fft_size, FloatRealFftConfig* config,
                                           MemoryArena* arena) {
  return ConfigInit(fft_size, config, arena);
}

FloatRealFftInverseConfig* FloatRealFftInverseConfigInit(int32_t fft_size,
                                                         FloatRealFftInverseConfig* config,
                                                         MemoryArena* arena) {
  return ConfigInit(fft_size, config, arena);
}

FloatRealFftState* FloatRealFftStateAlloc(const FloatRealFftConfig* config,
                                          FloatRealFftState* state, MemoryArena* arena) {
  if (!state) {
    state = static_cast<FloatRealFftState*>(
        MemoryArena::Allocate(arena, 16, sizeof(FloatRealFftState), 1));
    if (!state) return nullptr;
  }
  state->fft_size = config->fft_size;
  // The spectrum of a real signal is conjugate symmetric, so half the bins plus one are enough:
  // size 512 has 257.
  state->num_bins = config->fft_size / 2 + 1;
  state->memory_length = 0;
  // Cleared before BuildTransform can fail, so that FloatRealFftStateReset skips these arrays in a
  // caller's own state that was left half built.
  state->input = nullptr;
  state->output = nullptr;
  state->memory = BuildTransform(config->fft_size, false, arena, &state->memory_length);
  if (!state->memory) return nullptr;
  bool ok = true;
  state->input = AllocArray<float>(state->fft_size, arena, &ok);
  state->output = AllocArray<FloatComplex>(state->num_bins, arena, &ok);
  return ok ? state : nullptr;
}

// Follows FloatRealFftStateAlloc with the roles swapped: bins are the input and samples the
// output. The direction is fixed inside the built transform, so the two kinds of state are not
// interchangeable.
FloatRealFftInverseState* FloatRealFftInverseStateAlloc(const FloatRealFftInverseConfig* config,
                                                        FloatRealFftInverseState* state,
                                                        MemoryArena* arena) {
  if (!state) {
    state = static_cast<FloatRealFftInverseState*>(
        MemoryArena::Allocate(arena, 16, sizeof(FloatRealFftInverseState), 1));
    if (!state) return nullptr;
  }
  state->fft_size = config->fft_size;
  state->num_bins = config->fft_size / 2 + 1;
  state->memory_length = 0;
  state->input = nullptr;
  state->output = nullptr;
  state->memory = BuildTransform(config->fft_size, true, arena, &state->memory_length);
  if (!state->memory) return nullptr;
  bool ok = true;
  state->input = AllocArray<FloatComplex>(state->num_bins, arena, &ok);
  state->output = AllocArray<float>(state->fft_size, arena, &ok);
  return ok ? state : nullptr;
}

void FloatRealFftForward(const FloatRealFftConfig* config, FloatRealFftState* state) {
  kiss_fftr(static_cast<kiss_fftr_cfg>(state->memory), state->input,
            reinterpret_cast<kiss_fft_cpx*>(state->output));
}

void FloatRealFftInverse(const FloatRealFftInverseConfig* config, FloatRealFftInverseState* state) {
  // KISS FFT does not scale in floating point, so a forward pass followed by this one returns the
  // samples multiplied by fft_size.
  kiss_fftri(static_cast<kiss_fftr_cfg>(state->memory),
             reinterpret_cast<const kiss_fft_cpx*>(state->input), state->output);
}

// Clears samples and bins but keeps memory, which holds the tables built at allocation that the
// next transform needs.
void FloatRealFftStateReset(FloatRealFftState* state) {
  if (state->input) memset(state->input, 0, sizeof(float) * state->fft_size);
  if (state->output) memset(state->output, 0, sizeof(FloatComplex) * state->num_bins);
}

void FloatRealFftInverseStateReset(FloatRealFftInverseState* state) {
  if (state->input) memset(state->input, 0, sizeof(FloatComplex) * state->num_bins);
  if (state->output) memset(state->output, 0, sizeof(float) * state->fft_size);
}

}  // namespace micro
}  // namespace speech
