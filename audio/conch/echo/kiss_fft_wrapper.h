// Forward and inverse real FFTs of a power-of-two size behind small interfaces, so the
// STFT stages do not depend on the FFT library. Wrappers are created by a factory the
// reference eraser owns; each wrapper is used from one thread and its transforms
// allocate nothing.
#ifndef AUDIO_CONCH_ECHO_KISS_FFT_WRAPPER_H_
#define AUDIO_CONCH_ECHO_KISS_FFT_WRAPPER_H_

#include <complex>
#include <memory>

struct kiss_fftr_state;

namespace lumo_audio_conch {

class RealFftWrapper {
 public:
  virtual ~RealFftWrapper() = default;
  // P real inputs to P/2 + 1 complex outputs, unnormalised.
  virtual void Transform(const float* in, std::complex<float>* out) = 0;
  virtual int input_size() const = 0;
  virtual int output_size() const = 0;
};

class RealFftInverseWrapper {
 public:
  virtual ~RealFftInverseWrapper() = default;
  // P/2 + 1 complex inputs to P real outputs, each multiplied by 1/P.
  virtual void Transform(const std::complex<float>* in, float* out) = 0;
  virtual int input_size() const = 0;
  virtual int output_size() const = 0;
};

class RealFftWrapperFactory {
 public:
  virtual ~RealFftWrapperFactory() = default;
  // The transform size is ComputeFftSize(size).
  virtual std::unique_ptr<RealFftWrapper> CreateForward(int size) = 0;
  virtual std::unique_ptr<RealFftInverseWrapper> CreateInverse(int size) = 0;
};

// Smallest power of two not below |frame_size|, and at least 2. |frame_size| must be
// in 1 .. KissRealFftWrapper::kMaxFrameSize.
int ComputeFftSize(int frame_size);

class KissRealFftWrapper : public RealFftWrapper {
 public:
  static constexpr int kMaxFrameSize = 1 << 30;

  explicit KissRealFftWrapper(int size);
  ~KissRealFftWrapper() override;
  KissRealFftWrapper(const KissRealFftWrapper&) = delete;
  KissRealFftWrapper& operator=(const KissRealFftWrapper&) = delete;

  void Transform(const float* in, std::complex<float>* out) override;
  int input_size() const override { return input_size_; }
  int output_size() const override { return output_size_; }

 private:
  int input_size_;
  int output_size_;
  kiss_fftr_state* kiss_struct_;
};

class KissRealFftInverseWrapper : public RealFftInverseWrapper {
 public:
  explicit KissRealFftInverseWrapper(int size);
  ~KissRealFftInverseWrapper() override;
  KissRealFftInverseWrapper(const KissRealFftInverseWrapper&) = delete;
  KissRealFftInverseWrapper& operator=(const KissRealFftInverseWrapper&) = delete;

  void Transform(const std::complex<float>* in, float* out) override;
  int input_size() const override { return input_size_; }
  int output_size() const override { return output_size_; }

 private:
  int output_size_;
  int input_size_;
  float scale_;
  kiss_fftr_state* kiss_struct_;
};

class KissRealFftWrapperFactory : public RealFftWrapperFactory {
 public:
  std::unique_ptr<RealFftWrapper> CreateForward(int size) override;
  std::unique_ptr<RealFftInverseWrapper> CreateInverse(int size) override;
};

}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_ECHO_KISS_FFT_WRAPPER_H_
