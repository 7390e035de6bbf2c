/*
 * Builds complete hotword data files from hand-set weights, and the audio to try them on.
 * BuildToneHotwordData makes the networks, points a MicroHotwordDataFile at their configs and at
 * its own locals, and serializes it before those locals go away. ToneChannel runs the frontend
 * with the same ToneFrontendConfig that the file carries, so the first-layer weights sit on the
 * channel where the tone was measured. Changing that config moves weights and features together,
 * but the contrast and scale constants do not follow.
 */
#include "speech/micro/testing/tone_hotword_data.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "speech/micro/data/hotword_data_file.h"
#include "speech/micro/data/testing/hotword_data_builder.h"
#include "speech/audio/base/testing/audio_test_tools.h"
#include "speech/micro/frontend/frontend.h"

namespace speech {
namespace micro {
namespace test {
namespace {

constexpr int32_t kContrastOffset = 3;  // Channels between a tone and its reference.
constexpr int32_t kContrastFloor = 9000;  // Per frame, in filterbank units.
constexpr int32_t kSoftmaxScale = 8;

// Rounds a non-negative |v| up to a multiple of |m|: with |m| 8, 3 becomes 8 and 400 stays 400.
int32_t RoundUp(int32_t v, int32_t m) { return (v + m - 1) / m * m; }

// 25 ms frames every 10 ms, a log filterbank from 125 Hz to 7500 Hz; no spectral
// subtraction, AGC or PCAN, so a tone's features do not depend on what came before.
FrontendConfig ToneFrontendConfig(int32_t channels) {
  FrontendConfig c{};
  c.frame_step_ms = kToneFrameStepMs;
  c.frame_size_ms = 25;
  c.window_preemp = 0.0f;
  c.OBSOLETE_stacker_step = 1;
  c.filterbank_config = FilterbankConfig{12, channels, 7500.0f, 125.0f, 1024, 0};
  c.spectral_subtraction_config = SpectralSubtractionConfig{0.04f, 1.0f, 0, 0, 0.0f};
  c.auto_gain_control_config = AutoGainControlConfig{0, 30.0f, 10.0f, 10, 100.0f, 10};
  c.pcan_auto_gain_control_config = PcanAutoGainControlConfig{0, 0.95f, 0.001f, 21};
  c.apply_log_to_filterbank_output = 1;
  return c;
}

// A fully connected layer's storage: rows of |stride| int8 weights, int32 biases.
struct Layer {
  int32_t inputs = 0;
  int32_t outputs = 0;
  int32_t stride = 0;
  std::vector<int8_t> weights;
  std::vector<int32_t> biases;
  // LayerConfig holds bare pointers, so the serialized copies live here and must stay in place for
  // as long as a config from Config() is in use.
  std::vector<uint8_t> weight_bytes;
  std::vector<uint8_t> bias_bytes;

  Layer(int32_t in, int32_t out) : inputs(in), outputs(out), stride(RoundUp(in, 8)) {
    weights.assign(static_cast<size_t>(stride) * out, 0);
    biases.assign(static_cast<size_t>(out), 0);
  }
  // Rows are |stride| apart, not |inputs|, and the padding columns keep the zero set by the
  // constructor. With 3 inputs the stride is 8, so W(1, 0) is element 8.
  int8_t& W(int32_t row, int32_t column) {
    return weights[static_cast<size_t>(row) * stride + column];
  }
  // Takes a snapshot: a weight set through W() afterwards does not reach the returned config, and
  // a second call replaces the buffers that the first config points at.
  LayerConfig Config(int32_t output_scale, int32_t activation) {
    weight_bytes = Int8Bytes(weights);
    bias_bytes = Int32Bytes(biases);
    LayerConfig l{};
    l.weights_size = static_cast<int32_t>(weights.size());
    l.weights = weight_bytes.data();
    l.biases_size = outputs;
    l.biases = bias_bytes.data();
    l.output_scale = output_scale;
    l.input_dimension = inputs;
    l.output_dimension = outputs;
    l.weights_stride = stride;
    l.bytes_per_weight = 1;
    l.bytes_per_bias = 4;
    l.activation_type = activation;
    l.filter_type = 0;
    return l;
  }
};

// A tone detector over |frames| stacked frames: first layer, optional middle layer,
// softmax output layer.
struct ToneNetwork {
  std::vector<Layer> layers;
  std::vector<LayerConfig> configs;
  NeuralNetConfig config{};

