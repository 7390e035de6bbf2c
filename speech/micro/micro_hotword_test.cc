/*
 * Tests the hotword detector through its public calls, on synthetic tones that stand for hotwords
 * and, with speaker verification, for speakers too. A model file is built in memory, loaded as
 * shared data, and one or more states made from that data are fed audio chunk by chunk. Most
 * checks compare the resulting detections, stored speaker models or return codes; some look into
 * the loaded data directly. The last part cuts and alters model files and speaker models, and
 * expects either a refusal or a detector that still runs.
 */
#include "speech/micro/micro_hotword.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "speech/micro/data/data_buffer.h"
#include "speech/micro/data/testing/hotword_data_builder.h"
#include "speech/micro/data/testing/stderr_capture.h"
#include "speech/audio/base/testing/require_tools.h"
#include "speech/micro/testing/tone_hotword_data.h"

namespace speech {
namespace micro {
namespace {

using test::AddTone;
using test::BuildToneHotwordData;
using test::CaptureStderr;
using test::ToneHotwordOptions;

// 16 samples per millisecond, so a 10 ms chunk is 160 samples.
constexpr int kRate = 16000;

// One detecting call, reduced to values that can be compared. Tests compare whole lists of these,
// so two runs agree only if they detect in the same call, with the same times and confidence flag.
struct Detection {
  int64_t sample;  // Samples consumed when the detecting call returned.
  int64_t start_ms;
  int64_t end_ms;
  int32_t low_confidence;
  bool operator==(const Detection& o) const {
    return sample == o.sample && start_ms == o.start_ms && end_ms == o.end_ms &&
           low_confidence == o.low_confidence;
  }
};

// Collects the events of all detectors made with a callback. It is global, so a test that reads it
// has to clear it first. Its address doubles as the user_data that RecordEvent expects back.
std::vector<int32_t> g_events;
void RecordEvent(int32_t event, void* user_data) {
  EXPECT_EQ(user_data, &g_events);
  g_events.push_back(event);
}

// Data and one state made from a tone file.
struct Detector {
  // When the data does not load, both pointers stay null and no state is created. Tests that
  // expect success therefore check data or state before they use them.
  explicit Detector(const ToneHotwordOptions& options, int32_t slots = 0, bool callback = false)
      : bytes(BuildToneHotwordData(options)) {
    data = MicroHotwordDataCreate(bytes.data(), static_cast<uint32_t>(bytes.size()), kRate,
                                  callback ? &g_events : nullptr,
                                  callback ? RecordEvent : nullptr);
    if (data) state = MicroHotwordStateCreate(data, slots);
  }
  // The state was made from the data, so it goes first; bytes, a member, is destroyed after both.
  ~Detector() {
    MicroHotwordStateFree(state);
    MicroHotwordDataFree(data);
  }
  uint32_t chunk() const { return static_cast<uint32_t>(MicroHotwordDataGetChunkSamples(data)); }

  // Feeds |audio| chunk by chunk (as the hotword processor does) and collects every
  // call that ended on a detection.
  // With |first|, stops at the first detection and copies its result there.
  std::vector<Detection> Feed(const std::vector<int16_t>& audio, OrvaneHotwordState* s = nullptr,
                              MicroHotwordResult* first = nullptr) {
    // Lets a test feed another state made from the same data; by default the detector's own state
    // is used.
    if (!s) s = state;
    std::vector<Detection> found;
    size_t at = 0;
    while (at < audio.size()) {
      // The last piece may be shorter than a chunk, so the whole signal is offered and not just
      // full chunks.
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(chunk(), audio.size() - at));
      uint32_t consumed = 0;
      MicroHotwordResult result{};
      MicroHotwordStateProcess(s, audio.data() + at, n, &consumed, &result);
      EXPECT_EQ(result.valid, 1);
      at += consumed;
      if (result.detected) {
        // The position is recorded after adding what the call consumed. The times come from the
        // first hotword of the result, so further hotwords in the same result are not looked at.
        found.push_back({static_cast<int64_t>(at), result.hotwords[0].start_time_ms,
                         result.hotwords[0].end_time_ms, result.hotwords[0].low_confidence});
        // The copy is shallow: hotwords and speakerid_details stay pointers. Feeding stops here,
        // before another call could change what they point to.
        if (first) {
          *first = result;
          break;
        }
      }
      // A call that takes nothing would otherwise repeat forever at the same position.
      if (consumed == 0) break;
    }
    return found;
  }

