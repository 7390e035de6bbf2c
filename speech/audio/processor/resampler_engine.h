// Single-channel resampler engines used by the resampler stages: a fixed-ratio
// family of hand-set FIR decimators (48000→16000, 96000→48000, 96000→16000) and a
// windowed-sinc interpolator for any ratio. Engines pull their input through a read
// callback and keep what they have not used between calls.
//
// An engine belongs to one channel of one stage and is used on that stage's thread.
// Nothing here knows about audio buffers or stages. The numerics are pinned: sums
// run in single precision in the order written, so the files are built without
// fast-math.
#ifndef SPEECH_AUDIO_PROCESSOR_RESAMPLER_ENGINE_H_
#define SPEECH_AUDIO_PROCESSOR_RESAMPLER_ENGINE_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "base/callback.h"

namespace speech {
namespace audio {

// Copies the channel's next |frames| input samples to |destination|.
using ResamplerReadCallback = base::RepeatingCallback<void(int frames, float* destination)>;

class ResamplerEngine {
 public:
  virtual ~ResamplerEngine() = default;
  // Output frames the engine can produce from |input_frames| available frames.
  virtual int OutputFramesForInput(int input_frames) const = 0;
  // Input frames already pulled that lie beyond the input position of the next
  // output frame.
  virtual double PendingInputFrames() const = 0;
  // Writes |output_frames| samples to |destination|, pulling input as needed;
  // |available_frames| is what the callback can supply.
  virtual void Resample(int available_frames, int output_frames, float* destination) = 0;
};

class ResamplerEngineFactory {
 public:
  virtual ~ResamplerEngineFactory() = default;
  // Null when this factory does not handle the rate pair.
  virtual std::unique_ptr<ResamplerEngine> Create(int input_rate, int output_rate,
                                                  ResamplerReadCallback read) = 0;
};

// The list both stages use: the fixed-ratio factory, then the windowed-sinc one.
std::vector<std::unique_ptr<ResamplerEngineFactory>> CreateResamplerEngineFactories();

// ---------------------------------------------------------------------------
// Fixed-ratio family.

class TindleConverter {
 public:
  virtual ~TindleConverter() = default;
  virtual void Reset() = 0;
  // Filters |input_count| samples; writes at most |output_capacity| outputs and
  // returns how many it wrote.
  virtual int Process(const float* input, int input_count, float* output,
                      int output_capacity) = 0;
  virtual int OutputFramesForInput(int input_frames) const = 0;
  virtual int InputFramesForOutput(int output_frames) const = 0;
  virtual int PendingInputFrames() const = 0;
};

// One decimating FIR stage: T taps, step D, a history primed with zeros.
class DecimatingStage {
 public:
  using Kernel = float (*)(const float* window);

  DecimatingStage(int taps, int step, int priming, int reserve, Kernel kernel);
  void Reset();
  int Process(const float* input, int input_count, float* output, int output_capacity);
  int history_size() const { return static_cast<int>(history_.size()); }

 private:
  const int taps_;
  const int step_;
  const int priming_;
  const int reserve_;
  const Kernel kernel_;
  std::vector<float> history_;
};

// The kernels, exposed for tests: each reads the window starting at |window|.
float Kernel48To16(const float* window);
float Kernel96To48(const float* window);
float Kernel96To16StageA(const float* window);
float Kernel96To16StageB(const float* window);

// Null for a rate pair without a fixed-ratio converter.
std::unique_ptr<TindleConverter> CreateTindleConverter(int input_rate, int output_rate);

class TindleResamplerEngine : public ResamplerEngine {
 public:
  TindleResamplerEngine(std::unique_ptr<TindleConverter> converter,
                        ResamplerReadCallback read);
  ~TindleResamplerEngine() override;
  int OutputFramesForInput(int input_frames) const override;
  double PendingInputFrames() const override;
  void Resample(int available_frames, int output_frames, float* destination) override;

 private:
  std::unique_ptr<TindleConverter> converter_;
  ResamplerReadCallback read_;
  std::vector<float> scratch_;
};

class TindleResamplerEngineFactory : public ResamplerEngineFactory {
 public:
  std::unique_ptr<ResamplerEngine> Create(int input_rate, int output_rate,
                                          ResamplerReadCallback read) override;
};

// ---------------------------------------------------------------------------
// Windowed-sinc family.

class WindowedSincResampler {
 public:
  static constexpr int kKernelSize = 32;
  static constexpr int kKernelOffsetCount = 32;
  static constexpr int kTableSize = kKernelSize * (kKernelOffsetCount + 1);  // 1056.

  // |ratio| is input rate / output rate. Starts in the first-load layout.
  WindowedSincResampler(double ratio, int frames_per_read, ResamplerReadCallback read);
  ~WindowedSincResampler();

  // Moves the first read behind a full kernel of zeros (64 frames per block).
  void SetSteadyLayout();
  void Resample(int output_frames, float* destination);

  static float InterpolatedDot(const float* input, const float* kernel1,
                               const float* kernel2, double factor);

  double ratio() const { return ratio_; }
  double read_position() const { return read_position_; }
  bool primed() const { return primed_; }
  int frames_per_read() const { return frames_per_read_; }
  int block_frames() const { return block_frames_; }
  int outputs_per_block() const { return outputs_per_block_; }
  const float* kernel_table() const { return kernel_table_; }
  const float* sinc_table() const { return sinc_table_; }
  const float* window_table() const { return window_table_; }

 private:
  void SetLayout(int read_target);

  const double ratio_;
  double read_position_ = 0.0;
  bool primed_ = false;
  ResamplerReadCallback read_;
  const int frames_per_read_;
  int block_frames_ = 0;
  int outputs_per_block_ = 0;
  const int input_buffer_size_;
  alignas(16) float kernel_table_[kTableSize];
  alignas(16) float sinc_table_[kTableSize];
  alignas(16) float window_table_[kTableSize];
  std::vector<float> input_buffer_;
  int read_target_ = 0;
  int tail_start_ = 0;
  int block_end_ = 0;
};

class WindowedSincEngine : public ResamplerEngine {
 public:
  explicit WindowedSincEngine(std::unique_ptr<WindowedSincResampler> resampler);
  ~WindowedSincEngine() override;
  int OutputFramesForInput(int input_frames) const override;
  double PendingInputFrames() const override;
  void Resample(int available_frames, int output_frames, float* destination) override;

  const WindowedSincResampler& resampler() const { return *resampler_; }

 private:
  std::unique_ptr<WindowedSincResampler> resampler_;
};

class WindowedSincEngineFactory : public ResamplerEngineFactory {
 public:
  std::unique_ptr<ResamplerEngine> Create(int input_rate, int output_rate,
                                          ResamplerReadCallback read) override;
};

}  // namespace audio
}  // namespace speech

#endif  // SPEECH_AUDIO_PROCESSOR_RESAMPLER_ENGINE_H_
