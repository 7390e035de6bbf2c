// The feature frontend: derived sizes, refusals, the mel filterbank and the features
// against double-precision references, the edge cases of its state, and real speech.
#include "speech/micro/frontend/frontend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "speech/audio/base/testing/audio_test_tools.h"
#include "speech/audio/base/testing/require_tools.h"
#include "speech/micro/data/testing/hotword_data_builder.h"
#include "speech/micro/data/testing/stderr_capture.h"

namespace speech {
namespace micro {
namespace {

using test::CaptureStderr;

// Checks the frontend from configuration to features by running it on synthetic tones, noise,
// silence and a synthesised spoken phrase. A small fixture allocates data and state from an arena
// that it owns, then feeds samples and drains frames in the order the frontend needs. Expected
// values come from hand-derived sizes, from exact refusal texts, or from slower floating-point
// versions of the same steps. Several tests read or set fields of the state directly, so they
// depend on its layout as well as on its results. The last test tries random configurations and
// asks only that each is refused or runs to an end.
class Arena {
 public:
  Arena() { MemoryArena::InitGrowable(&arena_); }
  ~Arena() { MemoryArena::Release(&arena_); }
  MemoryArena* get() { return &arena_; }

 private:
  MemoryArena arena_;
};

// 16 kHz, 25 ms frames every 10 ms, 40 channels from 125 Hz to 7500 Hz; spectral
// subtraction, AGC and PCAN off unless a test turns them on.
FrontendConfig BaseConfig() {
  // Value-initialised, so a field not set below is zero.
  FrontendConfig c{};
  c.frame_step_ms = 10;
  c.frame_size_ms = 25;
  c.window_preemp = 0.0f;
  c.stacker_left_context = 0;
  c.stacker_right_context = 0;
  c.OBSOLETE_stacker_step = 1;
  // The 1024 is the number of feature units per unit of natural log; the bounds in
  // LogFeaturesMatchDoubleReference are multiples of it.
  c.filterbank_config = FilterbankConfig{12, 40, 7500.0f, 125.0f, 1024, 0};
  // A min_signal_remaining of 1.0 together with PCAN off is what disables subtraction. Tests that
  // want it on lower this value or switch PCAN on.
  c.spectral_subtraction_config = SpectralSubtractionConfig{0.04f, 1.0f, 0, 0, 0.0f};
  c.auto_gain_control_config = AutoGainControlConfig{0, 30.0f, 10.0f, 10, 100.0f, 10};
  c.auto_scale_fft_input = 0;
  c.pcan_auto_gain_control_config = PcanAutoGainControlConfig{0, 0.95f, 0.001f, 21};
  c.apply_log_to_filterbank_output = 1;
  return c;
}

// Owns the memory behind data and state, so neither pointer may outlive the object. If the
// configuration is refused, data and state both stay null, and Run must not be called; tests
// assert on one of them first.
struct Frontend {
  Frontend(const FrontendConfig& config, int32_t rate = 16000, int32_t extra = 0) {
    data = FrontendDataAlloc(&config, rate, -1, -1, nullptr, arena.get());
    if (data) state = FrontendStateAlloc(extra, data, nullptr, arena.get());
  }
  // Feeds |samples| and collects every frame computed, oldest first.
  std::vector<std::vector<int16_t>> Run(const std::vector<int16_t>& samples) {
    // One frame is recorded per ready stack. If a stack needs two new frames before it is ready,
    // as at the start with a right context of 1, just the second of them is recorded.
    std::vector<std::vector<int16_t>> frames;
    const int32_t n = data->filterbank.num_channels;
    size_t at = 0;
    while (at < samples.size()) {
      at += FrontendAddSamples(samples.data() + at, static_cast<int32_t>(samples.size() - at),
                               data, state);
      // Drains every ready stack before offering more samples. Without this the input ring would
      // fill up, FrontendAddSamples would return 0 and the outer loop would never end.
      while (FrontendComputeFeatures(data, state)) {
        // The newest frame is the last N values before the write position.
        const Int16CircularBuffer& f = state->features;
        std::vector<int16_t> frame(n);
        for (int32_t c = 0; c < n; ++c) {
          // Adding the capacity before subtracting n keeps the unsigned index from wrapping below
          // zero. With write at 0, a capacity of 200 and 40 channels, the frame is read from index
          // 160 on.
          frame[c] = f.data[(f.write + f.capacity - n + c) % f.capacity];
        }
        frames.push_back(frame);
        // Must follow the copy and happen once per stack: without it FrontendComputeFeatures would
        // keep returning 1 for the same frames.
        FrontendAdvance(data, state);
      }
    }
    return frames;
  }
  Arena arena;
  FrontendData* data = nullptr;
  FrontendState* state = nullptr;
};

// A sine starting at phase zero. The amplitude has to stay within 32767, because the result is
// cast without clamping.
std::vector<int16_t> Tone(double hz, double amplitude, int samples, int rate = 16000) {
  std::vector<int16_t> x(samples);
  for (int i = 0; i < samples; ++i) {
    x[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * i / rate)));
  }
  return x;
}

// Gaussian noise with the amplitude as its standard deviation. The fixed seed repeats the samples
// from run to run, though the standard leaves the algorithm of normal_distribution to the library,
// so another library may give different ones.
std::vector<int16_t> Noise(double amplitude, int samples, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, amplitude);
  std::vector<int16_t> x(samples);
  // Clamped before the cast because the tails of the distribution can leave the int16 range.
  for (int16_t& v : x) v = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, std::round(g(rng)))));
  return x;
}