  std::vector<uint8_t> bytes;
  OrvaneHotwordData* data = nullptr;
  OrvaneHotwordState* state = nullptr;
};

std::vector<int16_t> Silence(double seconds) {
  return std::vector<int16_t>(static_cast<size_t>(seconds * kRate), 0);
}

// WithTone(2.0, 1000, 0.5, 0.6) gives 32000 samples of silence with the tone on samples 8000 up to
// 17600, that is 0.5 to 1.1 s. Many tests use exactly this signal.
std::vector<int16_t> WithTone(double seconds, double hz, double start_s, double length_s,
                              double amplitude = 8000) {
  std::vector<int16_t> audio = Silence(seconds);
  AddTone(&audio, hz, amplitude, static_cast<int32_t>(start_s * kRate),
          static_cast<int32_t>(length_s * kRate));
  return audio;
}

// Two tones act as two speakers: a model enrolled on one should match that tone and not the other.
ToneHotwordOptions SpeakerOptions() {
  ToneHotwordOptions o;
  o.tone_hz = {1000.0, 2000.0};
  o.speaker_id = true;
  return o;
}

// Reads a slot in its serialised form, with a buffer of exactly the size the data reports. Models
// can then be compared byte for byte, which shows whether a refused call touched the slot.
std::vector<uint8_t> SlotBytes(const OrvaneHotwordData* data, const OrvaneHotwordState* state,
                               int32_t index) {
  std::vector<uint8_t> bytes(static_cast<size_t>(MicroHotwordDataGetSpeakerModelSize(data)));
  EXPECT_EQ(MicroHotwordStateGetSpeakerModel(state, index, bytes.data(),
                                             static_cast<uint32_t>(bytes.size())),
            VHX_SUCCESS);
  return bytes;
}

// Reads a serialised model back into its struct to look at single fields. The arena is given no
// memory, so the read has to manage without allocating from it.
DeepVerifierSpeakerModel ParseModel(const std::vector<uint8_t>& bytes) {
  DeepVerifierSpeakerModel model{};
  MemoryArena none;
  MemoryArena::InitFixed(&none, nullptr, 0);
  DataBuffer buffer = DataBufferForReading(bytes.data(), static_cast<uint32_t>(bytes.size()));
  int status = 0;
  EXPECT_NE(ReadDeepVerifierSpeakerModel(&buffer, &model, &status, &none), nullptr);
  return model;
}

// A speaker model made by enrollment on a tone of |hz|.
std::vector<uint8_t> EnrolledModel(const std::vector<uint8_t>& data_bytes, double hz,
                                   int32_t status = VHX_ENROLLMENT_SUCCESS) {
  // The tone lies from 0.5 to 1.1 s with silence on both sides, so the enrolling detector hears
  // its start and its end.
  const std::vector<int16_t> utterance = WithTone(2.0, hz, 0.5, 0.6);
  uint8_t* model = nullptr;
  uint32_t size = 0;
  // The expected status is a parameter because a model whose hotword threshold is out of reach
  // still enrolls, but with low confidence.
  EXPECT_EQ(MicroHotwordCreateSpeakerModel(utterance.data(), static_cast<uint32_t>(utterance.size()),
                                           kRate, data_bytes.data(),
                                           static_cast<uint32_t>(data_bytes.size()), &model, &size),
            status);
  // The returned model belongs to the caller and is released with free, so it is copied into a
  // vector first.
  std::vector<uint8_t> bytes(model, model + size);
  free(model);
  return bytes;
}

// These five codes keep their number as an enrollment status. Any code without a counterpart, such
// as 5, ends the process with a message instead of being passed on.
TEST(MicroHotwordTest, ReturnCodesMapToEnrollmentStatuses) {
  for (int32_t code : {0, 1, 2, 3, 8}) {
    EXPECT_EQ(OrvaneHotwordReturnCodeToEnrollmentStatus(code), code);
  }
  EXPECT_DEATH(OrvaneHotwordReturnCodeToEnrollmentStatus(5),
               "OrvaneHotwordReturnCode: 5, has no OrvaneHotwordEnrollmentStatus equivalent.");
}

TEST(MicroHotwordTest, DataGetters) {
  Detector d(ToneHotwordOptions{});
  ASSERT_NE(d.data, nullptr);
  EXPECT_EQ(d.chunk(), 160u);
  EXPECT_EQ(std::string(MicroHotwordDataGetModelId(d.data)).rfind("tone-hotword:", 0), 0u);
  // A verified id is the 13 characters of the prefix followed by 22 more, 35 in all.
  EXPECT_EQ(strlen(MicroHotwordDataGetModelId(d.data)), strlen("tone-hotword:") + 22);

  ToneHotwordOptions no_id;
  no_id.with_model_id = false;
  Detector unverified(no_id);
  // A file without a model id still loads; the getter then returns null, so callers have to expect
  // that.
  ASSERT_NE(unverified.data, nullptr);
  EXPECT_EQ(MicroHotwordDataGetModelId(unverified.data), nullptr);
}

// Thresholds are stored as 16-bit numbers with 32768 for 1.0. So 0.5 becomes 16384, 2.5 would be
// 81920 and is held at 65535, and a negative value becomes 0. NaN is refused with the same code as
// a bad index. The refused cases expect 16384 because that is already the value in the file.
TEST(MicroHotwordTest, SetThreshold) {
  struct Case {
    const char* name;
    int32_t index;
    float value;
    int32_t code;
    uint16_t stored;
  } cases[] = {
      {"index -1", -1, 0.5f, VHX_INVALID_HOTWORD_INDEX, 16384},
      {"index = hotword count", 1, 0.5f, VHX_INVALID_HOTWORD_INDEX, 16384},
      {"NaN", 0, NAN, VHX_INVALID_HOTWORD_INDEX, 16384},
      {"half", 0, 0.5f, VHX_SUCCESS, 16384},
      {"2.5 clamps", 0, 2.5f, VHX_SUCCESS, 65535},
      {"negative gives 0", 0, -0.75f, VHX_SUCCESS, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Detector d(ToneHotwordOptions{});
    // Refers to the loaded data itself, so the checks after the call see what it wrote.
    const HotwordScorerHotword& h = d.data->detector_data->scorer->hotwords[0];
    const uint16_t enrollment = h.enrollment_threshold;
    EXPECT_EQ(MicroHotwordDataSetThreshold(d.data, c.index, c.value), c.code);
    EXPECT_EQ(h.threshold, c.stored);
    // An accepted value goes to both threshold and lower_threshold, while enrollment_threshold has
    // to stay as it was loaded.
    EXPECT_EQ(h.lower_threshold, c.code == VHX_SUCCESS ? c.stored : h.lower_threshold);
    EXPECT_EQ(h.enrollment_threshold, enrollment);
  }
}

// The threshold lives in the shared data and not in the state, so a state created before the
// change has to follow it. 1.5 is stored as 49152, more than the 32768 that stands for 1.0, and no
// score gets there.
TEST(MicroHotwordTest, ThresholdChangeReachesEveryState) {
  Detector d(ToneHotwordOptions{});
  OrvaneHotwordState* other = MicroHotwordStateCreate(d.data, 0);
  const std::vector<int16_t> audio = WithTone(2.0, 1000, 0.5, 0.6);
  ASSERT_FALSE(d.Feed(audio, other).empty());
  // Clears what the first run left behind, so the missing detection afterwards is due to the new
  // threshold alone.
  MicroHotwordStateReset(other);
  ASSERT_EQ(MicroHotwordDataSetThreshold(d.data, 0, 1.5f), VHX_SUCCESS);
  EXPECT_TRUE(d.Feed(audio, other).empty());
  MicroHotwordStateFree(other);
}

// Asking for 3 slots with data that has no speaker part is not an error: detection works, and the
// result has no speaker details. Enrollment with such data fails and leaves the model pointer
// null.
TEST(MicroHotwordTest, DataWithoutSpeakerId) {
  Detector d(ToneHotwordOptions{}, 3);
  EXPECT_EQ(MicroHotwordDataSupportsSpeakerId(d.data), 0);
  EXPECT_EQ(MicroHotwordDataGetSpeakerModelSize(d.data), 0);
  MicroHotwordResult last{};
  ASSERT_FALSE(d.Feed(WithTone(2.0, 1000, 0.5, 0.6), nullptr, &last).empty());
  EXPECT_EQ(last.speakerid_details, nullptr);
  const std::vector<int16_t> utterance = WithTone(2.0, 1000, 0.5, 0.6);
  uint8_t* model = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(MicroHotwordCreateSpeakerModel(utterance.data(), static_cast<uint32_t>(utterance.size()),
                                           kRate, d.bytes.data(),
                                           static_cast<uint32_t>(d.bytes.size()), &model, &size),
            VHX_ENROLLMENT_INVALID_SPEAKER_MODEL);
  EXPECT_EQ(model, nullptr);
}

// The number of usable slots is what counts, not the number asked for: without speaker
// verification even index 0 of 3 requested slots is out of range. Otherwise valid indices run from
// 0 to slots - 1.
TEST(MicroHotwordTest, SlotIndicesOutsideTheSlots) {
  struct Case {
    const char* name;
    ToneHotwordOptions options;
    int32_t slots;
    int32_t index;
  } cases[] = {
      {"no speaker id, 3 slots asked", ToneHotwordOptions{}, 3, 0},
      {"speaker id, 0 slots", SpeakerOptions(), 0, 0},
      {"speaker id, index -1", SpeakerOptions(), 1, -1},
      {"speaker id, index = slots", SpeakerOptions(), 1, 1},
  };
  // A valid model, so that setting it can be refused for the index alone.
  const std::vector<uint8_t> model = EnrolledModel(BuildToneHotwordData(SpeakerOptions()), 1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Detector d(c.options, c.slots);
    ASSERT_NE(d.state, nullptr);
    std::vector<uint8_t> buffer(512);
    float confidence = 0;
    EXPECT_EQ(MicroHotwordStateResetSpeakerModel(d.state, c.index), VHX_INVALID_SPEAKER_INDEX);
    EXPECT_EQ(MicroHotwordStateSetSpeakerModel(d.state, c.index, model.data(),
                                               static_cast<uint32_t>(model.size())),
              VHX_INVALID_SPEAKER_INDEX);
    EXPECT_EQ(MicroHotwordStateGetSpeakerModel(d.state, c.index, buffer.data(), 512),
              VHX_INVALID_SPEAKER_INDEX);
    EXPECT_EQ(MicroHotwordStateTrainSpeakerModel(d.state, c.index, &confidence),
              VHX_INVALID_SPEAKER_INDEX);
  }
}

// Follows one slot through its life: set, read back unchanged, refuse foreign models, refuse a
// buffer that is too small, and reset.
TEST(MicroHotwordTest, SpeakerModelSlots) {
  Detector d(SpeakerOptions(), 1);
  ASSERT_NE(d.state, nullptr);
  const std::vector<uint8_t> model = EnrolledModel(d.bytes, 1000);
  ASSERT_EQ(static_cast<int32_t>(model.size()), MicroHotwordDataGetSpeakerModelSize(d.data));
  EXPECT_EQ(MicroHotwordDataIsSpeakerModelCompatible(d.data, model.data(),
                                                     static_cast<uint32_t>(model.size())),
            1);
  ASSERT_EQ(MicroHotwordStateSetSpeakerModel(d.state, 0, model.data(),
                                             static_cast<uint32_t>(model.size())),
            VHX_SUCCESS);
  EXPECT_EQ(SlotBytes(d.data, d.state, 0), model);

  // Another verifier's model, and one of another d-vector type, are refused.
  DeepVerifierSpeakerModel parsed = ParseModel(model);
  for (int variant = 0; variant < 2; ++variant) {
    // Each variant starts again from the good model and changes one field, so the refusal can be
    // traced to that field. Afterwards the slot must still hold the earlier model.
    DeepVerifierSpeakerModel foreign = parsed;
    if (variant == 0) foreign.verifier_id += 1;
    if (variant == 1) foreign.dvector_type = 1;
    const std::vector<uint8_t> bytes = test::DeepVerifierSpeakerModelRecord(foreign).Build();
    EXPECT_EQ(MicroHotwordDataIsSpeakerModelCompatible(d.data, bytes.data(),
                                                       static_cast<uint32_t>(bytes.size())),
              0);
    EXPECT_EQ(MicroHotwordStateSetSpeakerModel(d.state, 0, bytes.data(),
                                               static_cast<uint32_t>(bytes.size())),
              VHX_INVALID_SPEAKER_MODEL);
    EXPECT_EQ(SlotBytes(d.data, d.state, 0), model);
  }

  // One byte too few must already fail, so the size getter gives the smallest buffer that works.
  std::vector<uint8_t> short_buffer(model.size() - 1);
  EXPECT_EQ(MicroHotwordStateGetSpeakerModel(d.state, 0, short_buffer.data(),
                                             static_cast<uint32_t>(short_buffer.size())),
            VHX_SPEAKER_MODEL_WRITE_FAILED);

  // An emptied slot can still be read: it holds a model with no training and a magnitude of 1, not
  // 0.
  ASSERT_EQ(MicroHotwordStateResetSpeakerModel(d.state, 0), VHX_SUCCESS);
  const DeepVerifierSpeakerModel reset = ParseModel(SlotBytes(d.data, d.state, 0));
  EXPECT_EQ(reset.train_count, 0);
  EXPECT_EQ(reset.magnitude, 1);
}

// The size getter works without writing a model, so it could drift from the writer. The band
// counts lie on and off multiples of four because the record can end in padding.
TEST(MicroHotwordTest, SpeakerModelSizeIsWhatTheWriterWrites) {
  for (int32_t bands : {1, 5, 8, 13, 16}) {
    SCOPED_TRACE(bands);
    ToneHotwordOptions o = SpeakerOptions();
    o.speaker_bands = bands;
    Detector d(o, 1);
    ASSERT_NE(d.state, nullptr);
    std::vector<uint8_t> big(1024);
    // A buffer of 1024 bytes with the write position at 0; after the write, pos is the length of
    // the record.
    DataBuffer out{big.data(), 1024, 0};
    ASSERT_TRUE(WriteDeepVerifierSpeakerModel(&d.state->detector_state->slots[0].model, &out));
    EXPECT_EQ(static_cast<int32_t>(out.pos), MicroHotwordDataGetSpeakerModelSize(d.data));
  }
}

// For the first case, a tone from 1.0 to 1.5 s, the first detection must start between 900 and
// 1100 ms and the last must end between 1400 and 1600 ms.
TEST(MicroHotwordTest, ToneDetectionsStartAndEndWithTheTone) {
  // Frames are 10 ms; the stack is 10 frames and the smoothing 5 outputs, so the
  // reported span may be off by up to 100 ms at either end.
  constexpr int64_t kToleranceMs = 100;
  struct Case {
    std::vector<double> tones;
    double hz;
    double start_s;
    double length_s;
  } cases[] = {
      {{1000}, 1000, 1.0, 0.5},
      {{1000, 2000}, 2000, 0.37, 0.8},
      {{3000}, 3000, 2.2, 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hz);
    ToneHotwordOptions o;
    o.tone_hz = c.tones;
    Detector d(o);
    const std::vector<Detection> found = d.Feed(WithTone(3.0, c.hz, c.start_s, c.length_s));
    ASSERT_FALSE(found.empty());
    const int64_t start_ms = static_cast<int64_t>(c.start_s * 1000);
    const int64_t end_ms = static_cast<int64_t>((c.start_s + c.length_s) * 1000);
    EXPECT_NEAR(found.front().start_ms, start_ms, kToleranceMs);
    EXPECT_NEAR(found.back().end_ms, end_ms, kToleranceMs);
    for (const Detection& f : found) {
      EXPECT_GE(f.sample, static_cast<int64_t>(c.start_s * kRate));
      // Allows 0.2 s after the tone, since stacking and smoothing delay the output. In the first
      // case the last detecting call may end at sample 27200 at most.
      EXPECT_LE(f.sample, static_cast<int64_t>((c.start_s + c.length_s + 0.2) * kRate));
      EXPECT_EQ(f.low_confidence, 0);
    }
  }
}

// Runs the same tone, from 1.0 to 1.6 s, through networks of different layer sizes and output
// counts, with and without noise behind it.
TEST(MicroHotwordTest, ModelSizesDetectTonesInQuietNoise) {
  struct Case {
    int32_t hidden;
    int32_t middle;
    int32_t outputs;
    double sigma;
  } cases[] = {{0, 0, 2, 0}, {0, 0, 2, 100}, {128, 0, 2, 0}, {0, 128, 2, 0}, {0, 0, 4, 0},
               {128, 128, 4, 0}, {128, 128, 4, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hidden << " " << c.middle << " " << c.outputs << " " << c.sigma);
    ToneHotwordOptions o;
    o.tone_hz = {1000, 2000};
    o.hidden_units = c.hidden;
    o.middle_units = c.middle;
    o.outputs = c.outputs;
    Detector d(o);
    ASSERT_NE(d.state, nullptr);
    // A sigma of 0 stands for digital silence, so that the frontend also meets input that is
    // exactly zero.
    std::vector<int16_t> audio = c.sigma > 0 ? test::WhiteNoise(c.sigma, 3 * kRate, 1) : Silence(3.0);
    AddTone(&audio, 1000, 8000, kRate, static_cast<int32_t>(0.6 * kRate));
    EXPECT_FALSE(d.Feed(audio).empty());
  }
}

TEST(MicroHotwordTest, NothingOnSilenceNoiseOrSpeech) {
  ToneHotwordOptions o;
  o.tone_hz = {1000, 2000};
  Detector d(o);
  EXPECT_TRUE(d.Feed(Silence(3.0)).empty());
  for (double sigma : {300.0, 3000.0, 12000.0}) {
    SCOPED_TRACE(sigma);
    // Each signal is judged alone; without the reset, frames of the one before would still be in
    // the history.
    MicroHotwordStateReset(d.state);
    EXPECT_TRUE(d.Feed(test::WhiteNoise(sigma, 5 * kRate, 7)).empty());
  }
  // Asked for this late so that the silence and noise checks have already run on a machine that
  // lacks these tools.
  REQUIRE_TOOLS("espeak-ng", "sox");
  std::vector<int16_t> speech;
  ASSERT_TRUE(test::SpokenText("ok vocari, what is the weather like in Boston tomorrow morning",
                               &speech));
  MicroHotwordStateReset(d.state);
  EXPECT_TRUE(d.Feed(speech).empty());
}

// The coarse network decides when the fine one runs, and the fine one then has to catch up on
// frames it missed. That must not show from outside: the detections equal those of the ungated
// detector, down to the sample at which the call returned.
TEST(MicroHotwordTest, CoarseGateDetectsAtTheSameFramesWithCatchUpEvents) {
  const std::vector<int16_t> audio = WithTone(4.0, 1000, 1.2, 0.6);
  Detector fine(ToneHotwordOptions{});
  const std::vector<Detection> expected = fine.Feed(audio);
  ASSERT_FALSE(expected.empty());

  ToneHotwordOptions o;
  o.coarse = true;
  g_events.clear();
  Detector gated(o, 0, true);
  ASSERT_NE(gated.state, nullptr);
  EXPECT_EQ(gated.Feed(audio), expected);
  // Checked before indexing, so a missing event fails the test instead of reading past the end.
  // The exact count follows at the end: one tone opens and closes the gate once.
  ASSERT_GE(g_events.size(), 3u);
  EXPECT_EQ(g_events[0], kCatchUpStarting);
  EXPECT_EQ(g_events[1], kCatchUpEnded);
  EXPECT_EQ(g_events[2], kCatchUpFineStageStopped);
  EXPECT_EQ(g_events.size(), 3u);
}

// Two states share the data, and their calls are interleaved. The one that hears the tone must
// give the same detections as when it ran alone, and the one that hears silence must give none.
TEST(MicroHotwordTest, StatesSharingDataAreIndependent) {
  Detector d(ToneHotwordOptions{});
  OrvaneHotwordState* other = MicroHotwordStateCreate(d.data, 0);
  ASSERT_NE(other, nullptr);
  const std::vector<int16_t> tone = WithTone(2.0, 1000, 0.5, 0.6);
  const std::vector<Detection> alone = d.Feed(tone);
  ASSERT_FALSE(alone.empty());
  MicroHotwordStateReset(d.state);
  // Interleave: |other| hears silence between every call on the first state.
  std::vector<Detection> first, second;
  const std::vector<int16_t> quiet = Silence(2.0);
  size_t at = 0;
  // The tone position moves by what was consumed and the silence by whole chunks. With 32000
  // samples and chunks of 160 that is 200 calls on each state.
  for (size_t i = 0; i < tone.size(); i += d.chunk()) {
    uint32_t consumed = 0;
    MicroHotwordResult result{};
    MicroHotwordStateProcess(d.state, tone.data() + at, d.chunk(), &consumed, &result);
    at += consumed;
    // The last field is set to 0 by hand, so the comparison also requires that the run alone had
    // no low-confidence detection.
    if (result.detected) first.push_back({static_cast<int64_t>(at), result.hotwords[0].start_time_ms,
                                          result.hotwords[0].end_time_ms, 0});
    MicroHotwordStateProcess(other, quiet.data() + i, d.chunk(), &consumed, &result);
    EXPECT_EQ(result.detected, 0);
  }
  EXPECT_EQ(first, alone);
  MicroHotwordStateFree(other);
}

TEST(MicroHotwordTest, ProcessConsumption) {
  Detector d(ToneHotwordOptions{});
  const uint32_t chunk = d.chunk();
  const std::vector<int16_t> audio = WithTone(2.0, 1000, 0.5, 0.6);
  // The chunk in which the first detection happens.
  const std::vector<Detection> found = d.Feed(audio);
  ASSERT_FALSE(found.empty());
  // found.front().sample counts the samples up to the end of the detecting chunk, hence the minus
  // one. If it were 9600, 9600 / 160 - 1 = 59 would be the zero-based index of that chunk.
  const uint32_t detecting_chunk = static_cast<uint32_t>(found.front().sample / chunk) - 1;

  MicroHotwordStateReset(d.state);
  uint32_t consumed = 0;
  MicroHotwordResult result{};
  for (uint32_t k = 0; k < detecting_chunk; ++k) {
    MicroHotwordStateProcess(d.state, audio.data() + k * chunk, chunk, &consumed, &result);
    ASSERT_EQ(result.detected, 0);
  }
  // Offers three chunks although the detection falls in the first. The call has to stop there and
  // report one chunk as consumed, so the caller can pass the other two again and no later
  // detection is hidden.
  MicroHotwordStateProcess(d.state, audio.data() + detecting_chunk * chunk, 3 * chunk, &consumed,
                           &result);
  EXPECT_EQ(result.detected, 1);
  EXPECT_EQ(consumed, chunk);
  EXPECT_EQ(result.num_hotwords, 1);
  // The phrase comes with its size, so the string is built from both and does not rely on a
  // terminating zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(result.hotwords[0].phrase),
                        result.hotwords[0].phrase_size),
            "tone");
  EXPECT_GT(result.hotwords[0].hotword_power, result.hotwords[0].background_power);

