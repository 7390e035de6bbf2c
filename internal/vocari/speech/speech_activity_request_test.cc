/*
 * Checks the turn request and the audio input that feeds speech recognition. The request tests
 * fill every field, move the record and look at both sides, using a fake platform that records
 * focus changes to show when focus is really released. The input tests call it from other threads
 * and check that observers are served on the thread that owns it, that a late buffer is dropped,
 * and that destroying it elsewhere is fatal.
 */
#include "internal/vocari/speech/speech_activity_request.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/run_loop.h"
#include "base/test/task_environment.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/audio_output/testing/fake_audio_output.h"
#include "internal/vocari/speech/asr_audio_input.h"
#include "speech/audio/base/audio_buffer.h"

namespace vocari_client {
namespace {

using speech::audio::AudioBuffer;
using speech::audio::BufferFormat;
using speech::audio::SampleFormat;

TEST(SpeechActivityRequestTest, Defaults) {
  SpeechActivityRequest request;
  EXPECT_EQ(request.service_name, "");
  EXPECT_FALSE(request.has_trigger);
  EXPECT_FALSE(request.pipeline_state_change.gains_valid);
  EXPECT_FALSE(request.is_mic_reopen);
  EXPECT_EQ(request.face_id_user_id, "Unknown");
  EXPECT_EQ(request.face_id_score, -1.0f);
  EXPECT_EQ(request.audio_focus_holder, nullptr);
  EXPECT_EQ(request.preamble_audio, nullptr);
  EXPECT_FALSE(request.force_guest_mode);
  EXPECT_EQ(request.user_id, "");
  EXPECT_EQ(request.impersonation_id_info, "");
  EXPECT_EQ(request.trigger_kind, 2);
}

class MoveTest : public ::testing::Test {
 protected:
  // Sets each field to something other than its default, so a field forgotten by the move shows up
  // as a default value in the target. The tag keeps the strings of two requests apart.
  SpeechActivityRequest Full(const std::string& tag) {
    SpeechActivityRequest request;
    request.service_name = "service-" + tag;
    request.has_trigger = true;
    request.pipeline_state_change.gains_valid = true;
    request.pipeline_state_change.source = AsrTriggerSource::MAGIC_MIC;
    request.is_mic_reopen = true;
    request.face_id_user_id = "face-" + tag;
    request.face_id_score = 0.5f;
    request.audio_focus_holder = manager_.RequestFocus(OutputStreamType::TTS);
    request.preamble_audio = AudioBuffer::Create(BufferFormat(SampleFormat::InterleavedInt16, 1, 16000), 160, 7);
    request.force_guest_mode = true;
    request.user_id = "user-" + tag;
    request.impersonation_id_info = "imp-" + tag;
    request.trigger_kind = 5;
    return request;
  }

  // Focus requests and releases reach the platform as "focus:<TYPE>" calls in order;
  // a release of the last holder gives the focus back to MEDIA.
  std::vector<std::string> FocusCalls() {
    // Focus work runs on the manager's own task runner. The signal is queued behind it, so once
    // the wait returns, everything requested before this call has reached the platform and the
    // recorded list is complete.
    base::WaitableEvent flushed;
    manager_.task_runner()->PostTask(
        FROM_HERE, base::BindOnce(&base::WaitableEvent::Signal, base::Unretained(&flushed)));
    EXPECT_TRUE(flushed.TimedWait(base::Seconds(30)));
    return provider_.volume_control()->calls();
  }

