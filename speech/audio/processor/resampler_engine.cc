/*
 * Converts mono float audio between sample rates, pulling input through a read callback. Three
 * fixed ratios run through decimating FIR stages that carry unfinished windows from call to call;
 * other rates use an interpolated windowed-sinc kernel fed in fixed-size reads. A caller asks
 * OutputFramesForInput what the waiting input yields, then passes that count to Resample. For the
 * fixed ratios the answer depends on history that Resample changes, so it must be asked anew
 * before each call.
 */
#include "speech/audio/processor/resampler_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/logging.h"

namespace speech {
namespace audio {

namespace {

inline float Clamp(float y) {
  if (y > 1.0f) y = 1.0f;
  if (y <= -1.0f) y = -1.0f;
  return y;
}

}  // namespace

// x(k) is the window sample k places from the centre.
float Kernel48To16(const float* w) {
  // Offsets 3 and 6 have zero weight and are left out. The weights add up to about 1.13, so a
  // constant input of 0.9 already reaches the clamp. Regrouping the additions can change the last
  // bits of the result.
  const float* x = w + 8;
  constexpr float c0 = 0.358154296875f, c1 = 0.29522705078125f, c2 = 0.14068603515625f,
                  c4 = -0.06640625f, c5 = -0.0458373986184597f, c7 = 0.03125f;
  const float y = ((((c0 * x[0] + c1 * (x[1] + x[-1])) + c2 * (x[2] + x[-2])) +
                    c4 * (x[4] + x[-4])) +
                   c5 * (x[5] + x[-5])) +
                  c7 * (((x[7] + x[-7]) + x[8]) + x[-8]);
  return Clamp(y);
}

float Kernel96To48(const float* w) {
  // Apart from the centre, only odd offsets carry weight; offset 9 reuses c7 with its sign
  // flipped.
  const float* x = w + 9;
  constexpr float c0 = 0.48876953125f, c1 = 0.30859375f, c3 = -0.09716796875f,
                  c5 = 0.05126953125f, c7 = -0.02783202938735485f;
  const float y = (((c0 * x[0] + c1 * (x[1] + x[-1])) + c3 * (x[3] + x[-3])) +
                   c5 * (x[5] + x[-5])) +
                  c7 * (((x[7] + x[-7]) - x[9]) - x[-9]);
  return Clamp(y);
}

float Kernel96To16StageA(const float* w) {
  const float* x = w + 1;
  return Clamp((x[0] + (x[1] + x[-1]) * 0.5f) * 0.5f);
}

float Kernel96To16StageB(const float* w) {
  const float* x = w + 12;
  constexpr float h0 = 0.30078125f, h1 = 0.2578125f, h2 = 0.140625f, h3 = 0.015625f,
                  h4 = -0.0625f, h7 = 0.019531000405550003f, h8 = 0.0390625f,
                  h9 = 0.0234375f;
  const float y =
      ((((((h0 * x[0] + h1 * (x[1] + x[-1])) + h2 * (x[2] + x[-2])) +
          h3 * (((((x[3] + x[-3]) - x[6]) - x[-6]) - x[12]) - x[-12])) +
         h4 * (((x[4] + x[-4]) + x[5]) + x[-5])) +
        h7 * (x[7] + x[-7])) +
       h8 * (x[8] + x[-8])) +
      h9 * (x[9] + x[-9]);
  return Clamp(y);
}

// ---------------------------------------------------------------------------

DecimatingStage::DecimatingStage(int taps, int step, int priming, int reserve, Kernel kernel)
    : taps_(taps), step_(step), priming_(priming), reserve_(reserve), kernel_(kernel) {
  Reset();
}

// With (taps - 1) / 2 priming zeros, 8 for 17 taps, the first window is centred on the first input
// sample. The converters reserve 2 * (taps - 1), enough for an old history plus the samples
// Process appends, so Process does not reallocate.
void DecimatingStage::Reset() {
  history_.assign(priming_, 0.0f);
  history_.reserve(reserve_);
}

// Between calls history_ begins at the next window's first sample and holds fewer than taps_
// samples. All input is consumed even when capacity stops the output early, so outputs that do not
// fit are lost.
int DecimatingStage::Process(const float* input, int n, float* output, int capacity) {
  const int h = static_cast<int>(history_.size());
  const int total = h + n;
  if (total < taps_) {
    history_.insert(history_.end(), input, input + n);
    return 0;
  }
  // Every window start is a multiple of the step, counted from the history start.
  const int count = (total - taps_) / step_ + 1;
  // For 17 taps, step 3, h = 8 and n = 480, count is 471 / 3 + 1 = 158; the windows advance 474
  // samples and leave 14.
  int produced = 0;
  if (n < taps_) {
    history_.insert(history_.end(), input, input + n);
    for (int k = 0; k < count && produced < capacity; ++k)
      output[produced++] = kernel_(&history_[static_cast<size_t>(k) * step_]);
    history_.erase(history_.begin(), history_.begin() + static_cast<size_t>(count) * step_);
    return produced;
  }
  // A long block: only the windows that start in the old history are copied.
  const int r = (h + step_ - 1) % step_;
  // Counts the window starts below h. For 17 taps, h = 8 and step 3 they are 0, 3 and 6, and r is
  // 1: the last one needs 15 new samples, and the first window wholly inside input starts at 1.
  const int in_history = (h + step_ - 1) / step_;
  history_.insert(history_.end(), input, input + (taps_ - 1 - r));
  for (int k = 0; k < in_history && produced < capacity; ++k)
    output[produced++] = kernel_(&history_[static_cast<size_t>(k) * step_]);
  for (int pos = step_ - 1 - r; pos + taps_ <= n && produced < capacity; pos += step_)
    output[produced++] = kernel_(input + pos);
  // At most taps_ - 1 samples remain and n is at least taps_, so the remainder lies entirely in
  // input and the old history can be overwritten.
  const int next_start = count * step_ - h;
  history_.assign(input + next_start, input + n);
  return produced;
}

namespace {

class Converter48To16 : public TindleConverter {
 public:
  Converter48To16() : stage_(17, 3, 8, 32, Kernel48To16) {}
  void Reset() override { stage_.Reset(); }
  int Process(const float* input, int n, float* output, int capacity) override {
    return stage_.Process(input, n, output, capacity);
  }
  // The 14 is 17 taps minus step 3, which turns the stage's (total - 17) / 3 + 1 into one
  // division; totals of 14 to 16 round down to 0.
  int OutputFramesForInput(int n) const override {
    return std::max(0, n + stage_.history_size() - 14) / 3;
  }
  int InputFramesForOutput(int m) const override {
    if (m < 1) return 0;
    return std::max(0, 3 * m - stage_.history_size() + 14);
  }
  // Equals the frames taken in minus three per output: after 480 frames and 158 outputs, 14 - 8 =
  // 6.
  int PendingInputFrames() const override { return stage_.history_size() - 8; }

