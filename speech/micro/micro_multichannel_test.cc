/*
 * Exercises the multichannel detector on synthetic audio: the settings derived at creation, the
 * refusals and their messages, how each strategy splits and consumes its input, and how strategy 2
 * reaches its verdict. A fixture builds a tone model, creates the data and then a state on top of
 * it, and its feeding helper pushes equally long signals through that state chunk by chunk.
 * Several tests also read or write the state's own fields, such as its rows, fill counts and delay
 * history, so they depend on its layout as well as on the public functions.
 */
#include "speech/micro/micro_multichannel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "speech/micro/data/testing/stderr_capture.h"
#include "speech/micro/testing/tone_hotword_data.h"

namespace speech {
namespace micro {
namespace {

using test::CaptureStderr;

// 16 samples per millisecond, the factor behind the sample counts expected below.
constexpr int kRate = 16000;

MicroMultiChannelOptions Options(int32_t strategy) {
  MicroMultiChannelOptions o;
  MicroMultiChannelOptionsInit(&o);
  o.strategy = strategy;
  return o;
}

// Owns the model bytes, the data and the state for one test. A refused creation leaves state null,
// which the ASSERT_NE checks on it catch before anything is fed.
struct MultiChannel {
  MultiChannel(int32_t channels, const MicroMultiChannelOptions& options,
               const test::ToneHotwordOptions& tone = {}, int32_t slots = 0)
      : bytes(test::BuildToneHotwordData(tone)) {
    data = MicroMultiChannelHotwordDataCreate(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                              kRate, channels, &options);
    if (data) state = MicroMultiChannelHotwordStateCreate(data, slots);
  }
  ~MultiChannel() {
    // The state goes first because it holds a pointer to the data.
    MicroMultiChannelHotwordStateFree(state);
    MicroMultiChannelHotwordDataFree(data);
  }
  uint32_t chunk() const {
    return static_cast<uint32_t>(MicroMultiChannelHotwordDataGetChunkSamples(data));
  }
  // Feeds |signals| (one per channel, equally long) a chunk per call; returns the last
  // call's results.
  MicroMultiChannelHotwordResults Feed(const std::vector<std::vector<int16_t>>& signals,
                                       size_t from = 0, size_t to = SIZE_MAX) {
    // Zeroed, so a range too short for one chunk returns a null results pointer and a count of 0.
    MicroMultiChannelHotwordResults results{};
    // The default end, SIZE_MAX, is cut to the signal length; only the first signal is measured,
    // hence the need for equal lengths.
    to = std::min(to, signals[0].size());
    // A remainder shorter than a chunk is not fed: 400 samples with a chunk of 160 give two calls
    // and leave 80.
    for (size_t at = from; at + chunk() <= to; at += chunk()) {
      std::vector<const int16_t*> arrays;
      for (const auto& s : signals) arrays.push_back(s.data() + at);
      uint32_t consumed = 0;
      // Offering exactly one chunk makes full consumption the right expectation for every
      // supported strategy, even when a detector fires in it.
      EXPECT_EQ(MicroMultiChannelHotwordProcess(state, arrays.data(), chunk(), &consumed, &results),
                static_cast<int32_t>(chunk()));
      EXPECT_EQ(consumed, chunk());
    }
    return results;
  }
  std::vector<uint8_t> bytes;
  OrvaneMultiChannelHotwordData* data = nullptr;
  OrvaneMultiChannelHotwordState* state = nullptr;
};

std::vector<int16_t> WithTone(double seconds, double hz, double start_s, double length_s) {
  std::vector<int16_t> audio(static_cast<size_t>(seconds * kRate), 0);
  // Seconds become sample positions: a start of 0.5 and a length of 0.6 mark samples 8000 up to
  // 17600, and the rest stays silent.
  test::AddTone(&audio, hz, 8000, static_cast<int32_t>(start_s * kRate),
                static_cast<int32_t>(length_s * kRate));
  return audio;
}

TEST(MicroMultiChannelTest, DefaultsAndDerivedCleanerSettings) {
  MicroMultiChannelOptions o = Options(2);
  EXPECT_EQ(o.cleaner.frame_ms, 128);
  EXPECT_EQ(o.cleaner.weight_delay_ms, 768);
  EXPECT_FLOAT_EQ(o.cleaner.forgetting_factor, 0.99f);
  EXPECT_EQ(o.direction_window_ms, 768);
  EXPECT_EQ(o.outlier_percent, 20);
  MultiChannel m(2, o);
  ASSERT_NE(m.state, nullptr);
  EXPECT_EQ(m.data->strategy, 2);
  // 128 ms at 16 samples per millisecond is 2048 samples, and the hop is half of that.
  EXPECT_EQ(m.data->cleaner->frame_size, 2048);
  EXPECT_EQ(m.data->cleaner->hop, 1024);
  // 768 ms is 12288 samples, in which (12288 - 2048) / 1024 + 1 = 11 frames fit at the hop above.
  EXPECT_EQ(m.data->history_length, 11);
  // 16 samples are 1 ms at this rate.
  EXPECT_EQ(m.data->max_lag_samples, 16);
  // 20 percent of 11 entries is 2.2, cut to 2.
  EXPECT_EQ(m.data->outlier_limit, 2);
  EXPECT_EQ(m.state->num_states, 2);
  EXPECT_EQ(m.chunk(), 160u);
}

// A single channel turns strategy 2 into strategy 0 with a notice but still creates the data,
// while a bad channel count or delay history yields null.
TEST(MicroMultiChannelTest, CreationMessages) {
  struct Case {
    const char* name;
    int32_t channels;
    MicroMultiChannelOptions options;
    bool created;
    int32_t strategy;
    const char* message;
  } cases[] = {
      {"one channel, strategy 2", 1, Options(2), true, 0,
       "Ignoring requested multi-channel strategy because audio has only one channel.\n"},
      {"one channel, strategy 0", 1, Options(0), true, 0, ""},
      {"two channels, strategy 1", 2, Options(1), true, 1, ""},
      {"no channels", 0, Options(0), false, 0, "Invalid number of channels: 0\n"},
      {"history of 0 entries", 2,
       [] {
         MicroMultiChannelOptions o = Options(2);
         // 50 ms is 800 samples, less than one 2048-sample frame, so the history would have no
         // entry.
         o.direction_window_ms = 50;
         return o;
       }(),
       false, 0, "Invalid direction_window_ms 50: a delay history of 0 entries\n"},
      {"history beyond 16 bits", 2,
       [] {
         MicroMultiChannelOptions o = Options(2);
         // 48000000 samples would hold (48000000 - 2048) / 1024 + 1 = 46874 entries, above the
         // 32767 that the int16_t history_length can hold.
         o.direction_window_ms = 3000000;
         return o;
       }(),
       false, 0, "Invalid direction_window_ms 3000000: a delay history of 46874 entries\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = test::BuildToneHotwordData({});
    OrvaneMultiChannelHotwordData* data = nullptr;
    // The whole captured text is compared, so an empty message also asserts that creation printed
    // nothing.
    EXPECT_EQ(CaptureStderr([&] {
                data = MicroMultiChannelHotwordDataCreate(
                    bytes.data(), static_cast<uint32_t>(bytes.size()), kRate, c.channels, &c.options);
              }),
              c.message);
    EXPECT_EQ(data != nullptr, c.created);
    if (data) {
      EXPECT_EQ(data->strategy, c.strategy);
    }
    MicroMultiChannelHotwordDataFree(data);
  }
}

TEST(MicroMultiChannelTest, BeamsHalveSumAndDifference) {
  MultiChannel m(3, Options(1));
  ASSERT_NE(m.state, nullptr);
  const uint32_t chunk = m.chunk();
  // 3 and -4 give an odd sum, -1, and an odd difference, 7, which exposes the rounding: an
  // arithmetic shift would turn -1 into -1 instead of 0. The 9 shows that a third channel passes
  // through unchanged.
  std::vector<int16_t> a(chunk * 5 / 2, 3), b(chunk * 5 / 2, -4), c(chunk * 5 / 2, 9);
  const int16_t* arrays[] = {a.data(), b.data(), c.data()};
  uint32_t consumed = 0;
  MicroMultiChannelHotwordResults results{};
  // 2.5 chunks: only the first is taken.
  EXPECT_EQ(MicroMultiChannelHotwordProcess(m.state, arrays, chunk * 5 / 2, &consumed, &results),
            static_cast<int32_t>(chunk));
  EXPECT_EQ(consumed, chunk);
  EXPECT_EQ(m.state->beam_samples, static_cast<int32_t>(chunk));
  EXPECT_EQ(m.state->rows[0][0], 0);   // (3 + -4) / 2 truncates to 0.
  EXPECT_EQ(m.state->rows[1][0], 3);   // (3 - -4) / 2 truncates to 3.
  EXPECT_EQ(m.state->rows[2][0], 9);
  EXPECT_EQ(results.count, 3);
  EXPECT_EQ(results.cleaner_verdict, 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(results.results[i].valid, 1);
}

// Strategy 0 would process all whole chunks offered, but it must return after the chunk in which
// any channel detects, so that the caller sees that result before later audio replaces it.
TEST(MicroMultiChannelTest, EachChannelStopsAtTheFirstDetection) {
  MultiChannel m(3, Options(0));
  ASSERT_NE(m.state, nullptr);
  const uint32_t chunk = m.chunk();
  const std::vector<int16_t> quiet(32000, 0);
  const std::vector<int16_t> tone = WithTone(2.0, 1000, 0.5, 0.6);
  // Where channel 2 first detects, fed alone.
  uint32_t detecting = 0;
  {
    MultiChannel probe(3, Options(0));
    // The probe gets one chunk per call, so the loop ends with the index of the detecting chunk; 0
    // doubles as "not found", which the assertion after it rejects.
    for (uint32_t k = 0; k * chunk < tone.size() && !detecting; ++k) {
      const MicroMultiChannelHotwordResults r = probe.Feed({quiet, quiet, tone}, k * chunk, (k + 1) * chunk);
      if (r.results[2].detected) detecting = k;
    }
  }
  ASSERT_GT(detecting, 0u);
  // Brings the second instance to just before the detecting chunk, with the same history as the
  // probe had.
  m.Feed({quiet, quiet, tone}, 0, detecting * chunk);
  const size_t at = detecting * chunk;
  const int16_t* arrays[] = {quiet.data() + at, quiet.data() + at, tone.data() + at};
  uint32_t consumed = 0;
  MicroMultiChannelHotwordResults results{};
  // Ten chunks are offered, yet only the detecting one may be taken.
  EXPECT_EQ(MicroMultiChannelHotwordProcess(m.state, arrays, 10 * chunk, &consumed, &results),
            static_cast<int32_t>(chunk));
  EXPECT_EQ(consumed, chunk);
  EXPECT_EQ(results.results[2].detected, 1);
  EXPECT_EQ(results.results[0].detected, 0);

  // A shorter trailing part is left for the next call.
  uint32_t taken = 0;
  EXPECT_EQ(MicroMultiChannelHotwordProcess(m.state, arrays, chunk / 2, &taken, &results), 0);
  EXPECT_EQ(taken, 0u);
}

// Strategy 2 accepts any length up to a chunk, so input may arrive in pieces; the detector on the
// reference runs only once its row is full.
TEST(MicroMultiChannelTest, CleanerBuffersHalfChunksOfTheReference) {
  MultiChannel m(2, Options(2));
  ASSERT_NE(m.state, nullptr);
  const uint32_t half = m.chunk() / 2;
  const std::vector<int16_t> x = test::WhiteNoise(500, 4 * m.chunk(), 2);
  const int16_t* arrays[] = {x.data(), x.data()};
  uint32_t consumed = 0;
  MicroMultiChannelHotwordResults results{};
  EXPECT_EQ(MicroMultiChannelHotwordProcess(m.state, arrays, half, &consumed, &results),
            static_cast<int32_t>(half));
  EXPECT_EQ(consumed, half);
  EXPECT_EQ(m.state->reference_fill, static_cast<int32_t>(half));
  // Half a chunk has run no detector yet, so the result is not valid, but a verdict is already
  // given from the zeroed history.
  EXPECT_EQ(results.results[0].valid, 0);
  EXPECT_EQ(results.cleaner_verdict, 1);
  const int16_t* next[] = {x.data() + half, x.data() + half};
  MicroMultiChannelHotwordProcess(m.state, next, half, &consumed, &results);
  // 80 + 80 samples complete the 160-sample row, which is handed to the detector and starts again
  // empty.
  EXPECT_EQ(m.state->reference_fill, 0);
  EXPECT_EQ(results.results[0].valid, 1);
  // More than a chunk: one chunk is taken.
  EXPECT_EQ(MicroMultiChannelHotwordProcess(m.state, arrays, 3 * m.chunk(), &consumed, &results),
            static_cast<int32_t>(m.chunk()));
  EXPECT_EQ(consumed, m.chunk());
}

// The verdict turns only when the number of delays beyond 16 samples exceeds the limit of 2; a
// delay of exactly 16 is not beyond it.
TEST(MicroMultiChannelTest, VerdictCountsImplausibleDelays) {
  struct Case {
    const char* name;
    std::vector<int16_t> delays;
    int32_t verdict;
  } cases[] = {
      {"all zero", {}, 1},
      {"two beyond 16", {20, -20}, 1},
      {"three of eleven at 20", {20, 20, 20}, 2},
      {"sixteen is plausible", {16, -16, 16, 16}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MultiChannel m(2, Options(2));
    // Written straight into the history; the entries not listed keep their initial 0 and count as
    // plausible.
    for (size_t i = 0; i < c.delays.size(); ++i) m.state->history[i] = c.delays[i];
    // 80 samples are far short of the 1024-sample hop, so no new estimate overwrites the delays
    // just written.
    const std::vector<int16_t> x(m.chunk() / 2, 0);
    const int16_t* arrays[] = {x.data(), x.data()};
    uint32_t consumed = 0;
    MicroMultiChannelHotwordResults results{};
    MicroMultiChannelHotwordProcess(m.state, arrays, m.chunk() / 2, &consumed, &results);
    EXPECT_EQ(results.cleaner_verdict, c.verdict);
  }
}

TEST(MicroMultiChannelTest, DelayBetweenChannelsDecidesTheVerdict) {
  // Both cleaner builds publish the cross-spectra that the delay estimate reads.
  struct Case {
    int delay;
    int32_t verdict;
    int32_t data_type;
  } cases[] = {{20, 2, 0}, {5, 1, 0}, {-30, 2, 0}, {20, 2, 1}, {5, 1, 1}, {-30, 2, 1}};
  const std::vector<int16_t> source = test::WhiteNoise(3000, 3 * kRate, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "delay " << c.delay << ", cleaner build " << c.data_type);
    std::vector<int16_t> reference(source.size(), 0), mixed(source.size(), 0);
    for (size_t i = 0; i < source.size(); ++i) {
      reference[i] = source[i];
      // A positive delay makes the mixed signal lag the reference, a negative one makes it lead;
      // samples shifted in from outside the source stay 0.
      const long j = static_cast<long>(i) - c.delay;
      if (j >= 0 && j < static_cast<long>(source.size())) mixed[i] = source[j];
    }
    MicroMultiChannelOptions o = Options(2);
    o.cleaner.eraser_data_type = c.data_type;
    MultiChannel m(2, o);
    ASSERT_NE(m.state, nullptr);
    const MicroMultiChannelHotwordResults results = m.Feed({reference, mixed});
    EXPECT_EQ(results.cleaner_verdict, c.verdict);
    // At least 11 estimates mean the whole history has been overwritten, so none of its initial
    // zeros softens the verdict.
    EXPECT_GE(m.state->estimates_total, 11);
    // Only the magnitude is compared, so this test leaves the sign convention of the stored delay
    // open.
    EXPECT_EQ(std::abs(m.state->history[0]), std::abs(c.delay));
  }
}

TEST(MicroMultiChannelTest, CleanedChannelDetectsATalkerOverPlayback) {
  // The device plays a 2 kHz tone (the reference); the microphone hears it and a
  // talker's 1 kHz tone. Once the cleaner has adapted (its weights lag their estimate
  // by about a second), the cleaned channel hears only the talker.
  test::ToneHotwordOptions tone;
  // The model reacts to both tones, so leftover playback in the cleaned channel would show up as a
  // detection.
  tone.tone_hz = {1000, 2000};
  MultiChannel m(2, Options(2), tone);
  ASSERT_NE(m.state, nullptr);
  std::vector<int16_t> reference = WithTone(4.0, 2000, 0.0, 4.0);
  std::vector<int16_t> mixed(reference.size());
  for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<int16_t>(reference[i] / 2);
  test::AddTone(&mixed, 1000, 8000, 3 * kRate, kRate / 2);
  bool reference_detected = false, cleaned_detected = false;
  // Detections on the cleaned channel in the first 1.5 s are ignored, as the cleaner may still let
  // the 2 kHz tone through.
  const size_t adapted = static_cast<size_t>(1.5 * kRate);
  for (size_t at = 0; at + m.chunk() <= mixed.size(); at += m.chunk()) {
    const int16_t* arrays[] = {reference.data() + at, mixed.data() + at};
    uint32_t consumed = 0;
    MicroMultiChannelHotwordResults results{};
    MicroMultiChannelHotwordProcess(m.state, arrays, m.chunk(), &consumed, &results);
    reference_detected = reference_detected || results.results[0].detected;
    if (results.results[1].detected && at >= adapted) {
      cleaned_detected = true;
      // The talker starts at 3 s, so an earlier detection here could come only from playback that
      // was not erased.
      EXPECT_GE(at, 3u * kRate);
    }
  }
  EXPECT_TRUE(reference_detected);
  EXPECT_TRUE(cleaned_detected);
}

// With one slot, index 1 must be rejected without touching slot 0 of either detector, and index 0
// must then load the model into both.
TEST(MicroMultiChannelTest, SpeakerModelIndexBeyondTheSlots) {
  test::ToneHotwordOptions tone;
  tone.speaker_id = true;
  MultiChannel m(2, Options(0), tone, 1);
  ASSERT_NE(m.state, nullptr);
  std::vector<int16_t> utterance = WithTone(2.0, 1000, 0.5, 0.6);
  uint8_t* model = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(MicroHotwordCreateSpeakerModel(utterance.data(), static_cast<uint32_t>(utterance.size()),
                                           kRate, m.bytes.data(), static_cast<uint32_t>(m.bytes.size()),
                                           &model, &size),
            0);
  EXPECT_EQ(MicroMultiChannelHotwordStateSetSpeakerModel(m.state, 1, model, size),
            VHX_INVALID_SPEAKER_INDEX);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(m.state->orvane_hotword_states[i]->detector_state->slots[0].model.train_count, 0);
  }
  EXPECT_EQ(MicroMultiChannelHotwordStateSetSpeakerModel(m.state, 0, model, size), VHX_SUCCESS);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(m.state->orvane_hotword_states[i]->detector_state->slots[0].model.train_count, 1);
  }
  // The model buffer belongs to the caller and is released with free.
  free(model);
}

// Creation accepts the unknown strategy; the abort comes at processing. The death test runs the
// call in a child process, so the fixture here is still freed normally.
TEST(MicroMultiChannelTest, UnsupportedStrategyAborts) {
  MultiChannel m(2, Options(7));
  ASSERT_NE(m.state, nullptr);
  const std::vector<int16_t> x(m.chunk(), 0);
  const int16_t* arrays[] = {x.data(), x.data()};
  uint32_t consumed = 0;
  MicroMultiChannelHotwordResults results{};
  EXPECT_DEATH(MicroMultiChannelHotwordProcess(m.state, arrays, m.chunk(), &consumed, &results),
               "Unsupported strategy.");
}

}  // namespace
}  // namespace micro
}  // namespace speech
