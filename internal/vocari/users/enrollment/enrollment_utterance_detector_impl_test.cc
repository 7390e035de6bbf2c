/*
 * Checks how the detector joins a hotword buffer and the speech after it into one utterance. Tests
 * start the detector, feed it synthetic buffers through Hotword and Asr, then run the posted tasks
 * and look at what RecordingDelegate received. A buffer holds a single repeated sample value, so
 * its first sample tells which input came back. The clock is mocked, so the timeout is reached by
 * moving time forward instead of waiting.
 */
#include "internal/vocari/users/enrollment/enrollment_utterance_detector_impl.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/timer/timer.h"
#include "speech/audio/base/audio_buffer.h"

namespace vocari_client {
namespace {

using speech::audio::AudioBuffer;
using speech::audio::BufferFormat;
using speech::audio::SampleFormat;

// Mono audio at 16000 Hz has 16 frames per millisecond, so 500 ms gives 8000 frames, each holding
// |value|.
std::unique_ptr<AudioBuffer> Buffer(int duration_ms, int16_t value) {
  const int frames = 16 * duration_ms;
  std::vector<int16_t> samples(static_cast<size_t>(frames), value);
  const void* data = samples.data();
  return AudioBuffer::CreateFromChannelData(BufferFormat(SampleFormat::InterleavedInt16, 1, 16000),
                                            frames, &data, 0);
}

int16_t FirstSample(const AudioBuffer& buffer) { return buffer.channel<int16_t>(0)[0]; }

class RecordingDelegate : public EnrollmentUtteranceDetector::Delegate {
 public:
  void OnEnrollmentUtteranceDetected(std::unique_ptr<AudioBuffer> preamble,
                                     std::vector<std::unique_ptr<AudioBuffer>> audio) override {
    ++utterances;
    this->preamble = std::move(preamble);
    this->audio = std::move(audio);
  }
  void OnEnrollmentUtteranceError() override { ++errors; }

  int utterances = 0;
  int errors = 0;
  std::unique_ptr<AudioBuffer> preamble;
  std::vector<std::unique_ptr<AudioBuffer>> audio;
  // Declared last so that it is destroyed first, which invalidates the weak pointers before the
  // recorded fields go.
  base::WeakPtrFactory<EnrollmentUtteranceDetector::Delegate> weak_factory{this};
};

class EnrollmentUtteranceDetectorTest : public testing::Test {
 protected:
  EnrollmentUtteranceDetectorTest()
      : detector_(base::MakeRefCounted<EnrollmentUtteranceDetectorImpl>(
            env_.GetMainThreadTaskRunner(),
            std::make_unique<base::OneShotTimer>(env_.GetMockTickClock()))) {}

  // For hotword audio the result and the ownership go together: false means the detector took the
  // buffer, true means the caller still has it.
  bool Hotword(int duration_ms, int16_t value) {
    std::unique_ptr<AudioBuffer> buffer = Buffer(duration_ms, value);
    const bool result = detector_->OnAudioBuffer(&buffer);
    EXPECT_EQ(buffer == nullptr, !result);
    return result;
  }
  // Here the result does not tell who owns the buffer: the one that completes an utterance returns
  // true and is taken, while one offered when nothing is collected returns true and is left. Hence
  // last_taken_ is recorded separately.
  bool Asr(int duration_ms, int16_t value) {
    std::unique_ptr<AudioBuffer> buffer = Buffer(duration_ms, value);
    const bool result = detector_->HandleAsrAudioData(&buffer);
    last_taken_ = buffer == nullptr;
    return result;
  }