 private:
  DecimatingStage stage_;
};

class Converter96To48 : public TindleConverter {
 public:
  Converter96To48() : stage_(19, 2, 9, 36, Kernel96To48) {}
  void Reset() override { stage_.Reset(); }
  int Process(const float* input, int n, float* output, int capacity) override {
    return stage_.Process(input, n, output, capacity);
  }
  int OutputFramesForInput(int n) const override {
    return std::max(0, n + stage_.history_size() - 17) / 2;
  }
  int InputFramesForOutput(int m) const override {
    if (m < 1) return 0;
    return std::max(0, 2 * m - stage_.history_size() + 17);
  }
  int PendingInputFrames() const override { return stage_.history_size() - 9; }

 private:
  DecimatingStage stage_;
};

class Converter96To16 : public TindleConverter {
 public:
  Converter96To16()
      : stage_a_(3, 2, 1, 4, Kernel96To16StageA), stage_b_(25, 3, 12, 48, Kernel96To16StageB) {}
  void Reset() override {
    stage_a_.Reset();
    stage_b_.Reset();
    intermediate_.clear();
  }
  int Process(const float* input, int n, float* output, int capacity) override {
    // Stage A holds 1 or 2 samples between calls, so it yields at most (n + 1) / 2 and nothing is
    // cut off here.
    intermediate_.resize(static_cast<size_t>(n + 1) / 2);
    const int size = static_cast<int>(intermediate_.size());
    const int a = stage_a_.Process(input, n, intermediate_.data(), size);
    return stage_b_.Process(intermediate_.data(), std::min(size, a), output, capacity);
  }
  // Chains both predictions: a first block of 960 frames gives 480 samples from stage A, then (12
  // + 480 - 22) / 3 = 156 outputs.
  int OutputFramesForInput(int n) const override {
    const int a = std::max(0, n + stage_a_.history_size() - 1);
    return std::max(0, stage_b_.history_size() + a / 2 - 22) / 3;
  }
  int InputFramesForOutput(int m) const override {
    if (m < 1) return 0;
    return std::max(0, 2 * std::max(0, 3 * m - stage_b_.history_size() + 22) -
                           stage_a_.history_size() + 1);
  }
  // Counted in 96 kHz frames, so each stage B sample weighs two. The 25 cancels the priming zeros,
  // 1 + 2 * 12.
  int PendingInputFrames() const override {
    return stage_a_.history_size() + 2 * stage_b_.history_size() - 25;
  }

