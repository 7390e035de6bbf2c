/*
 * Runs real FFTs through kissfft, with sizes rounded up to a power of two by ComputeFftSize. Each
 * wrapper allocates its kissfft state once in the constructor, uses it for all its transforms and
 * frees it in the destructor.
 */
#include "audio/conch/echo/kiss_fft_wrapper.h"

#include <cstdint>
#include <cstdlib>

#include <kissfft/kiss_fftr.h>

#include "base/logging.h"

namespace lumo_audio_conch {

// The transforms reinterpret complex buffers as kiss_fft_cpx instead of copying them.
static_assert(sizeof(kiss_fft_cpx) == sizeof(std::complex<float>),
              "complex layouts must match");

int ComputeFftSize(int frame_size) {
  CHECK(frame_size > 0);
  CHECK(frame_size <= KissRealFftWrapper::kMaxFrameSize);
  int64_t size = 2;
  while (size < frame_size) size *= 2;
  return static_cast<int>(size);
}

KissRealFftWrapper::KissRealFftWrapper(int size)
    : input_size_(ComputeFftSize(size)),
      output_size_(input_size_ / 2 + 1),
      kiss_struct_(kiss_fftr_alloc(input_size_, 0, nullptr, nullptr)) {
  CHECK(kiss_struct_);
}

KissRealFftWrapper::~KissRealFftWrapper() { free(kiss_struct_); }

void KissRealFftWrapper::Transform(const float* in, std::complex<float>* out) {
  kiss_fftr(kiss_struct_, in, reinterpret_cast<kiss_fft_cpx*>(out));
}

// input_size_ and scale_ are computed from output_size_, which must therefore stay declared before
// them in the class. A size of 3 gives 4 outputs, 3 inputs and a scale of 0.25.
KissRealFftInverseWrapper::KissRealFftInverseWrapper(int size)
    : output_size_(ComputeFftSize(size)),
      input_size_(output_size_ / 2 + 1),
      scale_(1.0f / output_size_),
      kiss_struct_(kiss_fftr_alloc(output_size_, 1, nullptr, nullptr)) {
  CHECK(kiss_struct_);
}

KissRealFftInverseWrapper::~KissRealFftInverseWrapper() { free(kiss_struct_); }

void KissRealFftInverseWrapper::Transform(const std::complex<float>* in, float* out) {
  kiss_fftri(kiss_struct_, reinterpret_cast<const kiss_fft_cpx*>(in), out);
  // kissfft leaves the inverse unnormalised, so a forward and inverse pair would otherwise return
  // the signal multiplied by output_size_.
  for (int i = 0; i < output_size_; ++i) out[i] *= scale_;
}

std::unique_ptr<RealFftWrapper> KissRealFftWrapperFactory::CreateForward(int size) {
  return std::make_unique<KissRealFftWrapper>(size);
}

std::unique_ptr<RealFftInverseWrapper> KissRealFftWrapperFactory::CreateInverse(
    int size) {
  return std::make_unique<KissRealFftInverseWrapper>(size);
}

}  // namespace lumo_audio_conch