  ToneNetwork(const ToneHotwordOptions& o, int32_t frames) {
    const int32_t channels = o.channels;
    const int32_t tones = static_cast<int32_t>(o.tone_hz.size());
    const int32_t hidden = std::max(o.hidden_units, tones);
    Layer first(frames * channels, hidden);
    for (int32_t t = 0; t < tones; ++t) {
      const int32_t c = ToneChannel(o.tone_hz[t], channels);
      for (int32_t f = 0; f < frames; ++f) {
        // Weights 2, -1 and -1 sum to zero, so a spectrum equally high in all three channels
        // cancels and only the negative bias is left. The bounds tests keep a reference inside its
        // own frame: with 40 channels and c = 1, c - 3 would be channel 38 of the frame before.
        first.W(t, f * channels + c) = 2;
        if (c - kContrastOffset >= 0) first.W(t, f * channels + c - kContrastOffset) = -1;
        if (c + kContrastOffset < channels) first.W(t, f * channels + c + kContrastOffset) = -1;
      }
      // For 10 frames this is -90000, so the contrast has to average more than 9000 a frame before
      // the unit's sum turns positive.
      first.biases[t] = -kContrastFloor * frames;
    }
    // Idle units of a larger network still cost their full dot products.
    for (int32_t u = tones; u < hidden; ++u) {
      for (int32_t i = 0; i < first.inputs; ++i) first.W(u, i) = static_cast<int8_t>((i + u) % 3 - 1);
      // Keeps an idle unit's sum negative whatever the audio: 400 int16 features with weights of
      // at most 1 reach about 13 million, far below 2^30.
      first.biases[u] = -(INT32_C(1) << 30);
    }
    layers.push_back(first);
    int32_t previous = hidden;
    if (o.middle_units > 0) {
      Layer middle(hidden, o.middle_units);
      // Passes each tone's unit through unchanged. A middle layer with fewer units than tones
      // carries only the first ones on.
      for (int32_t t = 0; t < tones && t < o.middle_units; ++t) middle.W(t, t) = 1;
      layers.push_back(middle);
      previous = o.middle_units;
    }
    const int32_t outputs = std::max(o.outputs, 2);
    Layer last(previous, outputs);
    // Background has no weights, just this constant 64, so the hotword output overtakes it once
    // the tone units add up to more than 64. Outputs from 2 up sit at a constant -800 and take
    // almost no share of the softmax.
    last.biases[0] = 8 * kSoftmaxScale;
    for (int32_t t = 0; t < tones && t < previous; ++t) last.W(1, t) = 1;
    for (int32_t j = 2; j < outputs; ++j) last.biases[j] = -100 * kSoftmaxScale;
    // Config() is called below on the copies in |layers|, not on the local layers, whose buffers
    // end with this constructor.
    layers.push_back(last);

    // Saturate the first layer's units when the whole stack holds the tone.
    configs.push_back(layers[0].Config(32 * frames, 0));
    for (size_t k = 1; k + 1 < layers.size(); ++k) configs.push_back(layers[k].Config(1, 0));
    configs.push_back(layers.back().Config(kSoftmaxScale, 1));
    config.num_layers = static_cast<int32_t>(configs.size());
    // Taken after the last push_back, because growth would move the array. A copied ToneNetwork
    // would still point at the original's configs.
    config.layers = configs.data();
    config.model_output_scale = 1.0f;
    config.output_function = 0;  // Float softmax.
  }
};

// Eight band energies of one frame, each 0..127, as int8 outputs.
struct SpeakerNetwork {
  std::vector<Layer> layers;
  std::vector<LayerConfig> configs;
  NeuralNetConfig config{};