  // Fewer samples than a frame: all taken, no step ran.
  MicroHotwordStateReset(d.state);
  // 100 samples are less than the 160 of a frame. They count as consumed because the state keeps
  // them, but without a step there is no hotword list, so hotwords is null and a caller must look
  // at num_hotwords first.
  MicroHotwordStateProcess(d.state, audio.data(), 100, &consumed, &result);
  EXPECT_EQ(consumed, 100u);
  EXPECT_EQ(result.detected, 0);
  EXPECT_EQ(result.num_hotwords, 0);
  EXPECT_EQ(result.hotwords, nullptr);
}

// A reset drops the audio history and the clock, so the second run reports the same times and not
// times 2 s later. The enrolled model is not part of that and has to survive.
TEST(MicroHotwordTest, ResetRestartsTimesAndKeepsSlots) {
  Detector d(SpeakerOptions(), 1);
  const std::vector<uint8_t> model = EnrolledModel(d.bytes, 1000);
  ASSERT_EQ(MicroHotwordStateSetSpeakerModel(d.state, 0, model.data(),
                                             static_cast<uint32_t>(model.size())),
            VHX_SUCCESS);
  const std::vector<int16_t> audio = WithTone(2.0, 1000, 0.5, 0.6);
  const std::vector<Detection> first = d.Feed(audio);
  ASSERT_FALSE(first.empty());
  MicroHotwordStateReset(d.state);
  EXPECT_EQ(d.Feed(audio), first);
  EXPECT_EQ(SlotBytes(d.data, d.state, 0), model);
}

TEST(MicroHotwordTest, SoftDetectionsNeedEnrollmentOrAVerifiedSpeaker) {
  // The hotword threshold cannot be reached; the lower band catches the falling edge.
  ToneHotwordOptions o = SpeakerOptions();
  o.threshold = 1.0f;
  o.lower_threshold = 0.5f;
  o.enrollment_threshold = 0.5f;
  // The same file serves for enrollment and detection, because a model is tied to its verifier.
  // Both enrollments succeed through the lower band, which is why they report low confidence.
  const std::vector<uint8_t> bytes = BuildToneHotwordData(o);
  const std::vector<uint8_t> model_1k = EnrolledModel(bytes, 1000, VHX_ENROLLMENT_LOW_CONFIDENCE);
  const std::vector<uint8_t> model_2k = EnrolledModel(bytes, 2000, VHX_ENROLLMENT_LOW_CONFIDENCE);
  // A score in the lower band counts when enrollment mode is on or when the speaker matches a
  // stored model. With neither, or with a model of the other tone, nothing may be reported.
  struct Case {
    const char* name;
    int32_t enrollment;
    const std::vector<uint8_t>* model;
    bool detected;
  } cases[] = {
      {"plain", 0, nullptr, false},
      {"enrollment mode", 1, nullptr, true},
      {"speaker verified", 0, &model_1k, true},
      {"another speaker", 0, &model_2k, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Detector d(o, 1);
    if (c.model) {
      ASSERT_EQ(MicroHotwordStateSetSpeakerModel(d.state, 0, c.model->data(),
                                                 static_cast<uint32_t>(c.model->size())),
                VHX_SUCCESS);
    }
    // Set for each case after the model is in place and before any audio; it belongs to this
    // state.
    MicroHotwordStateSetEnrollmentMode(d.state, c.enrollment);
    MicroHotwordResult last{};
    const std::vector<Detection> found = d.Feed(WithTone(2.0, 1000, 0.5, 0.6), nullptr, &last);
    EXPECT_EQ(!found.empty(), c.detected);
    if (!found.empty()) {
      // The tone ends at 0.5 + 0.6 = 1.1 s, sample 17600. No detection may come earlier, since a
      // soft one is settled when the score falls again.
      EXPECT_GE(found.front().sample, static_cast<int64_t>(1.1 * kRate));  // The falling edge.
      EXPECT_EQ(found.front().low_confidence, 1);
      if (c.model) {
        ASSERT_NE(last.speakerid_details, nullptr);
        EXPECT_EQ(last.speakerid_details->speaker_detected, 1);
      }
    }
  }
}

// Slot 0 holds the 1000 Hz model and slot 1 the 2000 Hz one. Each tone must score above 0.9 on its
// own slot and below 0.5 on the other, which leaves a wide gap for the verifier's threshold.
TEST(MicroHotwordTest, EnrolledTonesAreTellApart) {
  Detector d(SpeakerOptions(), 2);
  const std::vector<uint8_t> model_1k = EnrolledModel(d.bytes, 1000);
  const std::vector<uint8_t> model_2k = EnrolledModel(d.bytes, 2000);
  ASSERT_EQ(MicroHotwordStateSetSpeakerModel(d.state, 0, model_1k.data(),
                                             static_cast<uint32_t>(model_1k.size())),
            VHX_SUCCESS);
  ASSERT_EQ(MicroHotwordStateSetSpeakerModel(d.state, 1, model_2k.data(),
                                             static_cast<uint32_t>(model_2k.size())),
            VHX_SUCCESS);
  EXPECT_EQ(ParseModel(model_1k).train_count, 1);

  for (double hz : {1000.0, 2000.0}) {
    SCOPED_TRACE(hz);
    // Clears the audio of the previous tone and keeps both slots, so the models need not be set
    // again.
    MicroHotwordStateReset(d.state);
    MicroHotwordResult last{};
    ASSERT_FALSE(d.Feed(WithTone(2.0, hz, 0.5, 0.6), nullptr, &last).empty());
    ASSERT_NE(last.speakerid_details, nullptr);
    const SpeakerIdDetails& details = *last.speakerid_details;

    const int32_t expected = hz == 1000.0 ? 0 : 1;
    EXPECT_EQ(details.best_speaker, expected);
    EXPECT_EQ(details.num_scores, 2);
    EXPECT_GT(details.scores[expected], 0.9f);
    // With two slots, 1 - expected is the index of the other one.
    EXPECT_LT(details.scores[1 - expected], 0.5f);
    EXPECT_EQ(details.speaker_detected, 1);
  }
}

TEST(MicroHotwordTest, EnrollmentTrainsOncePerUtterance) {
  const std::vector<uint8_t> bytes = BuildToneHotwordData(SpeakerOptions());
  // Two tones in one utterance, at 0.3 to 0.9 s and at 1.8 to 2.4 s, which could both trigger
  // training.
  std::vector<int16_t> twice = WithTone(3.0, 1000, 0.3, 0.6);
  AddTone(&twice, 1000, 8000, static_cast<int32_t>(1.8 * kRate), static_cast<int32_t>(0.6 * kRate));
  const std::vector<int16_t> silence = Silence(1.0);
  const std::vector<int16_t> once = WithTone(2.0, 1000, 0.5, 0.6);
  const int16_t* utterances[] = {silence.data(), twice.data(), once.data()};
  const uint32_t counts[] = {static_cast<uint32_t>(silence.size()),
                             static_cast<uint32_t>(twice.size()),
                             static_cast<uint32_t>(once.size())};
  // Starts at -1 so that a status the call did not write shows up as a mismatch.
  int32_t statuses[3] = {-1, -1, -1};
  uint8_t* model = nullptr;
  uint32_t size = 0;
  // The silent utterance fails with its own status, yet the call as a whole succeeds because the
  // others trained the model.
  EXPECT_EQ(MicroHotwordEnrollUtterances(3, utterances, counts, kRate, bytes.data(),
                                         static_cast<uint32_t>(bytes.size()), &model, &size,
                                         statuses),
            VHX_ENROLLMENT_SUCCESS);
  EXPECT_EQ(statuses[0], VHX_ENROLLMENT_NO_HOTWORD);
  EXPECT_EQ(statuses[1], VHX_ENROLLMENT_SUCCESS);
  EXPECT_EQ(statuses[2], VHX_ENROLLMENT_SUCCESS);
  ASSERT_NE(model, nullptr);
  // Two utterances trained it once each, although the second held two tones.
  EXPECT_EQ(ParseModel(std::vector<uint8_t>(model, model + size)).train_count, 2);
  free(model);

  // No utterances is a success too, and the null arrays are then acceptable as there is nothing to
  // read from them.
  EXPECT_EQ(MicroHotwordEnrollUtterances(0, nullptr, nullptr, kRate, bytes.data(),
                                         static_cast<uint32_t>(bytes.size()), &model, &size,
                                         statuses),
            VHX_ENROLLMENT_SUCCESS);
}

// Both ways to enroll must report that no state could be made from the data, and the create call
// must not hand out a model.
TEST(MicroHotwordTest, EnrollmentWithDataThatDoesNotLoad) {
  const std::vector<uint8_t> garbage(64, 0x5A);
  const std::vector<int16_t> once = WithTone(2.0, 1000, 0.5, 0.6);
  uint8_t* model = nullptr;
  uint32_t size = 0;
  // A genuine model, so that the update can fail for the data alone. It is made before stderr is
  // captured, which keeps any message from it visible.
  std::vector<uint8_t> existing = EnrolledModel(BuildToneHotwordData(SpeakerOptions()), 1000);
  CaptureStderr([&] {
    EXPECT_EQ(MicroHotwordCreateSpeakerModel(once.data(), static_cast<uint32_t>(once.size()), kRate,
                                             garbage.data(), 64, &model, &size),
              VHX_ENROLLMENT_STATE_CREATION_FAILED);
    EXPECT_EQ(MicroHotwordUpdateSpeakerModel(once.data(), static_cast<uint32_t>(once.size()), kRate,
                                             garbage.data(), 64, existing.data(),
                                             static_cast<uint32_t>(existing.size())),
              VHX_ENROLLMENT_STATE_CREATION_FAILED);
  });
  EXPECT_EQ(model, nullptr);
}

// Each case changes one thing in a file that otherwise has everything, including the coarse
// network and the speaker part. Every part is readable by itself, so the refusal has to come from
// checking the parts against each other or their values against their ranges.
TEST(MicroHotwordTest, FilesWhosePartsDoNotFitAreRefused) {
  struct Case {
    const char* name;
    std::function<void(MicroHotwordDataFile*)> edit;
    const char* message;
  } cases[] = {
      {"speaker network without verifier",
       [](MicroHotwordDataFile* f) { f->config.speaker_id_config = nullptr; },
       "Hotword data has speaker_id_nn_config without speaker_id_config.\n"},
      {"coarse network without its configuration",
       [](MicroHotwordDataFile* f) { f->config.coarse_hotword_config = nullptr; },
       "Hotword data has coarse_hotword_nn_config without coarse_hotword_config.\n"},
      {"rewind without a speaker stacker",
       [](MicroHotwordDataFile* f) {
         f->config.speaker_id_config->OBSOLETE_rewind_frames = 3;
         f->config.speaker_id_frontend_to_nn_input = nullptr;
       },
       "DeepVerifierConfig rewinds the speaker input, but the data has no "
       "speaker_id_frontend_to_nn_input.\n"},
      {"unstacked rewind with step 0",
       [](MicroHotwordDataFile* f) {
         f->config.speaker_id_config->OBSOLETE_unstacked_rewind_frames = 4;
         f->config.speaker_id_frontend_to_nn_input->stacker.stacked_frame_step = 0;
       },
       "Invalid stacked_frame_step 0 in speaker_id_frontend_to_nn_input.\n"},
      {"more targets than outputs",
       [](MicroHotwordDataFile* f) {
         // Static because the file structure keeps the pointer after the edit has returned, until
         // the file is written.
         static TargetConfig targets[3] = {{1, 0.0f}, {1, 0.0f}, {1, 0.0f}};
         f->config.hotword_config.num_targets = 3;
         f->config.hotword_config.targets = targets;
       },
       "Scorer has 3 targets but its network only 2 outputs\n"},
      {"dvector type 7",
       [](MicroHotwordDataFile* f) { f->config.speaker_id_config->dvector_type = 7; },
       "Invalid dvector type: 7\n"},
      {"negative rewind_frames", [](MicroHotwordDataFile* f) { f->config.rewind_frames = -1; },
       "Invalid rewind_frames in MicroHotwordConfig.\n"},
      {"feature history of gigabytes",
       [](MicroHotwordDataFile* f) { f->config.rewind_frames = 1 << 24; },
       "Hotword data needs a feature history of 671089280 values, more than 16777216.\n"},
      {"verifier threshold NaN",
       [](MicroHotwordDataFile* f) { f->config.speaker_id_config->threshold = NAN; },
       "Invalid threshold in DeepVerifierConfig.\n"},
  };
  // In the history case, 671089280 is 40 channels times 16777232 frames: the 16777216 rewound ones
  // and 16 more. The limit of 16777216 counts values, not frames.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToneHotwordOptions o = SpeakerOptions();
    o.coarse = true;
    o.edit_file = c.edit;
    const std::vector<uint8_t> bytes = BuildToneHotwordData(o);
    OrvaneHotwordData* data = nullptr;
    const std::string err = CaptureStderr([&] {
      data = MicroHotwordDataCreate(bytes.data(), static_cast<uint32_t>(bytes.size()), kRate,
                                    nullptr, nullptr);
    });
    EXPECT_EQ(data, nullptr);
    // Compares all that was printed, so a second message or a different check firing first fails
    // the case as well.
    EXPECT_EQ(err, c.message);
    MicroHotwordDataFree(data);
  }
}

// A value of -1 leaves the stacker as it was read. Otherwise the rewind replaces it: 2 frames give
// 2 steps, and 9 unstacked frames with a step of 2 give 9 / 2 = 4, rounded down. In each row
// process_steps is one more than rewind_steps, and the resulting step is 1 whatever the stacker's
// own step was.
TEST(MicroHotwordTest, SpeakerStackerRewrites) {
  struct Case {
    int32_t rewind_frames;
    int32_t unstacked_rewind_frames;
    int32_t stacker_step;
    int32_t rewind_steps;
    int32_t process_steps;
    int32_t step;
  } cases[] = {
      {-1, -1, 1, 15, 16, 1},  // Kept as read.
      {2, -1, 3, 2, 3, 1},   // The frontend's stacker step, 1 here.
      {-1, 9, 2, 4, 5, 1},   // 9 / 2.
  };
  for (const Case& c : cases) {
    ToneHotwordOptions o = SpeakerOptions();
    o.edit_file = [&](MicroHotwordDataFile* f) {
      f->config.speaker_id_config->OBSOLETE_rewind_frames = c.rewind_frames;
      f->config.speaker_id_config->OBSOLETE_unstacked_rewind_frames = c.unstacked_rewind_frames;
      f->config.speaker_id_frontend_to_nn_input->stacker.stacked_frame_step = c.stacker_step;
    };
    Detector d(o, 1);
    ASSERT_NE(d.data, nullptr);
    const FrontendToNNStacker* s = d.data->detector_data->speaker_stacker;
    EXPECT_EQ(s->rewind_steps, c.rewind_steps);
    EXPECT_EQ(s->process_steps, c.process_steps);
    EXPECT_EQ(s->step, c.step);
  }
}

// Creating from any prefix or any single changed byte either fails with a message or
// gives a detector that runs a second of audio.
std::string g_case;  // What CreateOrRun is given, for failure messages.
// A null state covers both failures, data that did not load and a state that could not be made.
// Either has to leave a message on stderr.
void CreateOrRun(const std::vector<uint8_t>& bytes, const std::vector<int16_t>& audio) {
  OrvaneHotwordData* data = nullptr;
  OrvaneHotwordState* state = nullptr;
  const std::string err = CaptureStderr([&] {
    data = MicroHotwordDataCreate(bytes.data(), static_cast<uint32_t>(bytes.size()), kRate,
                                  nullptr, nullptr);
    if (data) state = MicroHotwordStateCreate(data, 2);
  });
  if (!state) {
    EXPECT_FALSE(err.empty()) << g_case;
  } else {
    const uint32_t chunk = static_cast<uint32_t>(MicroHotwordDataGetChunkSamples(data));
    // An altered file could name another chunk size; zero would mean the loop below never moves.
    ASSERT_GT(chunk, 0u);
    size_t at = 0;
    int calls = 0;
    // At 160 samples a chunk, one second takes 100 calls. The cap of 1000 bounds the time when an
    // altered file has a far smaller chunk.
    while (at + chunk <= audio.size() && calls++ < 1000) {
      uint32_t consumed = 0;
      MicroHotwordResult result{};
      MicroHotwordStateProcess(state, audio.data() + at, chunk, &consumed, &result);
      // A full chunk must be taken by each call, with or without a detection, so the position
      // moves on at least that far.
      ASSERT_GE(consumed, chunk);
      at += consumed;
    }
  }
  MicroHotwordStateFree(state);
  MicroHotwordDataFree(data);
}

// Tries each shorter prefix, the empty one included, and two changes of each byte: 0x01 flips the
// lowest bit for a slightly wrong value, 0xFF flips all eight for a very different one. That makes
// three variants per byte of the file, each of which may run a second of audio, so the file is
// kept small.
void CutAndChange(bool model_id) {
  const std::vector<int16_t> audio = WithTone(1.0, 1000, 0.2, 0.5);
  ToneHotwordOptions o = SpeakerOptions();
  o.coarse = true;
  o.stack_frames = 2;  // Small weights keep the number of variants down.
  o.channels = 16;
  o.with_model_id = model_id;
  const std::vector<uint8_t> bytes = BuildToneHotwordData(o);
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    g_case = "cut " + std::to_string(cut) + " of " + std::to_string(bytes.size());
    CreateOrRun(std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut), audio);
  }
  for (size_t at = 0; at < bytes.size(); ++at) {
    for (uint8_t flip : {0x01, 0xFF}) {
      std::vector<uint8_t> changed = bytes;
      changed[at] ^= flip;
      g_case = "flip " + std::to_string(at) + " " + std::to_string(flip);
      CreateOrRun(changed, audio);
    }
  }
}

