/*
 * Drives an AudioOutputOwner from both sides: a fake platform output calls in, and a recording
 * delegate stands in for the stream. The main thread's runner is the owner's task runner, so
 * posted work waits until a test calls RunUntilIdle, and the checks before and after that call
 * show what is immediate and what is relayed. Fill callbacks are followed to their end, run with a
 * byte count or freed unrun. The owner deletes itself, so each test calls Stop to end it.
 */
#include "shared/utils/audio_output_owner.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/test/task_environment.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/vocari/audio_output/testing/fake_audio_output.h"

namespace vocari_client {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using DoneCallback = vocari::AudioOutput::Delegate::DoneCallback;

// Counts how a hand-made platform callback ended.
struct Outcome {
  int runs = 0;
  int frees = 0;
  int32_t last = -1;
};

// Both functions write through the raw |outcome| pointer, so it has to outlive the callback. A
// test with an Outcome on its stack must therefore see the callback run or freed before it
// returns.
DoneCallback CountingCallback(Outcome* outcome) {
  return DoneCallback(
      outcome,
      [](void* data, int32_t bytes) {
        auto* o = static_cast<Outcome*>(data);
        ++o->runs;
        o->last = bytes;
      },
      [](void* data) { ++static_cast<Outcome*>(data)->frees; });
}

// The stream side: records calls and keeps the replies it is handed.
class RecordingDelegate : public vocari::AudioOutput::Delegate {
 public:
  void FillBuffer(uint8_t* destination, int32_t capacity, int64_t timestamp,
                  DoneCallback done) override {
    calls.push_back("fill:" + std::to_string(capacity) + "@" + std::to_string(timestamp));
    thread_ids.push_back(std::this_thread::get_id());
    destinations.push_back(destination);
    // Kept unanswered, so that a test chooses when, and from which thread, the stream replies.
    replies.push_back(std::move(done));
  }
  void OnEndOfStream() override { calls.push_back("end"); }
  void OnError(int32_t code) override { calls.push_back("error:" + std::to_string(code)); }
  void OnStopped() override { calls.push_back("stopped"); }

  std::vector<std::string> calls;
  std::vector<std::thread::id> thread_ids;
  std::vector<uint8_t*> destinations;
  std::vector<DoneCallback> replies;
};

class AudioOutputOwnerTest : public ::testing::Test {
 protected:
  AudioOutputOwnerTest() {
    // A plain new without a matching delete: the owner's destructor is private.
    owner_ = new AudioOutputOwner(
        provider_.CreateAudioOutput(vocari::OutputStreamType::TTS, {vocari::STREAM_PCM_S16, 48000, 1}),
        env_.GetMainThreadTaskRunner());
    // The record is shared, so its events can still be read after the owner has destroyed the
    // output.
    record_ = provider_.last();
  }