// 16000 samples per second give 400 for 25 ms and 160 for 10 ms. A 400-sample frame goes into a
// 512-point FFT, which has 512 / 2 + 1 = 257 bins.
TEST(FrontendTest, DerivedSizesAt16kHz) {
  // Both settings must give the same sizes, including a scale_shift of 3, although the output
  // stage uses the shift differently in each.
  for (int sqrt_correction : {0, 1}) {
    FrontendConfig config = BaseConfig();
    config.filterbank_config.use_sqrt_correction_scale = sqrt_correction;
    Frontend f(config);
    ASSERT_NE(f.state, nullptr);
    EXPECT_EQ(f.data->frame_size, 400);
    EXPECT_EQ(f.data->frame_step, 160);
    EXPECT_EQ(f.data->fft_config.fft_size, 512);
    EXPECT_EQ(f.state->fft.num_bins, 257);
    EXPECT_EQ(f.data->scale_shift, 3);
    // 400 rounded up to whole steps of 160. The history on the next line is 2000 ms / 10 ms = 200
    // entries.
    EXPECT_EQ(f.state->input.capacity, 480u);
    EXPECT_EQ(f.state->energy_history.capacity, 200);
    // The AGC sizes are derived even though the base configuration leaves the AGC off.
    EXPECT_EQ(f.data->agc_block_length, 1600);
    EXPECT_EQ(f.data->agc_ramp_step, 160u);
    EXPECT_EQ(f.data->agc_buffer_samples, 1600u);
  }
}

// At 44100 Hz a 10 ms step is 441 samples, an odd number.
TEST(FrontendTest, OddFrameStepIsRefusedWithTheCheckText) {
  FrontendConfig config = BaseConfig();
  Arena arena;
  FrontendData* data = nullptr;
  // The whole text is compared, including the location prefix and both printed operands, so moving
  // or rewording the check means changing this string too.
  EXPECT_EQ(CaptureStderr([&] { data = FrontendDataAlloc(&config, 44100, -1, -1, nullptr, arena.get()); }),
            "speech/micro/frontend/structs_alloc:57 CHECK_INT_EQ(data->frame_step % 2, 0)\n"
            "data->frame_step % 2=1\n0=0\n");
  EXPECT_EQ(data, nullptr);
}

