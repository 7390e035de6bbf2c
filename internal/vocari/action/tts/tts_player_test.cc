/*
 * Drives a real player and output manager against a fake audio platform, on a mocked clock for the
 * marks. The audio thread runs in real time, so the helpers alternate between flushing it and
 * running this thread's tasks. Published events become strings in events_ and completion results
 * collect in done_; each test compares both against exact sequences. Mark times are moved with
 * FastForwardBy, while Settle and PlayOut leave the mocked clock where it is.
 */
#include "internal/vocari/action/tts/tts_player.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/task_environment.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/audio_output/testing/fake_audio_output.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/monitoring/monitoring_event.h"

namespace vocari_client {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TtsPlayerTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, so provider_, platform_ and manager_ must stay
  // declared in that order: each one is handed a pointer to the one before.
  TtsPlayerTest() : platform_(&provider_), manager_(&platform_) {
    runtime_.SetMetricsManager(&metrics_);
    // One runner for both lists keeps the events of both publishers in order.
    speech_ = metrics_.Subscribe<monitoring::SpeechProcessorEvent>(
        base::BindRepeating(
            [](std::vector<std::string>* events, const monitoring::SpeechProcessorEvent& e) {
              events->push_back(e.source_name + " speech " + std::to_string(e.type));
            },
            &events_),
        env_.GetMainThreadTaskRunner());
    endpoint_ = metrics_.Subscribe<monitoring::TtsEndpointEvent>(
        base::BindRepeating(
            [](std::vector<std::string>* events, const monitoring::TtsEndpointEvent& e) {
              // The format is source, "tts", type, index/count and text, so an event without text
              // ends in a space, as in "TtsPlayer tts 0 0/1 ".
              events->push_back(e.source_name + " tts " + std::to_string(e.type) + " " +
                                std::to_string(e.index) + "/" + std::to_string(e.count) + " " +
                                e.text);
            },
            &events_),
        env_.GetMainThreadTaskRunner());
    // Created after SetMetricsManager, because the constructor fetches the metrics manager from
    // the runtime straight away.
    player_ = std::make_unique<TtsPlayer>(&manager_, &runtime_);
  }
  ~TtsPlayerTest() override {
    // The player and the subscriptions go first by hand. events_ and done_ are declared after them
    // and would otherwise be destroyed earlier, while callbacks still hold raw pointers to them.
    player_.reset();
    speech_.reset();
    endpoint_.reset();
  }

  // Appends to done_ through a raw pointer, so done_ lists the results of successive playbacks in
  // order.
  TtsPlayer::DoneCallback Done() {
    return base::BindOnce([](std::vector<bool>* d, bool completed) { d->push_back(completed); },
                          &done_);
  }
  // Runs what the audio output thread posted so far, then this thread's tasks.
  void Settle() {
    // Work passes back and forth between the two threads: a task run here can post to the audio
    // thread, whose answer is posted back. One round would catch just the first hop, so several
    // are made.
    for (int i = 0; i < 6; ++i) {
      base::WaitableEvent flushed;
      manager_.task_runner()->PostTask(
          FROM_HERE, base::BindOnce(&base::WaitableEvent::Signal, base::Unretained(&flushed)));
      ASSERT_TRUE(flushed.TimedWait(base::Seconds(30)));
      env_.RunUntilIdle();
    }
  }
  // Fills the latest output until it has answered 0.
  void PlayOut() {
    // Lets the audio thread open the output before its record is looked up.
    Settle();
    std::shared_ptr<test::FakeOutputRecord> record = provider_.last();
    ASSERT_TRUE(record);
    // The bound of 100 rounds makes a stream that does not end fail the test's later expectations
    // instead of hanging it. The loop also stops once the output is gone.
    for (int i = 0; i < 100 && record->output(); ++i) {
      const std::vector<int32_t> answers = record->answers();
      if (!answers.empty() && answers.back() == 0)
        break;
      record->output()->Fill(64);
      Settle();
    }
    Settle();
  }
  std::vector<std::string> TakeEvents() {
    env_.RunUntilIdle();
    std::vector<std::string> out;
    // The swap empties events_, so each call returns what was published since the previous one.
    // RunUntilIdle runs tasks already due but does not advance the mocked clock.
    out.swap(events_);
    return out;
  }

  base::test::TaskEnvironment env_{base::test::TaskEnvironment::TimeSource::MOCK_TIME};
  // The platform plays Opus in Ogg itself, so the bytes reach it unchanged.
  test::FakeAudioOutputProvider provider_{{vocari::STREAM_OPUS_IN_OGG}};
  test::FakePlatformApi platform_;
  AudioOutputManager manager_;
  monitoring::MetricsManager metrics_;
  test::TestLibvocariRuntime runtime_;
  std::unique_ptr<monitoring::Subscription> speech_;
  std::unique_ptr<monitoring::Subscription> endpoint_;
  std::unique_ptr<TtsPlayer> player_;
  std::vector<std::string> events_;
  std::vector<bool> done_;
};