  SpeakerNetwork(int32_t channels, int32_t num_bands) {
    Layer bands(channels, num_bands);
    const int32_t width = std::max(1, channels / num_bands);
    // The last band takes the remainder: 42 channels in 8 bands give a width of 5, and channels 40
    // and 41 join band 7. With fewer channels than bands the width is 1 and the bands left over
    // stay zero.
    for (int32_t c = 0; c < channels; ++c) bands.W(std::min(c / width, num_bands - 1), c) = 1;
    Layer out(num_bands, num_bands);
    for (int32_t b = 0; b < num_bands; ++b) out.W(b, b) = 1;
    layers = {bands, out};
    // A band's sum grows with the number of channels in it, so the scale grows with the width.
    configs.push_back(layers[0].Config(80 * width, 0));
    configs.push_back(layers[1].Config(1, 1));
    config.num_layers = 2;
    config.layers = configs.data();
    config.model_output_scale = 1.0f;
    config.output_function = 2;  // Int8 outputs.
  }
};

}  // namespace

// Finds the channel by measurement: plays a fifth of a second of the tone, sums each channel's
// features over the resulting frames and takes the largest. A tie goes to the lower channel, and a
// failed allocation gives channel 0.
int32_t ToneChannel(double hz, int32_t channels) {
  const FrontendConfig config = ToneFrontendConfig(channels);
  MemoryArena arena;
  MemoryArena::InitGrowable(&arena);
  int32_t best = 0;
  FrontendData* data = FrontendDataAlloc(&config, kToneSampleRate, -1, -1, nullptr, &arena);
  FrontendState* state = data ? FrontendStateAlloc(0, data, nullptr, &arena) : nullptr;
  if (state) {
    const std::vector<int16_t> tone = ToneSamples(hz, 8000.0, kToneSampleRate / 5);
    std::vector<int32_t> sums(static_cast<size_t>(channels), 0);
    size_t at = 0;
    while (at < tone.size()) {
      // The frontend may take fewer samples than offered, so |at| moves by what it took and the
      // frames that are ready are drained before more is added.
      const int32_t added = FrontendAddSamples(tone.data() + at,
                                               static_cast<int32_t>(tone.size() - at), data, state);
      at += static_cast<size_t>(added);
      while (FrontendComputeFeatures(data, state)) {
        const Int16CircularBuffer& f = state->features;
        for (int32_t c = 0; c < channels; ++c) {
          // The newest frame is the |channels| values ending just before f.write, possibly
          // wrapped. With capacity 80, write 10 and 40 channels, c = 0 reads index 50 and c = 30
          // reads index 0. Adding the capacity first keeps the index from going negative.
          sums[c] += f.data[(f.write + f.capacity - channels + c) % f.capacity];
        }
        FrontendAdvance(data, state);
      }
      // Without this, a frontend that takes nothing would keep the outer loop running forever.
      if (added == 0) break;
    }
    best = static_cast<int32_t>(std::max_element(sums.begin(), sums.end()) - sums.begin());
  }
  MemoryArena::Release(&arena);
  return best;
}

std::vector<int16_t> ToneSamples(double hz, double amplitude, int32_t count) {
  std::vector<int16_t> x(static_cast<size_t>(std::max(count, 0)), 0);
  AddTone(&x, hz, amplitude, 0, count);
  return x;
}

void AddTone(std::vector<int16_t>* audio, double hz, double amplitude, int32_t start,
             int32_t count) {
  // 10 ms raised-cosine edges keep the onset and the end from clicking across the
  // whole spectrum.
  const int32_t ramp = std::min(kToneSampleRate / 100, count / 2);
  for (int32_t i = 0; i < count; ++i) {
    // Samples outside |audio| are skipped while |i| runs on, so a tone cut off at either end keeps
    // its phase and fade. The 64-bit sum cannot overflow.
    const int64_t at = static_cast<int64_t>(start) + i;
    if (at < 0 || at >= static_cast<int64_t>(audio->size())) continue;
    double gain = 1.0;
    const int32_t edge = std::min(i, count - 1 - i);
    // The gain is 0 on the first and last sample, 0.5 halfway along a 160-sample ramp and 1 from
    // there inward. A count of 1 makes the ramp 0, and the test then also avoids dividing by it.
    if (edge < ramp) gain = 0.5 - 0.5 * std::cos(M_PI * edge / ramp);
    // Clamped while still a double, since a value outside int16 would not survive the cast.
    const double v =
        (*audio)[at] + gain * amplitude * std::sin(2.0 * M_PI * hz * i / kToneSampleRate);
    (*audio)[at] = static_cast<int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, v))));
  }
}