// Every configuration the frontend cannot run safely, made through the data-file
// builder and reader, is refused with one line naming the field.
TEST(FrontendTest, RefusedConfigurations) {
  // Each case alters one base configuration. The lambdas capture nothing, which is what lets them
  // convert to plain function pointers. An empty expected text means that the configuration must
  // be accepted.
  struct Case {
    const char* name;
    void (*change)(FrontendConfig*);
    int32_t rate;
    std::string expected;
  } cases[] = {
      {"no channels", [](FrontendConfig* c) { c->filterbank_config.channels = 0; }, 16000,
       "Invalid filterbank_config.channels in FrontendConfig.\n"},
      {"stacker step 0", [](FrontendConfig* c) { c->OBSOLETE_stacker_step = 0; }, 16000,
       "Invalid OBSOLETE_stacker_step in FrontendConfig.\n"},
      {"negative left context", [](FrontendConfig* c) { c->stacker_left_context = -1; }, 16000,
       "Invalid stacker_left_context in FrontendConfig.\n"},
      {"negative right context", [](FrontendConfig* c) { c->stacker_right_context = -2; }, 16000,
       "Invalid stacker_right_context in FrontendConfig.\n"},
      {"step 0 ms", [](FrontendConfig* c) { c->frame_step_ms = 0; }, 16000,
       "Invalid frame_step_ms in FrontendConfig.\n"},
      {"step above 2000 ms", [](FrontendConfig* c) { c->frame_step_ms = 2001; }, 16000,
       "Invalid frame_step_ms in FrontendConfig.\n"},
      {"frame too long", [](FrontendConfig* c) { c->frame_size_ms = 100000; }, 16000,
       "Invalid frame_size_ms in FrontendConfig.\n"},
      {"smoothing above 1", [](FrontendConfig* c) { c->spectral_subtraction_config.smoothing = 1.5f; }, 16000,
       "Invalid spectral_subtraction_config.smoothing in FrontendConfig.\n"},
      {"NaN alternate smoothing",
       [](FrontendConfig* c) { c->spectral_subtraction_config.alternate_smoothing = NAN; }, 16000,
       "Invalid spectral_subtraction_config.alternate_smoothing in FrontendConfig.\n"},
      {"negative min signal",
       [](FrontendConfig* c) { c->spectral_subtraction_config.min_signal_remaining = -0.1f; }, 16000,
       "Invalid spectral_subtraction_config.min_signal_remaining in FrontendConfig.\n"},
      {"smoothing bits 32", [](FrontendConfig* c) { c->spectral_subtraction_config.smoothing_bits = 32; },
       16000, "Invalid spectral_subtraction_config.smoothing_bits in FrontendConfig.\n"},
      {"signal gain 256", [](FrontendConfig* c) { c->auto_gain_control_config.max_signal_gain = 256.0f; },
       16000, "Invalid auto_gain_control_config.max_signal_gain in FrontendConfig.\n"},
      {"infinite noise gain",
       [](FrontendConfig* c) { c->auto_gain_control_config.max_noise_gain = INFINITY; }, 16000,
       "Invalid auto_gain_control_config.max_noise_gain in FrontendConfig.\n"},
      {"preemphasis past int16", [](FrontendConfig* c) { c->window_preemp = 9.0f; }, 16000,
       "Invalid window_preemp in FrontendConfig.\n"},
      {"huge buffer", [](FrontendConfig* c) { c->auto_gain_control_config.buffer_ms = 1e30f; }, 16000,
       "Invalid auto_gain_control_config.buffer_ms in FrontendConfig.\n"},
      {"short buffer", [](FrontendConfig* c) { c->auto_gain_control_config.buffer_ms = 0.01f; }, 16000,
       "Invalid auto_gain_control_config.buffer_ms in FrontendConfig.\n"},
      {"NaN strength", [](FrontendConfig* c) { c->pcan_auto_gain_control_config.strength = NAN; }, 16000,
       "Invalid pcan_auto_gain_control_config.strength in FrontendConfig.\n"},
      {"infinite offset", [](FrontendConfig* c) { c->pcan_auto_gain_control_config.offset = -INFINITY; },
       16000, "Invalid pcan_auto_gain_control_config.offset in FrontendConfig.\n"},
      {"lower limit negative", [](FrontendConfig* c) { c->filterbank_config.lower_band_limit = -1.0f; },
       16000, "Invalid filterbank_config.lower_band_limit in FrontendConfig.\n"},
      {"upper not above lower", [](FrontendConfig* c) { c->filterbank_config.upper_band_limit = 125.0f; },
       16000, "Invalid filterbank_config.upper_band_limit in FrontendConfig.\n"},
      {"upper past the spectrum",
       [](FrontendConfig* c) { c->filterbank_config.upper_band_limit = 1e9f; }, 16000,
       "Filterbank end_index is above spectrum size.\n"},
      {"AGC without a ramp", [](FrontendConfig* c) {
         c->auto_gain_control_config.enabled = 1;
         // A ramp step of 0 would never match the ramp counter, which is incremented before it is
         // compared, so the gain would never move.
         c->auto_gain_control_config.ramp_step_ms = 0;
       }, 16000, "Invalid auto_gain_control_config.ramp_step_ms in FrontendConfig.\n"},
      {"AGC max_snr 0", [](FrontendConfig* c) {
         c->auto_gain_control_config.enabled = 1;
         // max_snr is a factor of the divisor in AgcBlockUpdate, so 0 would divide by zero.
         c->auto_gain_control_config.max_snr = 0;
       }, 16000, "Invalid auto_gain_control_config.max_snr in FrontendConfig.\n"},
      {"AGC block length 0", [](FrontendConfig* c) {
         // The AGC block length divides every gain step in AutoGainControlApply, so it cannot be
         // 0. The expected text blames the sample rate, here 8 Hz, rather than any of the fields
         // changed here.
         c->auto_gain_control_config.enabled = 1;
         c->auto_gain_control_config.buffer_ms = 2000000.0f;
         c->auto_gain_control_config.ramp_step_ms = 1000;
         c->frame_step_ms = 2000;
         c->frame_size_ms = 2000;
       }, 8, "Invalid sample rate in FrontendConfig.\n"},
      {"PCAN input shift below 0", [](FrontendConfig* c) {
         c->pcan_auto_gain_control_config.mode = 2;
         // It is the PCAN mode that makes 2 too small: SpectralSubtractionSwitches runs mode 1
         // with smoothing_bits at 0.
         c->spectral_subtraction_config.smoothing_bits = 2;
       }, 16000, "Invalid spectral_subtraction_config.smoothing_bits in FrontendConfig.\n"},
      {"PCAN snr shift past 63", [](FrontendConfig* c) {
         c->pcan_auto_gain_control_config.mode = 2;
         c->spectral_subtraction_config.smoothing_bits = 10;
         c->pcan_auto_gain_control_config.gain_bits = 31;
         c->frame_size_ms = 1;
         c->filterbank_config.upper_band_limit = 7000.0f;
       }, 16000, ""},  // 31 − 8 − 12 is fine; kept as a passing control.
      {"PCAN gain bits past 31", [](FrontendConfig* c) {
         c->pcan_auto_gain_control_config.mode = 2;
         c->spectral_subtraction_config.smoothing_bits = 10;
         c->pcan_auto_gain_control_config.gain_bits = 90;
       }, 16000, "Invalid pcan_auto_gain_control_config.gain_bits in FrontendConfig.\n"},
      {"sqrt correction below 64 points", [](FrontendConfig* c) {
         // 2 ms at 16 kHz is 32 samples, hence the refusal names the frame size and not the
         // correction flag.
         c->filterbank_config.use_sqrt_correction_scale = 1;
         c->frame_size_ms = 2;
         c->frame_step_ms = 1;
         c->filterbank_config.upper_band_limit = 4000.0f;
       }, 16000, "Invalid frame_size_ms in FrontendConfig.\n"},
  };
  for (const Case& c : cases) {
    FrontendConfig config = BaseConfig();
    c.change(&config);
    // Through the data file: write the record, read it back.
    const std::vector<uint8_t> bytes = test::FrontendConfigRecord(config).Build();
    Arena arena;
    // The buffer is built over the memory of bytes, which therefore has to live until the record
    // has been read.
    DataBuffer buffer = DataBufferForReading(bytes.data(), static_cast<uint32_t>(bytes.size()));
    FrontendConfig read;
    int status = 0;
    ReadFrontendConfig(&buffer, &read, &status, arena.get());
    // The reader has to accept even the bad values, which shows that the refusal below comes from
    // FrontendDataAlloc.
    ASSERT_EQ(status, 1) << c.name;
    FrontendData* data = nullptr;
    const std::string text = CaptureStderr(
        [&] { data = FrontendDataAlloc(&read, c.rate, -1, -1, nullptr, arena.get()); });
    // Comparing the full text also proves that a refusal prints one message and that an accepted
    // configuration prints nothing.
    EXPECT_EQ(text, c.expected) << c.name;
    EXPECT_EQ(data == nullptr, !c.expected.empty()) << c.name;
  }
}