  // Each of the last three members points to the one before it, so this order also makes the
  // manager go first at destruction.
  base::test::TaskEnvironment env_;
  test::FakeAudioOutputProvider provider_;
  test::FakePlatformApi platform_{&provider_};
  AudioOutputManager manager_{&platform_};
};

TEST_F(MoveTest, MovingEmptiesTheSource) {
  SpeechActivityRequest source = Full("a");
  // Kept to show that the target ends up with the same objects, not with new ones of equal
  // content.
  AudioBuffer* preamble = source.preamble_audio.get();
  AudioFocusHolder* focus = source.audio_focus_holder.get();
  SpeechActivityRequest target(std::move(source));
  // Reading a moved-from request is allowed here because the move assignment puts the fields it
  // takes into a known state.
  for (const SpeechActivityRequest* r : {&source}) {
    EXPECT_EQ(r->service_name, "");
    EXPECT_EQ(r->user_id, "");
    EXPECT_EQ(r->impersonation_id_info, "");
    // Empty, not the default "Unknown"; both mean no face identification.
    EXPECT_EQ(r->face_id_user_id, "");
    EXPECT_EQ(r->audio_focus_holder, nullptr);
    EXPECT_EQ(r->preamble_audio, nullptr);
    EXPECT_FALSE(r->pipeline_state_change.gains_valid);
    // Plain fields are copied.
    EXPECT_TRUE(r->force_guest_mode);
    EXPECT_EQ(r->trigger_kind, 5);
  }
  EXPECT_EQ(target.service_name, "service-a");
  EXPECT_EQ(target.user_id, "user-a");
  EXPECT_EQ(target.impersonation_id_info, "imp-a");
  EXPECT_EQ(target.face_id_user_id, "face-a");
  EXPECT_EQ(target.face_id_score, 0.5f);
  EXPECT_TRUE(target.pipeline_state_change.gains_valid);
  EXPECT_EQ(target.pipeline_state_change.source, AsrTriggerSource::MAGIC_MIC);
  EXPECT_EQ(target.preamble_audio.get(), preamble);
  EXPECT_EQ(target.audio_focus_holder.get(), focus);
}

TEST_F(MoveTest, MoveAssignmentReleasesTheTargetsFocusFirst) {
  SpeechActivityRequest target = Full("t");
  SpeechActivityRequest source;
  source.service_name = "s";
  // Lets the request made by Full reach the platform before the list is cleared; otherwise it
  // could arrive later and be counted against the assignment.
  FocusCalls();
  provider_.volume_control()->ClearCalls();
  target = std::move(source);
  // The target's focus went; the source brought none.
  EXPECT_EQ(target.audio_focus_holder, nullptr);
  EXPECT_EQ(target.preamble_audio, nullptr);
  EXPECT_EQ(target.service_name, "s");
  EXPECT_EQ(target.user_id, "");
  // Exactly one call: the target's old holder was the last one, so its release hands focus back to
  // MEDIA, and the source had no holder that could ask for it again.
  EXPECT_EQ(FocusCalls(), std::vector<std::string>{"focus:MEDIA"});

  // Focus is handed over without being released in between.
  SpeechActivityRequest with_focus = Full("f");
  FocusCalls();
  provider_.volume_control()->ClearCalls();
  target = std::move(with_focus);
  EXPECT_NE(target.audio_focus_holder, nullptr);
  // The target held no focus at this point, so there was nothing to release, and passing the
  // holder on makes no platform call of its own.
  EXPECT_TRUE(FocusCalls().empty());
}

// Records what the host observer sees.
class HostObserver : public vocari::AudioInput::Observer {
 public:
  void OnAudioData(const vocari::AudioInputBuffer& block, int64_t timestamp) override {
    vocari::PlatformAudioFormat format;
    block.GetFormat(&format);
    // Two bytes for each 16-bit sample: 3 frames of 2 channels are 12 bytes. The block is copied
    // into a string so that it can be compared after the callback has returned.
    const size_t bytes = static_cast<size_t>(block.GetFrameCount()) * format.num_channels * 2;
    blocks.emplace_back(reinterpret_cast<const char*>(block.GetData()), bytes);
    timestamps.push_back(timestamp);
    threads.push_back(base::PlatformThread::CurrentId());
  }
  void OnError(int32_t) override {}
  void OnStopped() override {}