// The same seed repeats the same noise on one standard library only: the standard fixes the output
// of mt19937 but not the algorithm of normal_distribution. |sigma| must be positive.
std::vector<int16_t> WhiteNoise(double sigma, int32_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, sigma);
  std::vector<int16_t> x(static_cast<size_t>(std::max(count, 0)));
  for (int16_t& v : x) {
    v = static_cast<int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, g(rng)))));
  }
  return x;
}

bool SpokenText(const std::string& text, std::vector<int16_t>* samples) {
  using audio::test::RunTool;
  if (!audio::test::HaveTool("espeak-ng") || !audio::test::HaveTool("sox")) return false;
  audio::test::ScopedTestDir dir;
  if (dir.path().empty()) return false;
  const std::string spoken = dir.Append("spoken.wav");
  const std::string raw = dir.Append("spoken.raw");
  if (RunTool({"espeak-ng", "-w", spoken, text}, 60).exit_code != 0) return false;
  if (RunTool({"sox", spoken, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
               "-t", "raw", raw},
              60)
          .exit_code != 0) {
    return false;
  }
  std::vector<uint8_t> bytes;
  if (!audio::test::ReadFileBytes(raw, &bytes)) return false;
  // |samples| is left alone until both tools and the read have succeeded. An odd last byte is
  // dropped, and each pair is joined low byte first: 0x34, 0x12 becomes 0x1234.
  samples->resize(bytes.size() / 2);
  for (size_t i = 0; i < samples->size(); ++i) {
    (*samples)[i] = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  }
  return !samples->empty();
}