vocari::TtsResult Result(const std::string& audio,
                         std::vector<std::pair<int64_t, std::string>> marks) {
  vocari::TtsResult result;
  result.audio = audio;
  for (const auto& mark : marks) {
    vocari::TtsResult::Timepoint timepoint;
    timepoint.time = mark.first;
    timepoint.kind = 1;
    timepoint.text = mark.second;
    result.timepoints.push_back(timepoint);
  }
  return result;
}

TEST_F(TtsPlayerTest, PlaysWithEventsAndOneProgressPerNewMark) {
  struct Case {
    bool error_response;
    std::string responding;
  };
  const Case cases[] = {{false, "TtsPlayer speech 15"}, {true, "TtsPlayer speech 16"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_response);
    // A new player per case starts with an empty last_mark_ and a cleared error flag; otherwise
    // "a" would not be published again in the second case.
    player_ = std::make_unique<TtsPlayer>(&manager_, &runtime_);
    done_.clear();
    if (c.error_response)
      player_->SetErrorResponse();
    EXPECT_FALSE(player_->IsPlaying());
    // Times are in microseconds: 100000 is 100 ms. Nothing is due after 99 ms, and the further
    // second passes all three marks, of which just the first "a" is new and not empty.
    player_->Play(Result("speech-bytes", {{100000, "a"}, {200000, "a"}, {300000, ""}}), Done());
    EXPECT_TRUE(player_->IsPlaying());
    EXPECT_THAT(TakeEvents(), ElementsAre(c.responding, "TtsPlayer tts 0 0/1 "));
    env_.FastForwardBy(base::Milliseconds(99));
    EXPECT_THAT(TakeEvents(), IsEmpty());
    env_.FastForwardBy(base::Seconds(1));
    EXPECT_THAT(TakeEvents(), ElementsAre("TtsPlayer tts 1 0/1 a"));

    PlayOut();
    const std::vector<uint8_t> played = provider_.last()->bytes();
    EXPECT_EQ(std::string(played.begin(), played.end()), "speech-bytes");
    EXPECT_THAT(TakeEvents(), ElementsAre("TtsPlayer speech 17", "TtsPlayer tts 2 0/1 "));
    EXPECT_THAT(done_, ElementsAre(true));
    EXPECT_FALSE(player_->IsPlaying());
  }
}

TEST_F(TtsPlayerTest, LastMarkCarriesOverToTheNextPlay) {
  // A mark at 0 is due without moving the clock, so RunUntilIdle publishes "a" and leaves it in
  // last_mark_ for the second playback.
  player_->Play(Result("one", {{0, "a"}}), Done());
  env_.RunUntilIdle();
  PlayOut();
  TakeEvents();
  // The first mark repeats the last published one; a past time is due at once; a
  // mark reached after the end is not published.
  player_->Play(Result("two", {{0, "a"}, {-5, "b"}, {INT64_MAX, "c"}}), Done());
  env_.FastForwardBy(base::Seconds(1));
  EXPECT_THAT(TakeEvents(),
              ElementsAre("TtsPlayer speech 15", "TtsPlayer tts 0 0/1 ", "TtsPlayer tts 1 0/1 b"));
  PlayOut();
  EXPECT_THAT(done_, ElementsAre(true, true));
  TakeEvents();
  // No events are compared after this Stop: whether the mark at 1 ms runs before the completion
  // depends on how soon the audio thread reports.
  player_->Play(Result("three", {{1000, "c"}}), Done());
  player_->Stop();
  EXPECT_TRUE(player_->IsPlaying());  // Until the stopped stream reports.
  env_.FastForwardBy(base::Seconds(1));
  Settle();
  EXPECT_THAT(done_, ElementsAre(true, true, false));
  EXPECT_FALSE(player_->IsPlaying());
}

TEST_F(TtsPlayerTest, StopEndsWithFalseAndNoMarkAfterTheEnd) {
  player_->Play(Result("audio", {{500000, "late"}}), Done());
  TakeEvents();
  player_->Stop();
  // Completes the stop while the mocked clock stands still, so the state is already finished when
  // the mark at 500 ms comes due below.
  Settle();
  EXPECT_THAT(done_, ElementsAre(false));
  EXPECT_THAT(TakeEvents(), ElementsAre("TtsPlayer speech 17", "TtsPlayer tts 2 0/1 "));
  env_.FastForwardBy(base::Seconds(1));
  EXPECT_THAT(TakeEvents(), IsEmpty());
}

TEST_F(TtsPlayerTest, DestroyedPlayerGetsNothingLater) {
  player_->Play(Result("audio", {{500000, "mark"}}), Done());
  TakeEvents();
  // Destroys the done callback without running it, and leaves the pending mark and the stream's
  // completion with a dead weak pointer. Hence both lists stay empty.
  player_.reset();
  Settle();
  env_.FastForwardBy(base::Seconds(1));
  EXPECT_THAT(done_, IsEmpty());
  EXPECT_THAT(TakeEvents(), IsEmpty());
}

}  // namespace
}  // namespace vocari_client