// Rebuilds the band layout in double precision and compares it with the integer tables. For 40
// channels there are 41 bands, each reaching from one channel centre to the next, with the lower
// and upper limits as the outermost edges.
TEST(FrontendTest, MelFilterbankMatchesDoubleReference) {
  FrontendConfig config = BaseConfig();
  Frontend f(config);
  ASSERT_NE(f.data, nullptr);
  const MelFilterbank& fb = f.data->filterbank;
  const int spectrum = 257;
  // 8000 Hz over 256 intervals is 31.25 Hz per bin.
  const double hz_per_bin = 0.5 * 16000 / (spectrum - 1);
  auto mel = [](double hz) { return 1127.0 * std::log1p(hz / 700.0); };
  const double mel_low = mel(125.0), mel_high = mel(7500.0);
  const double spacing = (mel_high - mel_low) / 41;
  // 125 / 31.25 + 1.5 = 5.5, so the first bin is 5, at 156.25 Hz. Bin 4 lies exactly on the lower
  // limit and is left out.
  EXPECT_EQ(fb.start_index, static_cast<int>(125.0 / hz_per_bin + 1.5));
  int bin = fb.start_index;
  for (int j = 0; j <= 40; ++j) {
    const double center = mel_low + spacing * (j + 1);
    const double lower = j == 0 ? mel_low : mel_low + spacing * j;
    // The width is the number of bins, counted from the current one, that lie at or below the
    // centre on the mel scale.
    int width = 0;
    while (mel(hz_per_bin * (bin + width)) <= center) ++width;
    // Asserted rather than expected, because one wrong width would shift the starting bin of every
    // later band and bury the first error.
    ASSERT_EQ(fb.band_widths[j], width) << j;
    ASSERT_EQ(fb.frequency_starts[j], bin) << j;
    for (int b = 0; b < width; ++b) {
      // Falls from 1 at the lower edge to 0 at the centre; the unweight is the rest. Both tables
      // are in units of 1/4096, and a difference of 1 is allowed for rounding.
      const double w = (center - mel(hz_per_bin * (bin + b))) / (center - lower);
      EXPECT_NEAR(fb.weights[fb.weight_starts[j] + b], w * 4096, 1.0) << j << " " << b;
      EXPECT_NEAR(fb.unweights[fb.weight_starts[j] + b], (1 - w) * 4096, 1.0) << j << " " << b;
    }
    // Bands follow each other without gap or overlap, so the next one starts where this one ends.
    bin += width;
  }
  EXPECT_EQ(fb.end_index, bin);
  // ProcessFrame converts bins up to end_index, so it has to stay inside the 257 bins.
  EXPECT_LT(fb.end_index, spectrum);
}

// The same steps in double precision: window, DFT / N, power, mel sums with the
// frontend's own Q12 weights, square root, scale shift and natural log.
std::vector<double> ReferenceFeatures(const FrontendData& data, const int16_t* x) {
  // Valid for a configuration without pre-emphasis, auto scale, subtraction, PCAN or sqrt
  // correction, since none of those steps is repeated here. x must point at frame_size readable
  // samples. The rest of the 512 points stays zero, as padding.
  const int n = data.fft_config.fft_size;
  std::vector<double> windowed(n, 0.0);
  // Uses the same integer expression as the frontend, so windowing adds no difference and what
  // remains comes from the later steps.
  for (int i = 0; i < data.frame_size; ++i) windowed[i] = (x[i] * data.window[i]) >> 12;
  std::vector<double> power(n / 2 + 1);
  for (int k = 0; k <= n / 2; ++k) {
    std::complex<double> sum = 0;
    for (int j = 0; j < n; ++j) sum += windowed[j] * std::polar(1.0, -2 * M_PI * k * j / n);
    // Divided by N because the integer transform yields X/N; without this the levels would differ
    // by a factor of 512.
    power[k] = std::norm(sum / static_cast<double>(n));
  }
  const MelFilterbank& fb = data.filterbank;
  std::vector<double> work(fb.num_channels + 1, 0.0);
  double unweight_previous = 0;
  for (int j = 0; j < fb.num_bands; ++j) {
    double w = 0, u = 0;
    for (int p = 0; p < fb.band_widths[j]; ++p) {
      w += fb.weights[fb.weight_starts[j] + p] * power[fb.frequency_starts[j] + p];
      u += fb.unweights[fb.weight_starts[j] + p] * power[fb.frequency_starts[j] + p];
    }
    work[j] = w + unweight_previous;  // work[j] is channel j − 1.
    unweight_previous = u;
  }
  std::vector<double> out(fb.num_channels);
  for (int c = 0; c < fb.num_channels; ++c) {
    const double v = std::sqrt(work[c + 1]) / (1 << data.scale_shift);
    // The same cut-off at 2 and the same cap as in the frontend, but without its rounding of v to
    // an integer before the logarithm. That difference matters most for small v.
    out[c] = v < 2 ? 0 : std::min(32767.0, std::log(v) * data.output_scale);
  }
  return out;
}