  std::vector<std::string> blocks;
  std::vector<int64_t> timestamps;
  std::vector<base::PlatformThreadId> threads;
};

// The input is created on the test's thread, which becomes its owner. Registration and audio both
// come from another thread, and delivery must still happen here.
TEST(AsrAudioInputTest, BuffersReachTheObserversOnTheOwnersThread) {
  base::test::TaskEnvironment env;
  auto input = std::make_unique<AsrAudioInput>();
  HostObserver first, second;
  base::Thread activity("ActivityThread");
  ASSERT_TRUE(activity.Start());
  // Registered from another thread: re-posted to the owner's thread in order.
  activity.task_runner()->PostTask(FROM_HERE, base::BindOnce(
                                                  [](AsrAudioInput* input, HostObserver* a,
                                                     HostObserver* b) {
                                                    input->AddObserver(a);
                                                    input->AddObserver(b);
                                                    // A second registration is kept and not merged, so
                                                    // this observer gets each buffer twice and the other
                                                    // one once.
                                                    input->AddObserver(a);  // Twice.
                                                  },
                                                  input.get(), &first, &second));
  // A planar stereo buffer: channel 0 holds 1, 2, 3; channel 1 holds -1, -2, -3.
  const int16_t left[] = {1, 2, 3};
  const int16_t right[] = {-1, -2, -3};
  const void* planes[] = {left, right};
  // Posted to the same thread after the registrations, so it runs after them and the observers are
  // already queued when the buffer arrives.
  activity.task_runner()->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](AsrAudioInput* input, const void* const* planes) {
            input->OnAudioBuffer(AudioBuffer::CreateFromChannelData(
                BufferFormat(SampleFormat::PlanarInt16, 2, 16000), 3, planes, 123456));
          },
          input.get(), planes));
  // Runs this thread's loop while waiting, which the input needs to deliver anything to its
  // observers.
  ASSERT_TRUE(base::test::RunUntil([&] { return first.blocks.size() == 2; }, base::Seconds(10)));
  activity.Stop();
  // The planar input must come out interleaved, left before right in each frame: 1, 2, 3 and -1,
  // -2, -3 become 1, -1, 2, -2, 3, -3.
  const int16_t interleaved[] = {1, -1, 2, -2, 3, -3};
  const std::string expected(reinterpret_cast<const char*>(interleaved), sizeof(interleaved));
  EXPECT_EQ(first.blocks, (std::vector<std::string>{expected, expected}));
  EXPECT_EQ(second.blocks, std::vector<std::string>{expected});
  EXPECT_EQ(first.timestamps, (std::vector<int64_t>{123456, 123456}));
  EXPECT_EQ(second.threads[0], base::PlatformThread::CurrentId());

  // After the input is gone, a late buffer is dropped.
  base::Thread late("Late");
  ASSERT_TRUE(late.Start());
  base::WaitableEvent posted;
  late.task_runner()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](AsrAudioInput* input, base::WaitableEvent* posted) {
                       input->OnAudioBuffer(AudioBuffer::Create(
                           BufferFormat(SampleFormat::InterleavedInt16, 1, 16000), 4, 0));
                       posted->Signal();
                     },
                     input.get(), &posted));
  // This wait blocks without running the loop, so the buffer's delivery is still pending on this
  // thread when the input is destroyed below.
  ASSERT_TRUE(posted.TimedWait(base::Seconds(10)));
  late.Stop();
  input.reset();
  // Runs the pending delivery after the input is gone: it must neither touch the deleted object
  // nor reach an observer, so the count stays at 2.
  env.RunUntilIdle();
  EXPECT_EQ(first.blocks.size(), 2u);
}

TEST(AsrAudioInputDeathTest, DestructionOffTheOwnersThreadIsFatal) {
  // In this style the child process runs the test binary afresh up to the death statement, which
  // suits a statement that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The input is released to another thread and deleted there. Stop joins that thread, so the
  // delete has run before the statement ends. The pattern is the text of the failed thread check,
  // with its parentheses escaped for the regular expression.
  EXPECT_DEATH(
      {
        base::test::TaskEnvironment env;
        auto input = std::make_unique<AsrAudioInput>();
        base::Thread other("Other");
        other.Start();
        other.task_runner()->PostTask(
            FROM_HERE, base::BindOnce([](AsrAudioInput* input) { delete input; }, input.release()));
        other.Stop();
      },
      "task_runner_->BelongsToCurrentThread\\(\\)");
}

}  // namespace
}  // namespace vocari_client