  // Declared first, so it is destroyed last and the task runner outlives the other members.
  base::test::TaskEnvironment env_{base::test::TaskEnvironment::TimeSource::MOCK_TIME};
  test::FakeAudioOutputProvider provider_;
  AudioOutputOwner* owner_;
  std::shared_ptr<test::FakeOutputRecord> record_;
  RecordingDelegate delegate_;
};

TEST_F(AudioOutputOwnerTest, StopBeforeStartDeletesAtOnceAndLaterCallsReachNothing) {
  Outcome outcome;
  // A platform call already on its way when the owner goes.
  owner_->FillBuffer(nullptr, 64, 0, CountingCallback(&outcome));
  owner_->OnEndOfStream();
  owner_->Stop();
  EXPECT_TRUE(record_->destroyed());
  // No "start" or "stop" entry: an output that was not started is destroyed without being stopped
  // first.
  EXPECT_THAT(record_->events(), ElementsAre("destroyed"));
  env_.RunUntilIdle();
  EXPECT_EQ(outcome.runs, 0);
  EXPECT_EQ(outcome.frees, 1);
  EXPECT_THAT(delegate_.calls, IsEmpty());
}

TEST_F(AudioOutputOwnerTest, FillCrossesToTheOwnerRunnerAndTheReplyComesBackOnce) {
  owner_->Start(&delegate_);
  test::FakeAudioOutput* output = record_->output();
  output->FillFromThread(64, 123456);
  EXPECT_THAT(delegate_.calls, IsEmpty());  // Not before the owner's runner runs.
  env_.RunUntilIdle();
  ASSERT_THAT(delegate_.calls, ElementsAre("fill:64@123456"));
  EXPECT_EQ(delegate_.thread_ids[0], std::this_thread::get_id());
  // One byte is written through the relayed pointer and then answered with a count of 1, so
  // finding 7 in the record shows that both the buffer and the count reached the platform.
  delegate_.destinations[0][0] = 7;

  std::thread third([this] { delegate_.replies[0].RunOnce(1); });
  // After the join the reply has certainly been posted, yet nothing has run it, because this
  // thread runs the queue.
  third.join();
  EXPECT_THAT(record_->answers(), IsEmpty());  // The answer goes through the runner.
  env_.RunUntilIdle();
  EXPECT_THAT(record_->answers(), ElementsAre(1));
  EXPECT_THAT(record_->bytes(), ElementsAre(7));

  // A second run of the same reply does nothing: it was single-shot.
  delegate_.replies[0].RunOnce(1);
  env_.RunUntilIdle();
  EXPECT_THAT(record_->answers(), ElementsAre(1));

  // An error is only passed on; it does not end the owner, which still needs Stop.
  output->ReportError(5);
  env_.RunUntilIdle();
  EXPECT_THAT(delegate_.calls, ElementsAre("fill:64@123456", "error:5"));
  owner_->Stop();
  env_.RunUntilIdle();
  EXPECT_TRUE(record_->destroyed());
}

// Start is not called, so there is no delegate to ask and the owner holds on to the callback. It
// has room for one: the second fill frees the first unrun.
TEST_F(AudioOutputOwnerTest, FillWithoutDelegateIsKeptUntilTheNextFillReplacesIt) {
  Outcome first, second;
  owner_->FillBuffer(nullptr, 64, 0, CountingCallback(&first));
  env_.RunUntilIdle();
  EXPECT_EQ(first.runs + first.frees, 0);  // Kept, unanswered.
  owner_->FillBuffer(nullptr, 64, 0, CountingCallback(&second));
  env_.RunUntilIdle();
  EXPECT_EQ(first.runs, 0);
  EXPECT_EQ(first.frees, 1);
  EXPECT_EQ(second.runs + second.frees, 0);
  owner_->Stop();  // Never started: deleted at once, the kept callback freed.
  EXPECT_EQ(second.runs, 0);
  EXPECT_EQ(second.frees, 1);
}

TEST_F(AudioOutputOwnerTest, StopDiscardsTheKeptFillAndOnStoppedDeletesTheOwner) {
  owner_->Start(&delegate_);
  record_->output()->Fill(32);
  env_.RunUntilIdle();
  ASSERT_EQ(delegate_.replies.size(), 1u);

  owner_->Stop();
  // Checked before the queue runs, because Stop itself drops the kept callback instead of leaving
  // that to OnStopped.
  EXPECT_EQ(record_->freed_unrun(), 1);
  EXPECT_THAT(record_->events(), ElementsAre("start", "fill:32", "stop"));
  EXPECT_FALSE(record_->destroyed());  // Waits for the posted OnStopped.
  env_.RunUntilIdle();
  EXPECT_TRUE(record_->destroyed());

  // The stream answers late: the owner is gone, so nothing reaches the platform.
  delegate_.replies[0].RunOnce(32);
  env_.RunUntilIdle();
  EXPECT_THAT(record_->answers(), IsEmpty());
  // There is no "stopped" entry, since Stop forgot the delegate before the platform reported back.
  EXPECT_THAT(delegate_.calls, ElementsAre("fill:32@0"));
}

}  // namespace
}  // namespace vocari_client