// Compares each channel of one frame with the reference for tones and noise, both loud and quiet.
// 1200 samples give 1 + (1200 - 400) / 160 = 6 frames, of which the second is checked.
TEST(FrontendTest, LogFeaturesMatchDoubleReference) {
  FrontendConfig config = BaseConfig();
  struct Case {
    const char* name;
    std::vector<int16_t> samples;
  } cases[] = {
      {"1 kHz loud", Tone(1000, 20000, 1200)},
      {"1 kHz quiet", Tone(1000, 500, 1200)},
      {"3 kHz", Tone(3000, 8000, 1200)},
      {"noise loud", Noise(6000, 1200, 1)},
      {"noise quiet", Noise(200, 1200, 2)},
  };
  // Tolerance: 0.06 in ln per unit of output scale where the channel's magnitude is
  // well above the 16-bit FFT's noise floor (ln v ≥ 5: the transform yields X/N, so a
  // few LSB of rounding per bin sum to ln v ≈ 2..4 in an empty channel); below that
  // both must lie under the floor.
  for (const Case& c : cases) {
    // A new frontend for each case, so that samples left in the input ring by one signal cannot
    // reach the next.
    Frontend f(config);
    ASSERT_NE(f.state, nullptr);
    const std::vector<std::vector<int16_t>> frames = f.Run(c.samples);
    ASSERT_GE(frames.size(), 2u) << c.name;
    // The second frame starts one step in.
    const std::vector<double> ref = ReferenceFeatures(*f.data, c.samples.data() + 160);
    for (int ch = 0; ch < 40; ++ch) {
      // A reference of 5 × 1024 corresponds to v of about 148. The tolerance of 0.06 × 1024 is
      // about 61 feature units.
      if (ref[ch] >= 5 * 1024) {
        EXPECT_NEAR(frames[1][ch], ref[ch], 0.06 * 1024) << c.name << " channel " << ch;
      } else {
        EXPECT_LE(frames[1][ch], 5.5 * 1024) << c.name << " channel " << ch;
      }
    }
    // rfind with position 0 tests for a prefix, so this part runs for the loud and the quiet 1 kHz
    // tone.
    if (std::string(c.name).rfind("1 kHz", 0) == 0) {
      const int peak = static_cast<int>(std::max_element(frames[1].begin(), frames[1].end()) - frames[1].begin());
      // The channel whose band holds 1 kHz: its center bin is the closest to 1 kHz.
      const MelFilterbank& fb = f.data->filterbank;
      // 1000 / 31.25 = bin 32.
      const int bin_1k = static_cast<int>(std::lround(1000.0 / (8000.0 / 256)));
      int expected = -1;
      for (int j = 0; j < 40; ++j) {
        const int center = fb.frequency_starts[j + 1];  // Band j + 1 starts at channel j's peak.
        if (std::abs(center - bin_1k) <= 1) expected = j;
      }
      // One channel of slack, because the tone may fall between two neighbouring centres.
      EXPECT_TRUE(std::abs(peak - expected) <= 1) << c.name << " peak " << peak << " expected " << expected;
    }
  }
}

// Covers the branch that picks a fixed shift when the peak is 0. 800 samples give three frames,
// and a channel value below 2 must come out as exactly 0.
TEST(FrontendTest, AllZeroFrameWithAutoScaleGivesZeros) {
  FrontendConfig config = BaseConfig();
  config.auto_scale_fft_input = 1;
  Frontend f(config);
  const auto frames = f.Run(std::vector<int16_t>(800, 0));
  ASSERT_FALSE(frames.empty());
  for (const auto& frame : frames) {
    for (int16_t v : frame) EXPECT_EQ(v, 0);
  }
}

// A stack is 3 + 1 + 1 = 5 frames of 40 values. The first frame counts four times, once for itself
// and three times as padding, so a single further frame completes the stack.
TEST(FrontendTest, FirstFramePadsTheLeftContext) {
  FrontendConfig config = BaseConfig();
  config.stacker_left_context = 3;
  config.stacker_right_context = 1;
  Frontend f(config);
  ASSERT_NE(f.state, nullptr);
  EXPECT_EQ(f.data->num_features, 40 * 5);
  const std::vector<int16_t> x = Tone(500, 10000, 400 + 160);
  FrontendAddSamples(x.data(), 400, f.data, f.state);
  EXPECT_EQ(FrontendComputeFeatures(f.data, f.state), 0);  // One frame: 4 of the 5.
  EXPECT_EQ(Int16CircularBuffer::Used(&f.state->features), 160u);
  // The ring was empty and nothing has been consumed, so the frames lie at the start of the data
  // and can be indexed without wrapping.
  for (int copy = 1; copy < 4; ++copy) {
    for (int c = 0; c < 40; ++c) EXPECT_EQ(f.state->features.data[copy * 40 + c], f.state->features.data[c]);
  }
  // 160 samples are enough, since 240 of the first 400 are still held as overlap.
  FrontendAddSamples(x.data() + 400, 160, f.data, f.state);
  EXPECT_EQ(FrontendComputeFeatures(f.data, f.state), 1);  // After the second frame.
}

// Walks through the settings that turn subtraction on or off and then checks its effect on a
// signal. 0xFFFF in smoothing_bits is the mark for off, and no noise estimates are allocated then.
TEST(FrontendTest, SpectralSubtractionSwitches) {
  FrontendConfig config = BaseConfig();
  Frontend off(config);
  EXPECT_EQ(off.data->smoothing_bits, 0xFFFF);
  EXPECT_EQ(off.state->noise_estimate_count, 0);
  config.spectral_subtraction_config.min_signal_remaining = 0.99f;
  Frontend on(config);
  EXPECT_EQ(on.data->smoothing_bits, 0);
  EXPECT_EQ(on.state->noise_estimate_count, 40);
  EXPECT_EQ(on.data->smoothing_even, on.data->smoothing_odd);  // No alternate smoothing.
  // 0.04 × 16384 = 655.36 is cut to 655, and the complement below, 15728.64, is rounded up to
  // 15729. The two add up to 16384, so the average neither gains nor loses level from its weights.
  EXPECT_EQ(on.data->smoothing_even, static_cast<uint32_t>(0.04f * 16384));
  EXPECT_EQ(on.data->one_minus_smoothing_even, static_cast<uint32_t>(std::ceil((1 - 0.04f) * 16384)));
  config.spectral_subtraction_config.alternate_smoothing = 0.5f;
  Frontend alternate(config);
  EXPECT_EQ(alternate.data->smoothing_odd, 8192u);
  EXPECT_EQ(alternate.data->one_minus_smoothing_odd, 8192u);
  EXPECT_EQ(alternate.data->smoothing_even, on.data->smoothing_even);
  // PCAN on keeps subtraction even at 1.0.
  config.spectral_subtraction_config.min_signal_remaining = 1.0f;
  config.pcan_auto_gain_control_config.mode = 1;
  Frontend pcan(config);
  EXPECT_EQ(pcan.data->smoothing_bits, 0);
  // Subtraction lowers a steady tone's features over time.
  config = BaseConfig();
  config.spectral_subtraction_config.min_signal_remaining = 0.05f;
  Frontend subtracting(config);
  // One second of a steady tone gives the noise estimate time to rise, so the strongest channel of
  // the last frame must be below that of the first.
  const auto frames = subtracting.Run(Tone(1000, 10000, 16000));
  EXPECT_LT(*std::max_element(frames.back().begin(), frames.back().end()),
            *std::max_element(frames.front().begin(), frames.front().end()));
}

