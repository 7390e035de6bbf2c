// Processing allocates nothing: this binary counts every operator new and every malloc,
// calloc and realloc (the C allocations through the linker's --wrap) while a detector
// with a coarse gate and speaker verification runs over tones and noise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "speech/micro/micro_hotword.h"
#include "speech/micro/micro_multichannel.h"
#include "speech/micro/testing/tone_hotword_data.h"
#include "speech/micro/testing/allocation_counter.h"

namespace speech {
namespace micro {
namespace {

// Runs the detector with counting on across both tone bursts, which lie at 1.0 to 1.6 s and 2.5 to
// 3.1 s of the 4 s of noise.
TEST(MicroHotwordAllocationTest, ProcessAllocatesNothing) {
  // Checks the counter itself first: one malloc must count as exactly 1, or the zero expected
  // further down would prove nothing. The pointer goes to KeepAllocation because a compiler may
  // drop a malloc and free pair whose memory is not used.
  g_counting = true;
  void* raw = malloc(8);
  g_counting = false;
  KeepAllocation(raw);
  free(raw);
  ASSERT_EQ(g_allocations, 1);
  g_allocations = 0;

  test::ToneHotwordOptions o;
  o.tone_hz = {1000, 2000};
  o.coarse = true;
  o.speaker_id = true;
  const std::vector<uint8_t> bytes = test::BuildToneHotwordData(o);
  OrvaneHotwordData* data =
      MicroHotwordDataCreate(bytes.data(), static_cast<uint32_t>(bytes.size()), 16000, nullptr, nullptr);
  ASSERT_NE(data, nullptr);
  OrvaneHotwordState* state = MicroHotwordStateCreate(data, 2);
  ASSERT_NE(state, nullptr);
  std::vector<int16_t> audio = test::WhiteNoise(200, 4 * 16000, 3);
  test::AddTone(&audio, 1000, 8000, 16000, 9600);
  test::AddTone(&audio, 2000, 8000, 40000, 9600);
  const uint32_t chunk = static_cast<uint32_t>(MicroHotwordDataGetChunkSamples(data));
  int detections = 0;
  g_counting = true;
  // Moves on by what was consumed, since a call that detects can stop before the end of its input.
  for (size_t at = 0; at + chunk <= audio.size();) {
    uint32_t consumed = 0;
    MicroHotwordResult result;
    MicroHotwordStateProcess(state, audio.data() + at, chunk, &consumed, &result);
    detections += result.detected;
    at += consumed;
  }
  float confidence;
  // Training a slot is held to the same rule, so it runs before counting stops; the EXPECT macros
  // come after, as they may allocate.
  MicroHotwordStateTrainSpeakerModel(state, 0, &confidence);
  g_counting = false;
  EXPECT_EQ(g_allocations, 0);
  // Without a detection the zero above would cover just the idle path.
  EXPECT_GT(detections, 0);
  MicroHotwordStateFree(state);
  MicroHotwordDataFree(data);
}

TEST(MicroHotwordAllocationTest, MultiChannelProcessAllocatesNothing) {
  test::ToneHotwordOptions o;
  const std::vector<uint8_t> bytes = test::BuildToneHotwordData(o);
  std::vector<int16_t> reference = test::WhiteNoise(2000, 3 * 16000, 5);
  std::vector<int16_t> mixed = test::WhiteNoise(100, 3 * 16000, 6);
  // Adds an echo: the reference at half amplitude, 20 samples late. Sample 20 gets reference[0] /
  // 2, and starting there keeps the index from going below zero.
  for (size_t i = 20; i < mixed.size(); ++i) mixed[i] = static_cast<int16_t>(mixed[i] + reference[i - 20] / 2);
  test::AddTone(&mixed, 1000, 8000, 32000, 9600);
  for (int32_t strategy : {0, 1, 2}) {
    SCOPED_TRACE(strategy);
    MicroMultiChannelOptions options;
    MicroMultiChannelOptionsInit(&options);
    options.strategy = strategy;
    OrvaneMultiChannelHotwordData* data = MicroMultiChannelHotwordDataCreate(
        bytes.data(), static_cast<uint32_t>(bytes.size()), 16000, 2, &options);
    ASSERT_NE(data, nullptr);
    OrvaneMultiChannelHotwordState* state = MicroMultiChannelHotwordStateCreate(data, 1);
    ASSERT_NE(state, nullptr);
    const uint32_t chunk = static_cast<uint32_t>(MicroMultiChannelHotwordDataGetChunkSamples(data));
    // Clears the count per strategy, so a failure in one does not carry into the next.
    g_allocations = 0;
    g_counting = true;
    for (size_t at = 0; at + chunk <= mixed.size(); at += chunk) {
      // Channel 0 is the reference and channel 1 the microphone mix, both at the same offset so
      // the echo delay stays 20 samples.
      const int16_t* arrays[] = {reference.data() + at, mixed.data() + at};
      uint32_t consumed = 0;
      MicroMultiChannelHotwordResults results;
      MicroMultiChannelHotwordProcess(state, arrays, chunk, &consumed, &results);
    }
    g_counting = false;
    EXPECT_EQ(g_allocations, 0);
    MicroMultiChannelHotwordStateFree(state);
    MicroMultiChannelHotwordDataFree(data);
  }
}

}  // namespace
}  // namespace micro
}  // namespace speech