// All three networks are built whatever the options say; |coarse| and |speaker_id| decide only
// whether the file refers to them. They and the other locals must live until the record is built,
// because the configs point into them.
std::vector<uint8_t> BuildToneHotwordData(const ToneHotwordOptions& o) {
  ToneNetwork hotword_net(o, o.stack_frames);
  ToneNetwork coarse_net(o, o.coarse_stack_frames);
  SpeakerNetwork speaker_net(o.channels, std::max(1, o.speaker_bands));

  const std::vector<uint8_t> target_ids = Int16Bytes({1});
  const std::string phrase = "tone";
  HotwordConfig hotword{};
  hotword.threshold = o.threshold;
  hotword.lower_threshold = o.lower_threshold;
  hotword.enrollment_threshold = o.enrollment_threshold;
  hotword.num_targets = 1;
  hotword.target_ids = target_ids.data();
  hotword.score_target_id = -1;
  hotword.phrase_size = static_cast<int32_t>(phrase.size());
  hotword.phrase = reinterpret_cast<const uint8_t*>(phrase.data());
  TargetConfig targets[2] = {{1, 0.0f}, {o.smoothing_frames, 0.1f}};
  const int32_t num_targets = std::max(o.outputs, 2) < 2 ? 1 : 2;

  // The coarse stage shares the phrase and target but not the caller's thresholds: a fixed 0.3,
  // under the default 0.5 of the main stage, with one-frame smoothing and window, lets it respond
  // sooner.
  HotwordConfig coarse_hotword = hotword;
  coarse_hotword.threshold = 0.3f;
  coarse_hotword.lower_threshold = -1.0f;
  coarse_hotword.enrollment_threshold = -1.0f;
  TargetConfig coarse_targets[2] = {{1, 0.0f}, {1, 0.1f}};
  DeepHotwordConfig coarse_config{1, 2, &coarse_hotword, coarse_targets, 1};

  FrontendToNNInputConfig stackers[3]{};
  // One less than the stack, as the current frame completes it: 10 frames are written as 9. The
  // total has to match the frame count given to the ToneNetwork, which sizes its input by it.
  stackers[0].stacker = FrontendToNNInputStackerConfig{
      static_cast<int16_t>(o.stack_frames - 1), 0, 1, 0, 1};
  stackers[1].stacker = FrontendToNNInputStackerConfig{
      static_cast<int16_t>(o.coarse_stack_frames - 1), 0, 1, 0, 1};
  stackers[2].stacker =
      FrontendToNNInputStackerConfig{0, 0, 1, o.speaker_rewind_steps, o.speaker_rewind_steps + 1};

  // The ranges meet at 0.5, and the upper end of 1.01 leaves a score of exactly 1.0 below the
  // bound.
  ConfidenceIntervalConfig intervals[2] = {{1, 0.0f, 0.5f}, {2, 0.5f, 1.01f}};
  DeepVerifierConfig verifier{};
  verifier.id = kToneSpeakerVerifierId;
  verifier.threshold = o.speaker_threshold;
  verifier.dvector_type = o.dvector_type;
  verifier.OBSOLETE_rewind_frames = -1;
  verifier.OBSOLETE_unstacked_rewind_frames = -1;
  verifier.adaptation_threshold = 0.9f;
  verifier.authentication_threshold = 0.95f;
  verifier.max_voice_unlock_impostor_attempts = 3;
  verifier.num_intervals = 2;
  verifier.intervals = intervals;

  MicroHotwordDataFile file{};
  file.minor_version = 1;
  MicroHotwordConfig& c = file.config;
  c.frontend_config = ToneFrontendConfig(o.channels);
  c.hotword_config = DeepHotwordConfig{1, num_targets, &hotword, targets, o.sliding_window_frames};
  c.hotword_frontend_to_nn_input = &stackers[0];
  c.rewind_frames = o.coarse ? o.rewind_frames : 0;
  c.coarse_pad_frames = o.coarse_pad_frames;
  c.audio_pad_ms = 0;
  c.maximum_audio_preamble_ms = 0;
  file.hotword_nn_config = &hotword_net.config;
  // The detector config, its stacker and its network go in together; the speaker-id parts below
  // follow the same pattern.
  if (o.coarse) {
    c.coarse_hotword_config = &coarse_config;
    c.coarse_hotword_frontend_to_nn_input = &stackers[1];
    file.coarse_hotword_nn_config = &coarse_net.config;
  }
  if (o.speaker_id) {
    c.speaker_id_config = &verifier;
    c.speaker_id_frontend_to_nn_input = &stackers[2];
    file.speaker_id_nn_config = &speaker_net.config;
  }
  // Runs after everything is wired up, so it can override any field set above. Anything it points
  // the file at must outlive the serialization below.
  if (o.edit_file) o.edit_file(&file);
  RecordBuilder root = MicroHotwordDataFileRecord(file);
  if (o.with_model_id) return FinishHotwordDataFile(root, o.model_id_text);
  return root.Build();
}

}  // namespace test
}  // namespace micro
}  // namespace speech