TEST(MicroHotwordTest, MalformedFilesWithModelIdFailOrRun) { CutAndChange(true); }
TEST(MicroHotwordTest, MalformedFilesWithoutModelIdFailOrRun) { CutAndChange(false); }

// The slot holds the 2000 Hz model while damaged copies of the 1000 Hz one are offered. As the two
// differ, a refused call that still wrote something would show in the comparison.
TEST(MicroHotwordTest, MalformedSpeakerModelsLeaveTheSlot) {
  Detector d(SpeakerOptions(), 1);
  const std::vector<uint8_t> model = EnrolledModel(d.bytes, 1000);
  const std::vector<uint8_t> other = EnrolledModel(d.bytes, 2000);
  ASSERT_EQ(MicroHotwordStateSetSpeakerModel(d.state, 0, other.data(),
                                             static_cast<uint32_t>(other.size())),
            VHX_SUCCESS);
  CaptureStderr([&] {
    for (size_t cut = 0; cut < model.size(); ++cut) {
      // The trailing padding is not needed to read the record.
      const int32_t code = MicroHotwordStateSetSpeakerModel(d.state, 0, model.data(),
                                                            static_cast<uint32_t>(cut));
      if (code != VHX_SUCCESS) {
        EXPECT_EQ(code, VHX_INVALID_SPEAKER_MODEL);
        EXPECT_EQ(SlotBytes(d.data, d.state, 0), other);
      } else {
        // A cut model is accepted only if at most the last 8 bytes are missing, the part that can
        // be padding.
        EXPECT_GE(cut, model.size() - 8);
        // The accepted model replaced the slot's content, so the 2000 Hz one is put back for the
        // next comparison.
        MicroHotwordStateSetSpeakerModel(d.state, 0, other.data(), static_cast<uint32_t>(other.size()));
      }
    }
    EXPECT_EQ(MicroHotwordStateSetSpeakerModel(d.state, 0, nullptr, 0), VHX_INVALID_SPEAKER_MODEL);
    for (size_t at = 0; at < model.size(); ++at) {
      std::vector<uint8_t> changed = model;
      // Flips two bits of one byte. The result may still be a valid model with another value in
      // it, so success is allowed here, and a refusal must leave the slot alone.
      changed[at] ^= 0x41;
      const int32_t code = MicroHotwordStateSetSpeakerModel(d.state, 0, changed.data(),
                                                            static_cast<uint32_t>(changed.size()));
      if (code != VHX_SUCCESS) {
        EXPECT_EQ(code, VHX_INVALID_SPEAKER_MODEL);
        EXPECT_EQ(SlotBytes(d.data, d.state, 0), other);
      }
      // Restored after each change, whether it was accepted or not, so that the next round starts
      // from the same slot.
      MicroHotwordStateSetSpeakerModel(d.state, 0, other.data(), static_cast<uint32_t>(other.size()));
    }
  });
}

}  // namespace
}  // namespace micro
}  // namespace speech