 private:
  DecimatingStage stage_a_;
  DecimatingStage stage_b_;
  std::vector<float> intermediate_;
};

}  // namespace

std::unique_ptr<TindleConverter> CreateTindleConverter(int input_rate, int output_rate) {
  if (input_rate == 48000 && output_rate == 16000) return std::make_unique<Converter48To16>();
  if (input_rate == 96000 && output_rate == 48000) return std::make_unique<Converter96To48>();
  if (input_rate == 96000 && output_rate == 16000) return std::make_unique<Converter96To16>();
  return nullptr;
}

TindleResamplerEngine::TindleResamplerEngine(std::unique_ptr<TindleConverter> converter,
                                             ResamplerReadCallback read)
    : converter_(std::move(converter)), read_(std::move(read)) {}

TindleResamplerEngine::~TindleResamplerEngine() = default;

int TindleResamplerEngine::OutputFramesForInput(int input_frames) const {
  return converter_->OutputFramesForInput(input_frames);
}

double TindleResamplerEngine::PendingInputFrames() const {
  return converter_->PendingInputFrames();
}

// Takes in all available frames whatever output_frames says. The count from Process is dropped, so
// asking for more than OutputFramesForInput predicted leaves the end of destination unwritten.
void TindleResamplerEngine::Resample(int available_frames, int output_frames,
                                     float* destination) {
  scratch_.resize(available_frames);
  read_.Run(available_frames, scratch_.data());
  converter_->Process(scratch_.data(), available_frames, destination, output_frames);
}

std::unique_ptr<ResamplerEngine> TindleResamplerEngineFactory::Create(
    int input_rate, int output_rate, ResamplerReadCallback read) {
  std::unique_ptr<TindleConverter> converter = CreateTindleConverter(input_rate, output_rate);
  if (!converter) return nullptr;
  return std::make_unique<TindleResamplerEngine>(std::move(converter), std::move(read));
}

// ---------------------------------------------------------------------------

namespace {
constexpr int kBlockBase = WindowedSincResampler::kKernelSize / 2;  // 16.
}  // namespace

WindowedSincResampler::WindowedSincResampler(double ratio, int frames_per_read,
                                             ResamplerReadCallback read)
    : ratio_(ratio),
      read_(std::move(read)),
      frames_per_read_(frames_per_read),
      input_buffer_size_(frames_per_read + kKernelSize),
      input_buffer_(input_buffer_size_, 0.0f) {
  // The cutoff as a fraction of the input Nyquist frequency: 44100 to 16000 gives 0.9 / 2.75625 =
  // 0.327, or 7200 Hz, under the output's 8000 Hz.
  const double scale = ratio_ > 1.0 ? 0.9 / ratio_ : 0.9;
  // The extra last row is needed because Resample also reads row o + 1. Resample picks rows by
  // multiplying by kKernelOffsetCount, so the 1/32 step below has to agree with it.
  for (int i = 0; i <= kKernelOffsetCount; ++i) {
    const float s = static_cast<float>(i) * 0.03125f;
    for (int k = 0; k < kKernelSize; ++k) {
      const int index = i * kKernelSize + k;
      const float argument = static_cast<float>(
          static_cast<double>(static_cast<float>(k - 16) - s) * M_PI);
      const double x = static_cast<double>((static_cast<float>(k) - s) * 0.03125f);
      const float window = static_cast<float>(
          (std::cos(2.0 * M_PI * x) * -0.5 + 0.42) + std::cos(4.0 * M_PI * x) * 0.08);
      const double sinc = argument == 0.0f
                              ? scale
                              : std::sin(scale * argument) / static_cast<double>(argument);
      sinc_table_[index] = argument;
      window_table_[index] = window;
      kernel_table_[index] = static_cast<float>(sinc * window);
    }
  }
  SetLayout(kBlockBase);
}

WindowedSincResampler::~WindowedSincResampler() = default;

// For 64-frame reads, target 16 gives a tail at 48 and 48 frames per block; target 32 gives a tail
// at 64 and 64 frames per block, and fills the 96-sample buffer exactly.
void WindowedSincResampler::SetLayout(int read_target) {
  read_target_ = read_target;
  tail_start_ = read_target_ + frames_per_read_ - kKernelSize;
  block_end_ = read_target_ + frames_per_read_ - kKernelSize / 2;
  block_frames_ = block_end_ - kBlockBase;
  outputs_per_block_ = static_cast<int>(block_frames_ / ratio_);
}

void WindowedSincResampler::SetSteadyLayout() { SetLayout(kKernelSize); }

float WindowedSincResampler::InterpolatedDot(const float* input, const float* kernel1,
                                             const float* kernel2, double factor) {
  float s1 = 0.0f;
  float s2 = 0.0f;
  for (int k = 0; k < kKernelSize; ++k) s1 += input[k] * kernel1[k];
  for (int k = 0; k < kKernelSize; ++k) s2 += input[k] * kernel2[k];
  return static_cast<float>((1.0 - factor) * s1 + factor * s2);
}

void WindowedSincResampler::Resample(int output_frames, float* destination) {
  if (output_frames == 0) return;
  if (!primed_) {
    read_.Run(frames_per_read_, input_buffer_.data() + read_target_);
    primed_ = true;
  }
  int remaining = output_frames;
  for (;;) {
    while (static_cast<int>(read_position_) < block_frames_) {
      const int j = static_cast<int>(read_position_);
      // Position 2.75625 gives j = 2 and, with 32 offsets, f = 24.2, so rows 24 and 25 are blended
      // with t = 0.2.
      const double f = (read_position_ - j) * kKernelOffsetCount;
      const int o = static_cast<int>(f);
      const double t = f - o;
      *destination++ =
          InterpolatedDot(input_buffer_.data() + j, kernel_table_ + o * kKernelSize,
                          kernel_table_ + (o + 1) * kKernelSize, t);
      read_position_ += ratio_;
      if (--remaining == 0) return;
    }
    // The position and the tail must move by the old layout's numbers, so the switch comes after
    // both, yet before the read, which has to land right behind the copied samples.
    read_position_ -= block_frames_;
    std::memcpy(input_buffer_.data(), input_buffer_.data() + tail_start_,
                sizeof(float) * kKernelSize);
    if (read_target_ == kBlockBase) SetSteadyLayout();
    read_.Run(frames_per_read_, input_buffer_.data() + read_target_);
  }
}

WindowedSincEngine::WindowedSincEngine(std::unique_ptr<WindowedSincResampler> resampler)
    : resampler_(std::move(resampler)) {}

WindowedSincEngine::~WindowedSincEngine() = default;

// Counts whole reads only: at ratio 2.75625, 441 frames hold 6 reads of 64, giving 6 * 23 = 138
// outputs.
int WindowedSincEngine::OutputFramesForInput(int input_frames) const {
  return resampler_->outputs_per_block() * (input_frames / resampler_->frames_per_read());
}

// Can fall below zero: the next block is read only when another output needs it, so the position
// may already have passed the block's end.
double WindowedSincEngine::PendingInputFrames() const {
  if (!resampler_->primed()) return 0.0;
  return resampler_->frames_per_read() - resampler_->read_position();
}

// The resampler pulls a block whenever it runs out and ignores available_frames, so too large an
// output_frames asks the callback for more than is waiting.
void WindowedSincEngine::Resample(int available_frames, int output_frames,
                                  float* destination) {
  resampler_->Resample(output_frames, destination);
}

std::unique_ptr<ResamplerEngine> WindowedSincEngineFactory::Create(int input_rate,
                                                                   int output_rate,
                                                                   ResamplerReadCallback read) {
  auto resampler = std::make_unique<WindowedSincResampler>(
      static_cast<double>(input_rate) / output_rate, 64, std::move(read));
  // Set before the first read, so that the first block also advances 64 frames and
  // outputs_per_block stays constant. In return, the first output is centred 16 frames before the
  // first input frame.
  resampler->SetSteadyLayout();
  return std::make_unique<WindowedSincEngine>(std::move(resampler));
}

std::vector<std::unique_ptr<ResamplerEngineFactory>> CreateResamplerEngineFactories() {
  // The windowed-sinc factory takes any rate pair, so placed first it would hide the fixed-ratio
  // one from a search that stops at the first engine.
  std::vector<std::unique_ptr<ResamplerEngineFactory>> factories;
  factories.push_back(std::make_unique<TindleResamplerEngineFactory>());
  factories.push_back(std::make_unique<WindowedSincEngineFactory>());
  return factories;
}

}  // namespace audio
}  // namespace speech