  // Must stay ahead of detector_, whose construction uses this environment's task runner and mock
  // clock.
  base::test::TaskEnvironment env_{base::test::TaskEnvironment::TimeSource::MOCK_TIME};
  RecordingDelegate delegate_;
  base::scoped_refptr<EnrollmentUtteranceDetectorImpl> detector_;
  bool last_taken_ = false;
};

TEST_F(EnrollmentUtteranceDetectorTest, TwoShortBuffersMakeAnUtterance) {
  detector_->Start(delegate_.weak_factory.GetWeakPtr());
  EXPECT_FALSE(Hotword(500, 1));
  EXPECT_FALSE(Asr(100, 2));
  EXPECT_TRUE(last_taken_);
  EXPECT_TRUE(Asr(100, 3));
  EXPECT_TRUE(last_taken_);
  // Delegate calls are posted.
  EXPECT_EQ(delegate_.utterances, 0);
  env_.RunUntilIdle();
  ASSERT_EQ(delegate_.utterances, 1);
  ASSERT_TRUE(delegate_.preamble);
  EXPECT_EQ(FirstSample(*delegate_.preamble), 1);
  ASSERT_EQ(delegate_.audio.size(), 2u);
  EXPECT_EQ(FirstSample(*delegate_.audio[0]), 2);
  EXPECT_EQ(FirstSample(*delegate_.audio[1]), 3);
  // Listening stopped: later buffers go back to the caller.
  EXPECT_TRUE(Hotword(500, 4));
  EXPECT_TRUE(Asr(100, 5));
  EXPECT_FALSE(last_taken_);
  // Twice the 60 s timeout, to show that a completed utterance also ends the timer.
  env_.FastForwardBy(base::Seconds(120));
  EXPECT_EQ(delegate_.errors, 0);
  EXPECT_EQ(delegate_.utterances, 1);
}

TEST_F(EnrollmentUtteranceDetectorTest, OneLongBufferCompletesAtOnce) {
  detector_->Start(delegate_.weak_factory.GetWeakPtr());
  EXPECT_FALSE(Hotword(500, 1));
  EXPECT_TRUE(Asr(250, 2));
  EXPECT_TRUE(last_taken_);
  env_.RunUntilIdle();
  ASSERT_EQ(delegate_.utterances, 1);
  EXPECT_EQ(delegate_.audio.size(), 1u);
}

TEST_F(EnrollmentUtteranceDetectorTest, AudioBeforeAnyHotwordIsNotTaken) {
  detector_->Start(delegate_.weak_factory.GetWeakPtr());
  // These 300 ms would complete an utterance by themselves after a hotword. Had they been counted,
  // the 150 ms buffer below would return true; instead it takes 150 + 50 = 200 ms.
  EXPECT_TRUE(Asr(300, 1));
  EXPECT_FALSE(last_taken_);
  EXPECT_FALSE(Hotword(500, 2));
  // The audio before the hotword did not count.
  EXPECT_FALSE(Asr(150, 3));
  EXPECT_TRUE(Asr(50, 4));
  env_.RunUntilIdle();
  ASSERT_EQ(delegate_.utterances, 1);
  EXPECT_EQ(delegate_.audio.size(), 2u);
}

TEST_F(EnrollmentUtteranceDetectorTest, ASecondHotwordReplacesOnlyThePreamble) {
  detector_->Start(delegate_.weak_factory.GetWeakPtr());
  EXPECT_FALSE(Hotword(500, 1));
  EXPECT_FALSE(Asr(100, 2));
  // The 100 ms already collected survive this hotword, so the next 100 ms complete the utterance.
  EXPECT_FALSE(Hotword(500, 7));
  EXPECT_TRUE(Asr(100, 3));
  env_.RunUntilIdle();
  ASSERT_EQ(delegate_.utterances, 1);
  EXPECT_EQ(FirstSample(*delegate_.preamble), 7);
  ASSERT_EQ(delegate_.audio.size(), 2u);
  EXPECT_EQ(FirstSample(*delegate_.audio[0]), 2);
}

TEST_F(EnrollmentUtteranceDetectorTest, TimeoutReportsAnError) {
  base::test::ScopedLogCapture log(false);
  detector_->Start(delegate_.weak_factory.GetWeakPtr());
  EXPECT_FALSE(Hotword(500, 1));
  env_.FastForwardBy(base::Seconds(59));
  EXPECT_EQ(delegate_.errors, 0);
  // Reaches exactly 60 s after Start, the moment the error is due.
  env_.FastForwardBy(base::Seconds(1));
  EXPECT_EQ(delegate_.errors, 1);
  EXPECT_TRUE(log.Contains("Utterance detector timed out."));
  // Stopped: what was collected is gone and new audio is not taken.
  EXPECT_TRUE(Asr(300, 2));
  env_.RunUntilIdle();
  EXPECT_EQ(delegate_.utterances, 0);
}

TEST_F(EnrollmentUtteranceDetectorTest, NoTimeoutAfterStop) {
  detector_->Start(delegate_.weak_factory.GetWeakPtr());
  detector_->Stop();
  env_.FastForwardBy(base::Seconds(120));
  EXPECT_EQ(delegate_.errors, 0);
}

// Passes by not crashing: the utterance is complete and its call posted, but the delegate is
// destroyed before the task runs, so the call must be dropped through the weak pointer.
TEST_F(EnrollmentUtteranceDetectorTest, DelegateGoneBeforeThePostedCall) {
  auto delegate = std::make_unique<RecordingDelegate>();
  detector_->Start(delegate->weak_factory.GetWeakPtr());
  EXPECT_FALSE(Hotword(500, 1));
  EXPECT_TRUE(Asr(300, 2));
  delegate.reset();
  env_.RunUntilIdle();
}

}  // namespace
}  // namespace vocari_client