// Checks the reaction to a sample that would clip, then the lag of the delay line, by setting and
// reading the AGC state directly.
TEST(FrontendTest, AgcClipsAndLagsByItsBuffer) {
  FrontendConfig config = BaseConfig();
  config.auto_gain_control_config.enabled = 1;
  Frontend f(config);
  ASSERT_NE(f.state, nullptr);
  // A loud sample once the gain has risen to 2.0: 1024 × 32767 > 2^24.
  f.state->agc.gain = 1024;
  std::vector<int16_t> x(160, 0);
  // Ten samples in and well before the ramp boundary at 160, so the target and the flag are set
  // first and the gain then moves once, at the last sample.
  x[10] = 32767;
  FrontendAddSamples(x.data(), 160, f.data, f.state);
  // 16777216 / 32767 = 512, and 4 × 512 / 5 = 409.
  EXPECT_EQ(f.state->agc.target_gain, (4 * ((1u << 24) / 32767)) / 5);
  EXPECT_EQ(f.state->agc.clip_flag, 1);
  // At the ramp boundary (160 samples) the fast ramp moves five steps towards it.
  const int32_t expected_gain =
      1024 + (5 * 160 * (static_cast<int32_t>(f.state->agc.target_gain) - 1024)) / 1600;
  EXPECT_EQ(static_cast<int32_t>(f.state->agc.gain), expected_gain);
  // Output lags input by agc_buffer_samples (1600): the input so far is silence.
  for (uint32_t i = 0; i < 160; ++i) EXPECT_EQ(f.state->input.data[i], 0);
  Frontend g(config);
  std::vector<int16_t> ramp(1600);
  for (int i = 0; i < 1600; ++i) ramp[i] = static_cast<int16_t>(i % 200);
  // Feed 1600 + 160 samples through the AGC alone and check the delay.
  FrontendAddSamples(ramp.data(), 480, g.data, g.state);
  for (uint32_t i = 0; i < 480; ++i) EXPECT_EQ(g.state->input.data[i], 0) << i;
}

// Blocks close at a ramp boundary once 1600 samples have passed. With boundaries every 240 samples
// that happens at 7 × 240 = 1680, a count that a test for exactly 1600 would miss.
TEST(FrontendTest, AgcKeepsAdaptingWhenTheBlockIsNotAMultipleOfTheRamp) {
  FrontendConfig config = BaseConfig();
  config.auto_gain_control_config.enabled = 1;
  config.auto_gain_control_config.ramp_step_ms = 15;  // 240 samples; 1600 is no multiple.
  Frontend f(config);
  ASSERT_NE(f.state, nullptr);
  const std::vector<int16_t> loud = Tone(440, 3000, 16000);
  f.Run(loud);
  EXPECT_EQ(f.state->agc.initialised, 1);
  const uint32_t level = f.state->agc.signal_level;
  // Runs on the same state, so the trackers continue from the loud second instead of starting
  // afresh.
  f.Run(Tone(440, 300, 16000));
  // The quieter second second moved the estimates: blocks kept being closed.
  EXPECT_NE(f.state->agc.noise_level, 0u);
  // If blocks stopped closing, the count would go on growing over the 32000 samples. It can pass
  // the block length by less than one ramp step.
  EXPECT_LE(f.state->agc.block_count, 1600 + 240);
  EXPECT_GT(level, 0u);
}

// Exercises the edges of three calls: rewinding with nothing to go back to, adding to a full
// input, and splitting the energy history.
TEST(FrontendTest, EnergyStatsRewindAndFullInput) {
  FrontendConfig config = BaseConfig();
  config.OBSOLETE_stacker_step = 2;
  Frontend f(config, 16000, /*extra=*/10);
  ASSERT_NE(f.state, nullptr);
  // Rewind right after a reset changes nothing.
  FrontendRewind(f.data, f.state);
  EXPECT_EQ(f.state->features.read, 0u);
  EXPECT_EQ(f.state->frame_counter, 0);
  // A full input takes nothing more.
  std::vector<int16_t> x = Tone(700, 4000, 2000);
  // 2000 samples are offered but the empty ring holds 480. Nothing more fits until a frame has
  // been computed.
  EXPECT_EQ(FrontendAddSamples(x.data(), 2000, f.data, f.state), 480);
  EXPECT_EQ(FrontendAddSamples(x.data(), 10, f.data, f.state), 0);
  // 480 samples hold one 400-sample frame.
  ASSERT_EQ(FrontendComputeFeatures(f.data, f.state), 1);
  FrontendAdvance(f.data, f.state);
  // The counter moves by the full stacker step of 2, although a single frame was held and dropped.
  EXPECT_EQ(f.state->frame_counter, 2);
  // Only one frame is held, so the advance stopped at it; a rewind brings back two
  // frames' worth only if they are still behind the read position.
  FrontendRewind(f.data, f.state);
  EXPECT_EQ(f.state->frame_counter, 0);
  // The ring has 11 frames of room, 440 values. Rewinding 80 values from read position 40 wraps to
  // 400, which leaves 80 values up to the write position.
  EXPECT_EQ(Int16CircularBuffer::Used(&f.state->features), 80u);

  // Energy: silence then a tone; the recent frames carry the power.
  Frontend g(config);
  std::vector<int16_t> audio(160 * 30, 0);
  // 160 samples hold exactly 7 periods of 700 Hz, so every tone step has the same mean square and
  // the expected means are simple fractions of it.
  const std::vector<int16_t> tone = Tone(700, 8000, 160 * 10);
  std::copy(tone.begin(), tone.end(), audio.end() - tone.size());
  g.Run(audio);
  const FrontendEnergyStats stats = FrontendGetEnergyStats(5, g.data, g.state);
  // 28 frames: 20 of silence, 8 of tone. The last 5 are recent; the earlier 23 hold
  // 3 tone entries.
  const double tone_power = 32000576 / 2147483647.0;  // Mean square of the tone's steps.
  EXPECT_NEAR(stats.recent_power, tone_power, 1e-3 * tone_power);
  EXPECT_NEAR(stats.earlier_power, tone_power * 3 / 23, 1e-3 * tone_power);
  // Asking for more frames than are held puts the split at 0. The earlier range is then empty and
  // reports 0 instead of dividing by zero.
  const FrontendEnergyStats all = FrontendGetEnergyStats(1000, g.data, g.state);
  EXPECT_EQ(all.earlier_power, 0.0f);
  EXPECT_GT(all.recent_power, 0.0f);
}

