// The resampler engines side by side with libsamplerate (SRC_SINC_FASTEST,
// SRC_SINC_MEDIUM_QUALITY) and the speexdsp resampler (quality 3 and 5), all on the
// same seeded input in 10 ms mono float blocks with state kept across blocks.
//
// Every row also carries the method's quality, measured once on its own signals:
//   snr1k / snr_multi        SNR of a 1 kHz tone and of a multi-tone against the exact
//                            analytic signal, after the best time shift and skipping the
//                            first 100 ms; the "_fit" forms after a least-squares gain
//                            fit, the plain forms with the gain error counted;
//   delay                    that shift, in output samples (the method's delay);
//   stop_db                  the worst stop-band rejection (input level minus output
//                            level) over tones between the two Nyquist frequencies; for
//                            8 kHz → 16 kHz, the level of a 3 kHz tone's image at 5 kHz;
//   ripple_db                passband ripple (max minus min gain) from 100 Hz to 7 kHz,
//                            or to 3.4 kHz for 8 kHz input, in 100 Hz steps.
// ns_per_out is the time per output sample; the row's own time is per 10 ms block.
#include <samplerate.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/callback_helpers.h"
#include "base/logging.h"
#include "benchmark/benchmark.h"
#include "speech/audio/processor/resampler_engine.h"
#include "speech/audio/processor/resampler_stages.h"

namespace speech {
namespace audio {
namespace {

constexpr double kAmplitude = 0.5;  // The fixed-ratio clamp never engages.

// One streaming mono converter.
class Method {
 public:
  virtual ~Method() = default;
  // Converts one block; returns the number of output frames written.
  virtual int Process(const float* input, int frames, float* output, int capacity) = 0;
};

// Drives one of our engines the way a stage does: input queued, the engine pulling it
// through its read callback.
class EngineMethod : public Method {
 public:
  EngineMethod(ResamplerEngineFactory* factory, int in_rate, int out_rate) {
    engine_ = factory->Create(in_rate, out_rate,
                              base::BindRepeating(&EngineMethod::Read, base::Unretained(this)));
    CHECK(engine_);
  }

  int Process(const float* input, int frames, float* output, int capacity) override {
    queue_.insert(queue_.end(), input, input + frames);
    const int available = static_cast<int>(queue_.size() - head_);
    const int n = engine_->OutputFramesForInput(available);
    CHECK_LE(n, capacity);
    engine_->Resample(available, n, output);
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
    return n;
  }

 private:
  void Read(int frames, float* destination) {
    CHECK_LE(head_ + frames, queue_.size());
    std::memcpy(destination, queue_.data() + head_, sizeof(float) * frames);
    head_ += frames;
  }

  std::unique_ptr<ResamplerEngine> engine_;
  std::vector<float> queue_;
  size_t head_ = 0;
};

class SrcMethod : public Method {
 public:
  SrcMethod(int converter, int in_rate, int out_rate)
      : ratio_(static_cast<double>(out_rate) / in_rate) {
    int error = 0;
    state_ = src_new(converter, 1, &error);
    CHECK(state_) << src_strerror(error);
  }
  ~SrcMethod() override { src_delete(state_); }

  int Process(const float* input, int frames, float* output, int capacity) override {
    SRC_DATA data = {};
    data.data_in = input;
    data.input_frames = frames;
    data.data_out = output;
    data.output_frames = capacity;
    data.src_ratio = ratio_;
    const int error = src_process(state_, &data);
    CHECK_EQ(error, 0) << src_strerror(error);
    CHECK_EQ(data.input_frames_used, frames);
    return static_cast<int>(data.output_frames_gen);
  }

 private:
  const double ratio_;
  SRC_STATE* state_ = nullptr;
};

class SpeexMethod : public Method {
 public:
  SpeexMethod(int quality, int in_rate, int out_rate) {
    int error = 0;
    state_ = speex_resampler_init(1, in_rate, out_rate, quality, &error);
    CHECK(state_) << speex_resampler_strerror(error);
  }
  ~SpeexMethod() override { speex_resampler_destroy(state_); }

  int Process(const float* input, int frames, float* output, int capacity) override {
    spx_uint32_t in_len = frames;
    spx_uint32_t out_len = capacity;
    speex_resampler_process_float(state_, 0, input, &in_len, output, &out_len);
    CHECK_EQ(in_len, static_cast<spx_uint32_t>(frames));
    return static_cast<int>(out_len);
  }