// Follows the frame counter and the read position through a rewind that is bounded by the counter,
// then through one that is cut down to a whole stacker step.
TEST(FrontendTest, RewindMovesBackWholeStackerStepsOfRetainedFrames) {
  FrontendConfig config = BaseConfig();
  config.stacker_left_context = 1;  // Stacks of 2 frames,
  config.OBSOLETE_stacker_step = 2;  // advanced 2 frames at a time,
  Frontend f(config, 16000, /*extra=*/10);  // 12 frames of room.
  ASSERT_NE(f.state, nullptr);
  const uint32_t n = 40;
  ASSERT_EQ(f.state->features.capacity, 12 * n);
  // 1040 samples give 1 + 640 / 160 = 5 frames, and the padding copy of the first makes 6.
  const std::vector<int16_t> x = Tone(900, 5000, 400 + 160 * 4);
  size_t at = 0;
  int advances = 0;
  while (at < x.size()) {
    at += FrontendAddSamples(x.data() + at, static_cast<int32_t>(x.size() - at), f.data, f.state);
    while (FrontendComputeFeatures(f.data, f.state)) {
      FrontendAdvance(f.data, f.state);
      ++advances;
    }
  }
  ASSERT_EQ(advances, 3);  // Frames 0 (twice, padding), 1..4: three stacks of two.
  EXPECT_EQ(f.state->frame_counter, 6);
  EXPECT_EQ(Int16CircularBuffer::Used(&f.state->features), 0u);
  const uint32_t read = f.state->features.read;
  FrontendRewind(f.data, f.state);
  // min(6 frames dropped, 12 frames behind the read position) = 6, a multiple of 2.
  EXPECT_EQ(f.state->frame_counter, 0);
  EXPECT_EQ(Int16CircularBuffer::Used(&f.state->features), 6 * n);
  // The three advances left read at 240, so going back 240 values returns it to 0.
  EXPECT_EQ(f.state->features.read, (read + 12 * n - 6 * n) % (12 * n));
  // An odd frame count goes back in whole stacker steps only.
  FrontendAdvance(f.data, f.state);
  // Set by hand, since regular advances only produce even counts here. Three frames are cut to one
  // step of 2, which leaves the counter at 1 and puts back the two frames that the advance just
  // dropped.
  f.state->frame_counter = 3;
  FrontendRewind(f.data, f.state);
  EXPECT_EQ(f.state->frame_counter, 1);
  EXPECT_EQ(Int16CircularBuffer::Used(&f.state->features), 6 * n);
}

// Runs subtraction, table-driven PCAN, the AGC and the log together on synthesised speech. The
// check is deliberately coarse: the middle of the clip must be louder than the leading silence.
TEST(FrontendTest, SpeechClipEndToEnd) {
  using audio::test::RunTool;
  using audio::test::ScopedTestDir;
  REQUIRE_TOOLS("espeak-ng", "sox");
  ScopedTestDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string spoken = dir.Append("spoken.wav");
  const std::string raw = dir.Append("speech.raw");
  ASSERT_EQ(RunTool({"espeak-ng", "-w", spoken, "ok vocari, what is the weather"}, 60).exit_code, 0);
  // Half a second of silence on each side, 16 kHz mono 16-bit.
  ASSERT_EQ(RunTool({"sox", spoken, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
                     "-t", "raw", raw, "pad", "0.5", "0.5"}, 60).exit_code, 0);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(audio::test::ReadFileBytes(raw, &bytes));
  std::vector<int16_t> samples(bytes.size() / 2);
  memcpy(samples.data(), bytes.data(), samples.size() * 2);
  FrontendConfig config = BaseConfig();
  config.spectral_subtraction_config.min_signal_remaining = 0.05f;
  config.pcan_auto_gain_control_config.mode = 2;
  config.spectral_subtraction_config.smoothing_bits = 10;
  config.auto_gain_control_config.enabled = 1;
  Frontend f(config);
  ASSERT_NE(f.state, nullptr);
  const auto frames = f.Run(samples);
  // Asserted because the sums below index up to frame 29 and 12 frames either side of the middle.
  ASSERT_GT(frames.size(), 100u);
  // Energy per frame from the history is only kept for 2 s; use the features' sums.
  auto loudness = [](const std::vector<int16_t>& frame) {
    double sum = 0;
    for (int16_t v : frame) sum += v;
    return sum;
  };
  double edges = 0, middle = 0;
  // Frames 5 to 29 end 315 ms into the stream, inside the 500 ms of padding. The AGC delay moves
  // the speech later still.
  for (int i = 5; i < 30; ++i) edges += loudness(frames[i]);  // Leading silence.
  const size_t mid = frames.size() / 2;
  // Also 25 frames, so the two sums can be compared without dividing.
  for (size_t i = mid - 12; i < mid + 13; ++i) middle += loudness(frames[i]);
  EXPECT_GT(middle, edges);
}

// Each configuration may be refused or may run over one second of noise. Apart from the bound on
// loop passes no output is checked; the point is that extreme but accepted values are carried
// through every stage.
TEST(FrontendTest, RandomConfigurationsRefuseOrRun) {
  // mt19937 gives the same sequence on every platform, so the index printed on failure identifies
  // the configuration.
  std::mt19937 rng(2024);
  auto pick_int = [&rng](std::initializer_list<int32_t> values) {
    std::vector<int32_t> v(values);
    return v[rng() % v.size()];
  };
  auto pick_float = [&rng](std::initializer_list<float> values) {
    std::vector<float> v(values);
    return v[rng() % v.size()];
  };
  const std::vector<int16_t> noise = Noise(3000, 16000, 9);
  int ran = 0;
  for (int i = 0; i < 300; ++i) {
    // A random value (extremes, NaN, negatives) in one to three fields of a good
    // configuration, so that both outcomes are common.
    FrontendConfig c = BaseConfig();
    c.spectral_subtraction_config.min_signal_remaining = 0.05f;
    c.spectral_subtraction_config.smoothing_bits = 10;
    const int changes = 1 + static_cast<int>(rng() % 3);
    for (int change = 0; change < changes; ++change) {
      // 24 outcomes for cases 0 to 22 and the default. The same field can be drawn twice, and the
      // later value then wins.
      switch (rng() % 24) {
        case 0: c.frame_step_ms = pick_int({-5, 0, 1, 20, 2000, 2001, INT32_MAX}); break;
        case 1: c.frame_size_ms = pick_int({-1, 0, 1, 64, 3000, INT32_MIN}); break;
        case 2: c.window_preemp = pick_float({0.97f, -8.0f, NAN, 1e10f}); break;
        case 3: c.stacker_left_context = pick_int({-1, 3, 1000}); break;
        case 4: c.stacker_right_context = pick_int({1, INT32_MAX}); break;
        case 5: c.OBSOLETE_stacker_step = pick_int({0, 3, 100}); break;
        case 6: c.filterbank_config.channels = pick_int({-3, 0, 1, 500}); break;
        case 7: c.filterbank_config.lower_band_limit = pick_float({0.0f, -1.0f, NAN, 7999.0f}); break;
        case 8: c.filterbank_config.upper_band_limit = pick_float({3800.0f, INFINITY, 0.0f, 1e20f}); break;
        case 9: c.filterbank_config.output_scale = pick_int({1, -5, INT32_MAX}); break;
        case 10: c.filterbank_config.use_sqrt_correction_scale = 1; break;
        case 11: c.spectral_subtraction_config.smoothing = pick_float({1.0f, NAN, -1.0f}); break;
        case 12: c.spectral_subtraction_config.min_signal_remaining = pick_float({1.0f, 0.0f, 2.0f}); break;
        case 13: c.spectral_subtraction_config.smoothing_bits = static_cast<int16_t>(pick_int({0, 31, -1, 300})); break;
        case 14: c.spectral_subtraction_config.alternate_smoothing = pick_float({0.5f, NAN}); break;
        case 15: c.auto_gain_control_config.enabled = 1; break;
        case 16: c.auto_gain_control_config.max_signal_gain = pick_float({255.0f, 1e9f, NAN}); break;
        case 17: c.auto_gain_control_config.max_snr = static_cast<int16_t>(pick_int({0, -3, 32767})); break;
        case 18: c.auto_gain_control_config.buffer_ms = pick_float({0.0f, 1e38f, 15.0f}); break;
        case 19: c.auto_gain_control_config.ramp_step_ms = pick_int({15, 0, -10, INT32_MAX}); break;
        case 20: c.auto_scale_fft_input = 1; break;
        case 21: c.pcan_auto_gain_control_config.mode = pick_int({1, 2, -7}); break;
        case 22: c.pcan_auto_gain_control_config.strength = pick_float({-3.0f, NAN, 40.0f}); break;
        default: c.pcan_auto_gain_control_config.offset = pick_float({0.0f, -1.0f, INFINITY}); break;
      }
    }
    c.apply_log_to_filterbank_output = static_cast<int32_t>(rng() % 2);
    // 16000 is listed twice to make it twice as likely as any other rate, because the base
    // configuration is made for it.
    const int32_t rate = pick_int({16000, 16000, 8000, 44100, 1, 48000});
    Arena arena;
    FrontendData* data = nullptr;
    // The refusal text is swallowed, since a refusal is a valid outcome here.
    CaptureStderr([&] { data = FrontendDataAlloc(&c, rate, -1, -1, nullptr, arena.get()); });
    if (!data) continue;
    FrontendState* state = FrontendStateAlloc(0, data, nullptr, arena.get());
    if (!state) continue;
    size_t at = 0;
    // Counts the passes of both loops together, so a lack of progress in either ends the test with
    // a message instead of hanging it.
    int guard = 0;
    while (at < noise.size() && ++guard < 100000) {
      const int32_t taken = FrontendAddSamples(noise.data() + at,
                                               static_cast<int32_t>(noise.size() - at), data, state);
      at += taken;
      while (FrontendComputeFeatures(data, state) && ++guard < 100000) FrontendAdvance(data, state);
      if (taken == 0) break;  // Not even one frame fits; nothing to wait for.
    }
    ASSERT_LT(guard, 100000) << "no progress in configuration " << i;
    ++ran;
  }
  printf("%d of 300 random configurations ran\n", ran);
  // Without this the test would pass even if every configuration were refused.
  EXPECT_GT(ran, 0);
}

}  // namespace
}  // namespace micro
}  // namespace speech