 private:
  SpeexResamplerState* state_ = nullptr;
};

using MethodMaker = std::function<std::unique_ptr<Method>(int in_rate, int out_rate)>;

struct MethodInfo {
  const char* name;
  MethodMaker make;
  bool fixed_ratio_only;
};

const std::vector<MethodInfo>& Methods() {
  static const auto* methods = new std::vector<MethodInfo>{
      {"ours_fixed",
       [](int in, int out) -> std::unique_ptr<Method> {
         static TindleResamplerEngineFactory factory;
         return std::make_unique<EngineMethod>(&factory, in, out);
       },
       true},
      {"ours_sinc",
       [](int in, int out) -> std::unique_ptr<Method> {
         static WindowedSincEngineFactory factory;
         return std::make_unique<EngineMethod>(&factory, in, out);
       },
       false},
      {"src_fastest",
       [](int in, int out) -> std::unique_ptr<Method> {
         return std::make_unique<SrcMethod>(SRC_SINC_FASTEST, in, out);
       },
       false},
      {"src_medium",
       [](int in, int out) -> std::unique_ptr<Method> {
         return std::make_unique<SrcMethod>(SRC_SINC_MEDIUM_QUALITY, in, out);
       },
       false},
      {"speex_q3",
       [](int in, int out) -> std::unique_ptr<Method> {
         return std::make_unique<SpeexMethod>(3, in, out);
       },
       false},
      {"speex_q5",
       [](int in, int out) -> std::unique_ptr<Method> {
         return std::make_unique<SpeexMethod>(5, in, out);
       },
       false},
  };
  return *methods;
}

struct RatePair {
  int in_rate;
  int out_rate;
  bool fixed_ratio;
};

constexpr RatePair kPairs[] = {{48000, 16000, true},
                               {96000, 48000, true},
                               {96000, 16000, true},
                               {44100, 16000, false},
                               {8000, 16000, false}};

int BlockFrames(int rate) { return rate / 100; }
int OutputCapacity(const RatePair& pair) {
  return BlockFrames(pair.in_rate) * pair.out_rate / pair.in_rate + 128;
}

// ---------------------------------------------------------------------------
// Signals and measurements.

struct Tone {
  double freq;
  double amplitude;
  double phase;
};

double Evaluate(const std::vector<Tone>& tones, double seconds) {
  double v = 0;
  for (const Tone& t : tones) v += t.amplitude * std::sin(2 * M_PI * t.freq * seconds + t.phase);
  return v;
}

std::vector<float> Synthesize(const std::vector<Tone>& tones, int rate, double seconds) {
  std::vector<float> out(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(Evaluate(tones, static_cast<double>(i) / rate));
  return out;
}

// Runs |input| through a fresh method in 10 ms blocks.
std::vector<float> Convert(const MethodMaker& make, const RatePair& pair,
                           const std::vector<float>& input) {
  auto method = make(pair.in_rate, pair.out_rate);
  const int block = BlockFrames(pair.in_rate);
  std::vector<float> out, chunk(OutputCapacity(pair));
  for (size_t pos = 0; pos + block <= input.size(); pos += block) {
    const int n = method->Process(input.data() + pos, block, chunk.data(),
                                  static_cast<int>(chunk.size()));
    out.insert(out.end(), chunk.begin(), chunk.begin() + n);
  }
  return out;
}

std::vector<Tone> MultiTone(const RatePair& pair) {
  // Log-spaced, so no tone is a harmonic of another and the best shift is unique.
  const bool narrow = pair.in_rate == 8000;
  const int count = narrow ? 6 : 10;
  const double low = narrow ? 150 : 200, high = narrow ? 3400 : 6900;
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> phase(0, 2 * M_PI);
  std::vector<Tone> tones;
  for (int i = 0; i < count; ++i) {
    const double freq = low * std::pow(high / low, static_cast<double>(i) / (count - 1));
    tones.push_back({freq, kAmplitude / count, phase(rng)});
  }
  return tones;
}

struct Snr {
  double plain_db;
  double fit_db;
};

// SNR of |output| against the analytic |tones| delayed by |delay| output samples,
// from 100 ms on.
Snr MeasureSnr(const std::vector<float>& output, const std::vector<Tone>& tones, int out_rate,
               double delay) {
  const size_t begin = out_rate / 10;
  const size_t end = output.size() > 64 ? output.size() - 64 : 0;
  std::vector<double> reference(end - begin);
  double yr = 0, rr = 0;
  for (size_t n = begin; n < end; ++n) {
    const double r = Evaluate(tones, (n - delay) / out_rate);
    reference[n - begin] = r;
    yr += output[n] * r;
    rr += r * r;
  }
  // Residuals summed directly: a difference of large sums would cancel.
  const double gain = yr / rr;
  double plain_noise = 0, fit_noise = 0;
  for (size_t n = begin; n < end; ++n) {
    const double r = reference[n - begin];
    plain_noise += (output[n] - r) * (output[n] - r);
    fit_noise += (output[n] - gain * r) * (output[n] - gain * r);
  }
  return {10 * std::log10(rr / std::max(plain_noise, 1e-30)),
          10 * std::log10(gain * gain * rr / std::max(fit_noise, 1e-30))};
}

// The shift (in output samples) that best aligns |output| with |tones|: integer lags
// by correlation, then a golden-section search for the fraction.
double FindDelay(const std::vector<float>& output, const std::vector<Tone>& tones,
                 int out_rate) {
  const int min_lag = -32, max_lag = out_rate / 100;
  const size_t begin = out_rate / 10;
  const size_t end = output.size() > 64 ? output.size() - 64 : 0;
  std::vector<double> reference(end - begin + (max_lag - min_lag) + 1);
  // reference[k] is the analytic signal at output sample begin - max_lag + k.
  for (size_t k = 0; k < reference.size(); ++k)
    reference[k] = Evaluate(tones, (static_cast<double>(begin) - max_lag + k) / out_rate);
  int best_lag = 0;
  double best = -1e300;
  for (int lag = min_lag; lag <= max_lag; ++lag) {
    double c = 0;
    for (size_t n = begin; n < end; ++n) c += output[n] * reference[n - begin + max_lag - lag];
    if (c > best) {
      best = c;
      best_lag = lag;
    }
  }
  auto score = [&](double delay) { return MeasureSnr(output, tones, out_rate, delay).fit_db; };
  double a = best_lag - 0.6, b = best_lag + 0.6;
  const double g = (std::sqrt(5.0) - 1) / 2;
  double c = b - g * (b - a), d = a + g * (b - a);
  double fc = score(c), fd = score(d);
  for (int i = 0; i < 30; ++i) {
    if (fc > fd) {
      b = d;
      d = c;
      fd = fc;
      c = b - g * (b - a);
      fc = score(c);
    } else {
      a = c;
      c = d;
      fc = fd;
      d = a + g * (b - a);
      fd = score(d);
    }
  }
  return (a + b) / 2;
}

// Amplitude of the steady-state response to a tone at |freq|: the tone is sent at two
// phases 90° apart and the two outputs' powers summed, which gives the amplitude
// exactly whatever the phase, even where the tone aliases onto DC.
double ResponseAmplitude(const MethodMaker& make, const RatePair& pair, double freq) {
  constexpr double kSeconds = 0.2;
  const auto sine = Convert(make, pair, Synthesize({{freq, kAmplitude, 0}}, pair.in_rate, kSeconds));
  const auto cosine =
      Convert(make, pair, Synthesize({{freq, kAmplitude, M_PI / 2}}, pair.in_rate, kSeconds));
  const size_t begin = pair.out_rate / 10;
  double sum = 0;
  size_t count = 0;
  for (size_t n = begin; n < std::min(sine.size(), cosine.size()); ++n, ++count)
    sum += static_cast<double>(sine[n]) * sine[n] + static_cast<double>(cosine[n]) * cosine[n];
  return count ? std::sqrt(sum / count) : 0;
}

// Amplitude of the |freq| component of |signal| from 100 ms on (Hann-windowed DFT).
double ComponentAmplitude(const std::vector<float>& signal, double freq, int rate) {
  const size_t begin = rate / 10;
  const size_t n = signal.size() - begin;
  std::complex<double> sum = 0;
  double weight = 0;
  for (size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * M_PI * i / (n - 1));
    sum += w * static_cast<double>(signal[begin + i]) *
           std::polar(1.0, -2 * M_PI * freq * static_cast<double>(begin + i) / rate);
    weight += w;
  }
  return 2 * std::abs(sum) / weight;
}

double Db(double ratio) { return 20 * std::log10(std::max(ratio, 1e-12)); }

double StopBandRejection(const MethodMaker& make, const RatePair& pair) {
  if (pair.in_rate < pair.out_rate) {
    // Upsampling: the image of a 3 kHz tone lands at 5 kHz.
    const auto out = Convert(make, pair, Synthesize({{3000, kAmplitude, 0}}, pair.in_rate, 1.0));
    return Db(kAmplitude / ComponentAmplitude(out, pair.in_rate - 3000.0, pair.out_rate));
  }
  std::vector<double> freqs;
  if (pair.out_rate == 16000) {
    freqs = {9000, 11000, 16000, 20000};
  } else {
    freqs = {26000, 32000, 40000};
  }
  double worst = 1e300;
  for (double f : freqs) {
    if (f >= pair.in_rate / 2.0) continue;
    worst = std::min(worst, Db(kAmplitude / ResponseAmplitude(make, pair, f)));
  }
  return worst;
}

double PassbandRipple(const MethodMaker& make, const RatePair& pair) {
  const double top = pair.in_rate == 8000 ? 3400 : 7000;
  double low = 1e300, high = -1e300;
  for (double f = 100; f <= top; f += 100) {
    const double gain = Db(ResponseAmplitude(make, pair, f) / kAmplitude);
    low = std::min(low, gain);
    high = std::max(high, gain);
  }
  return high - low;
}

struct Quality {
  Snr tone;
  Snr multi;
  double delay;
  double stop_db;
  double ripple_db;
};

Quality MeasureQuality(const MethodMaker& make, const RatePair& pair) {
  Quality q;
  const std::vector<Tone> multi = MultiTone(pair);
  const auto multi_out = Convert(make, pair, Synthesize(multi, pair.in_rate, 1.0));
  q.delay = FindDelay(multi_out, multi, pair.out_rate);
  q.multi = MeasureSnr(multi_out, multi, pair.out_rate, q.delay);
  const std::vector<Tone> tone = {{1000, kAmplitude, 0.3}};
  q.tone = MeasureSnr(Convert(make, pair, Synthesize(tone, pair.in_rate, 1.0)), tone,
                      pair.out_rate, q.delay);
  q.stop_db = StopBandRejection(make, pair);
  q.ripple_db = PassbandRipple(make, pair);
  return q;
}

// Measured once per row: the benchmark function runs several times while the
// iteration count settles.
const Quality& CachedQuality(const std::string& key, const MethodMaker& make,
                             const RatePair& pair) {
  static auto* cache = new std::map<std::string, Quality>;
  auto it = cache->find(key);
  if (it == cache->end()) it = cache->emplace(key, MeasureQuality(make, pair)).first;
  return it->second;
}

// One second of seeded noise, the speed input for every row.
std::vector<float> SpeedInput(int rate) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> dist(-kAmplitude, kAmplitude);
  std::vector<float> input(rate);
  for (float& v : input) v = dist(rng);
  return input;
}

void ReportQuality(benchmark::State& state, const Quality& q) {
  state.counters["snr1k_db"] = q.tone.plain_db;
  state.counters["snr1k_fit_db"] = q.tone.fit_db;
  state.counters["snr_multi_db"] = q.multi.plain_db;
  state.counters["snr_multi_fit_db"] = q.multi.fit_db;
  state.counters["delay"] = q.delay;
  state.counters["stop_db"] = q.stop_db;
  state.counters["ripple_db"] = q.ripple_db;
}

void RunConverter(benchmark::State& state, const MethodInfo& info, const RatePair& pair,
                  const std::string& key) {
  ReportQuality(state, CachedQuality(key, info.make, pair));
  const std::vector<float> input = SpeedInput(pair.in_rate);
  const int block = BlockFrames(pair.in_rate);
  const size_t blocks = input.size() / block;
  auto method = info.make(pair.in_rate, pair.out_rate);
  std::vector<float> output(OutputCapacity(pair));
  size_t index = 0;
  int64_t produced = 0;
  for (auto _ : state) {
    produced += method->Process(input.data() + (index % blocks) * block, block, output.data(),
                                static_cast<int>(output.size()));
    ++index;
    benchmark::DoNotOptimize(output.data());
  }
  state.counters["ns_per_out"] =
      benchmark::Counter(static_cast<double>(produced),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The `Resampler` stage over stereo 10 ms blocks, and its two engines alone: the
// difference is the stage's own share (the FIFO, buffers, timestamps).
void RunStage(benchmark::State& state, const RatePair& pair) {
  const std::vector<float> input = SpeedInput(pair.in_rate);
  const int block = BlockFrames(pair.in_rate);
  const size_t blocks = input.size() / block;
  Resampler stage(pair.out_rate, CreateResamplerEngineFactories());
  constexpr size_t kBatch = 256;
  std::vector<std::unique_ptr<AudioBuffer>> batch;
  size_t index = 0;
  auto refill = [&] {
    batch.clear();
    for (size_t i = 0; i < kBatch; ++i, ++index) {
      auto buffer =
          AudioBuffer::Create(BufferFormat(SampleFormat::PlanarFloat32, 2, pair.in_rate), block,
                              static_cast<int64_t>(index) * 10000);
      const float* source = input.data() + (index % blocks) * block;
      std::copy(source, source + block, buffer->channel<float>(0));
      std::reverse_copy(source, source + block, buffer->channel<float>(1));
      batch.push_back(std::move(buffer));
    }
    std::reverse(batch.begin(), batch.end());
  };
  refill();
  for (auto _ : state) {
    if (batch.empty()) {
      state.PauseTiming();
      refill();
      state.ResumeTiming();
    }
    auto out = stage.Resample(std::move(batch.back()));
    batch.pop_back();
    benchmark::DoNotOptimize(out.get());
  }
}

void RunEnginesStereo(benchmark::State& state, const RatePair& pair) {
  const std::vector<float> input = SpeedInput(pair.in_rate);
  std::vector<float> reversed(input.rbegin(), input.rend());
  const int block = BlockFrames(pair.in_rate);
  const size_t blocks = input.size() / block;
  std::vector<std::unique_ptr<ResamplerEngineFactory>> factories =
      CreateResamplerEngineFactories();
  std::unique_ptr<Method> left, right;
  for (auto& factory : factories) {
    if (factory->Create(pair.in_rate, pair.out_rate, base::DoNothing())) {
      left = std::make_unique<EngineMethod>(factory.get(), pair.in_rate, pair.out_rate);
      right = std::make_unique<EngineMethod>(factory.get(), pair.in_rate, pair.out_rate);
      break;
    }
  }
  std::vector<float> out_left(OutputCapacity(pair)), out_right(OutputCapacity(pair));
  size_t index = 0;
  for (auto _ : state) {
    const size_t offset = (index++ % blocks) * block;
    left->Process(input.data() + offset, block, out_left.data(),
                  static_cast<int>(out_left.size()));
    right->Process(reversed.data() + offset, block, out_right.data(),
                   static_cast<int>(out_right.size()));
    benchmark::DoNotOptimize(out_left.data());
    benchmark::DoNotOptimize(out_right.data());
  }
}

std::string PairName(const RatePair& pair) {
  return std::to_string(pair.in_rate) + "to" + std::to_string(pair.out_rate);
}

const bool kRegistered = [] {
  for (const RatePair& pair : kPairs) {
    for (const MethodInfo& info : Methods()) {
      if (info.fixed_ratio_only && !pair.fixed_ratio) continue;
      const std::string key = std::string(info.name) + "/" + PairName(pair);
      benchmark::RegisterBenchmark(("BM_Resample/" + key).c_str(),
                                   [&info, pair, key](benchmark::State& state) {
                                     RunConverter(state, info, pair, key);
                                   });
    }
  }
  for (const RatePair& pair : {kPairs[0], kPairs[3]}) {
    benchmark::RegisterBenchmark(("BM_StageStereo/" + PairName(pair)).c_str(),
                                 [pair](benchmark::State& state) { RunStage(state, pair); });
    benchmark::RegisterBenchmark(
        ("BM_EnginesStereo/" + PairName(pair)).c_str(),
        [pair](benchmark::State& state) { RunEnginesStereo(state, pair); });
  }
  return true;
}();

}  // namespace
}  // namespace audio
}  // namespace speech
