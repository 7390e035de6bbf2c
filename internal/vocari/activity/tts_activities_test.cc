// The speech-synthesis activity against the gRPC stand-in over TLS, and the playback
// of given audio, both playing through the real audio output manager into the
// scripted platform, scheduled by the activity manager's core.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/proto/synthesizer.pb.h"
#include "internal/sonderclient/testing/response_builders.h"
#include "internal/vocari/activity/speech/sonder_client_config_builder.h"
#include "internal/vocari/activity/streaming_tts_activity.h"
#include "internal/vocari/activity/testing/speech_activity_test_support.h"
#include "internal/vocari/activity/tts_activity.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/audio_output/testing/fake_audio_output.h"
#include "internal/vocari/monitoring/monitoring_event.h"

namespace vocari_client {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using Event = monitoring::SpeechProcessorEvent;
using Step = vocari::test::GrpcStandin::Step;
using test::SpeechActivityEnvironment;
namespace sonder = speech::sonder;

// Tests put a ForegroundHolder at kTtsLevel - 2, which is 0, to outrank the speech activities.
constexpr int32_t kTtsLevel = 2;

// Takes the foreground and keeps it until stopped.
class ForegroundHolder : public Activity {
 public:
  ForegroundHolder() : Activity("ForegroundHolder") {}
  void Start() override { ReadyForForeground(); }
  void Stop(StopReason) override { ReportDone(); }
  // Answers at once, so the holder is in the foreground without waiting for anything else.
  void BecomeForeground(AnswerCallback done) override { std::move(done).Run(true); }
};

class TtsActivitiesTest : public ::testing::Test {
 protected:
  // Resource 1001 serves as the speech in these tests. The size check catches an empty or stub
  // clip, with which the playback tests would mean little.
  void SetUp() override {
    ASSERT_TRUE(env_.ok()) << env_.error;
    ASSERT_TRUE(env_.turn.resource_manager->GetResource(1001, &clip_));
    ASSERT_GT(clip_.size(), 100u);
  }

  // The callback appends its answer to done_, so ElementsAre(false) proves both the value and that
  // it was given exactly once. It holds done_ by plain pointer, so done_ must outlive the
  // activity.
  std::unique_ptr<StreamingTtsActivity> MakeStreaming(const sonder::TtsServiceRequest& request,
                                                      const InternalConfig& config) {
    SpeechActivityRequest synthesizer;
    synthesizer.service_name = "synthesizer";
    vocari::SonderClientConfig client_config;
    env_.config_builder->Build(&client_config, "", "", synthesizer, nullptr);
    return std::make_unique<StreamingTtsActivity>(
        config, client_config, request, env_.transport_factory.get(),
        env_.turn.audio_output_manager.get(), &env_.turn.metrics, env_.turn.resource_manager.get(),
        base::BindOnce([](std::vector<bool>* done, bool completed) { done->push_back(completed); },
                       &done_));
  }

  // The TTS request the stand-in received in exchange |index| (every header carries
  // one with the encoding only).
  sonder::TtsServiceRequest ReceivedTtsRequest(int index) {
    // Requests without text are skipped, which passes over the encoding-only one in the header.
    for (const sonder::SonderRequest& request : env_.standin->exchange(index).requests) {
      if (request.HasExtension(sonder::tts_service_request) &&
          request.GetExtension(sonder::tts_service_request).has_text())
        return request.GetExtension(sonder::tts_service_request);
    }
    // Not fatal: the test goes on with a default request, and its own expectations fail as well.
    ADD_FAILURE() << "no TTS request";
    return sonder::TtsServiceRequest();
  }

  // An empty level means that the activity has reported done and left the queue.
  bool WaitLevelEmpty() {
    return env_.WaitUntil([&] { return env_.QueueSize(kTtsLevel) == 0; });
  }

  // Plays the newest platform output to its end.
  void PlayLatest() {
    // played_ is the index of the next output to play: at 0 this waits until one output exists and
    // then plays number 0. Outputs therefore have to be played in the order they were created.
    ASSERT_TRUE(env_.WaitUntil([&] { return env_.turn.output_provider->output_count() > played_; }));
    env_.turn.PlayOut(played_);
    ++played_;
  }

  // Keeps the event types published by "TtsPlayer" and drops those from other sources.
  std::vector<int32_t> PlayerEvents() {
    std::vector<int32_t> types;
    for (const test::SpeechEventSeen& event : env_.TakeSpeechEvents()) {
      if (event.source == "TtsPlayer")
        types.push_back(event.type);
    }
    return types;
  }

  base::test::TaskEnvironment task_env_;
  // The flag is true whenever the variable exists, even with an empty value.
  base::test::ScopedLogCapture log_{getenv("ACTIVITY_TEST_LOG") != nullptr};
  // Before the environment: activities still alive at its end answer into them.
  std::vector<bool> done_;
  std::vector<bool> tts_done_;
  // Takes the address of task_env_, which is therefore declared first and destroyed last.
  SpeechActivityEnvironment env_{&task_env_};
  std::string clip_;
  size_t played_ = 0;
};

// The language sent is the request's own, else the configured locale, else en-US: with no language
// and "fr-FR" configured, "fr-FR" goes out. Field 19 is set only when the request leaves text_4
// empty.
TEST_F(TtsActivitiesTest, RequestAdjustmentsReachTheService) {
  struct Case {
    const char* language;
    const char* field_4;
    const char* configured_locale;
    const char* sent_language;
    bool field_19;
  };
  const Case cases[] = {
      {"de-DE", "", "fr-FR", "de-DE", true},
      {"", "voice", "fr-FR", "fr-FR", false},
      {"", "", "", "en-US", true},
  };
  int exchanges = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent_language);
    done_.clear();
    // The exchange stays open without a result, so the stop below always comes before any audio.
    env_.standin->AddScript({Step::WaitEndOfData(), Step::KeepOpen()});
    sonder::TtsServiceRequest request;
    request.set_text("Hello");
    request.set_language_code(c.language);
    request.set_text_4(c.field_4);
    InternalConfig config;
    config.locale = c.configured_locale;
    StreamingTtsActivity* activity = env_.Add(kTtsLevel, MakeStreaming(request, config));
    ++exchanges;
    // The request is read only after the client has finished sending; before that it might not
    // have arrived yet.
    ASSERT_TRUE(env_.WaitUntil([&] {
      return env_.standin->exchange_count() == exchanges &&
             env_.standin->exchange(exchanges - 1).end_of_data;
    }));
    const sonder::TtsServiceRequest sent = ReceivedTtsRequest(exchanges - 1);
    EXPECT_EQ(sent.text(), "Hello");
    EXPECT_EQ(sent.language_code(), c.sent_language);
    EXPECT_EQ(sent.audio_encoding(), sonder::TTS_AUDIO_OPUS_IN_OGG);
    EXPECT_TRUE(sent.flag_18());
    // Tests whether the field is present, not what it holds.
    EXPECT_EQ(sent.has_flag_19(), c.field_19);
    // Stopped before any result: the exchange is cancelled and the caller hears false.
    env_.Stop(activity, StopReason::OTHER);
    ASSERT_TRUE(WaitLevelEmpty());
    EXPECT_THAT(done_, ElementsAre(false));
    // Cancelling reaches the server side with a delay, hence the wait; an exchange that has
    // already ended is accepted too.
    EXPECT_TRUE(env_.WaitUntil([&] {
      const auto exchange = env_.standin->exchange(exchanges - 1);
      return exchange.cancelled || exchange.done;
    }));
  }
}

// The plain path: the service sends the clip and a success status, the activity plays the clip,
// and true is answered once the output has reached its end.
TEST_F(TtsActivitiesTest, ResultIsPlayedInTheForeground) {
  env_.standin->AddScript({Step::WaitEndOfData(), Step::Send(vocari::test::TtsResponse(clip_, true)),
                           Step::SendStatus(sonder::SONDER_STATUS_DONE_SUCCESS), Step::Finish(0)});
  sonder::TtsServiceRequest request;
  request.set_text("Hello");
  env_.Add(kTtsLevel, MakeStreaming(request, env_.manager_config));
  PlayLatest();
  ASSERT_TRUE(WaitLevelEmpty());
  EXPECT_THAT(done_, ElementsAre(true));
  EXPECT_TRUE(log_.Contains("Got TTS from Sonder."));
  EXPECT_THAT(PlayerEvents(), ElementsAre(Event::RESPONDING, Event::FINISHED_RESPONDING));
  EXPECT_GT(env_.turn.output_provider->records()[0]->bytes().size(), 4000u);
}

// An error that follows good audio replaces it: the activity requests resource 1000 and plays that
// instead of the clip it had already received.
TEST_F(TtsActivitiesTest, AnErrorAfterTheResultPlaysTheSpokenErrorResponse) {
  // The foreground is taken until the error has arrived.
  Activity* holder = env_.Add(kTtsLevel - 2, std::make_unique<ForegroundHolder>());
  env_.standin->AddScript({Step::WaitEndOfData(), Step::Send(vocari::test::TtsResponse(clip_, true)),
                           Step::Send(vocari::test::StatusResponse(sonder::SONDER_STATUS_DONE_ERROR, 9)),
                           Step::Finish(0)});
  sonder::TtsServiceRequest request;
  request.set_text("Hello");
  env_.Add(kTtsLevel, MakeStreaming(request, env_.manager_config));
  // The holder is released only after this line appears; otherwise the clip could start playing
  // before the error came in.
  ASSERT_TRUE(env_.WaitUntil([&] { return log_.Contains("Playing error TTS."); }));
  EXPECT_TRUE(log_.Contains("Got TTS from Sonder."));
  EXPECT_TRUE(log_.Contains("Sonder error: 9"));
  EXPECT_THAT(env_.turn.resource_manager->requested, Contains(1000));
  env_.Stop(holder, StopReason::OTHER);
  PlayLatest();
  ASSERT_TRUE(WaitLevelEmpty());
  // True means that the playback ran to its end, even though what was played is the error
  // response. The difference shows in the RESPONDING_WITH_ERROR event.
  EXPECT_THAT(done_, ElementsAre(true));
  EXPECT_THAT(PlayerEvents(), ElementsAre(Event::RESPONDING_WITH_ERROR, Event::FINISHED_RESPONDING));
}

// Speech that loses the foreground is not resumed later: the activity ends and answers false.
TEST_F(TtsActivitiesTest, PauseDuringPlaybackEndsTheActivity) {
  env_.standin->AddScript({Step::WaitEndOfData(), Step::Send(vocari::test::TtsResponse(clip_, true)),
                           Step::SendStatus(sonder::SONDER_STATUS_DONE_SUCCESS), Step::Finish(0)});
  sonder::TtsServiceRequest request;
  request.set_text("Hello");
  env_.Add(kTtsLevel, MakeStreaming(request, env_.manager_config));
  // An existing output shows that playback has begun, so the holder interrupts it and not the wait
  // for a result.
  ASSERT_TRUE(env_.WaitUntil([&] { return env_.turn.output_provider->output_count() > 0; }));
  // A higher activity asks for the foreground: the speech is paused, which ends it.
  Activity* holder = env_.Add(kTtsLevel - 2, std::make_unique<ForegroundHolder>());
  ASSERT_TRUE(WaitLevelEmpty());
  EXPECT_THAT(done_, ElementsAre(false));
  EXPECT_TRUE(env_.WaitUntil([&] { return env_.foreground() == holder; }));
  env_.Stop(holder, StopReason::OTHER);
}

TEST_F(TtsActivitiesTest, EmptyResultOrEarlyDestructionAnswersFalseOnce) {
  // The client reports no empty result itself; the activity still ends on one.
  env_.standin->AddScript({Step::KeepOpen()});
  sonder::TtsServiceRequest request;
  request.set_text("Hello");
  StreamingTtsActivity* activity = env_.Add(kTtsLevel, MakeStreaming(request, env_.manager_config));
  ASSERT_TRUE(env_.WaitUntil([&] { return env_.standin->exchange_count() == 1; }));
  // Called directly by the test, while the real exchange is still open and silent.
  activity->OnCompleteTtsResult(vocari::TtsResult());
  ASSERT_TRUE(WaitLevelEmpty());
  EXPECT_TRUE(log_.Contains("TTS from Sonder was empty."));
  EXPECT_FALSE(log_.Contains("Playing error TTS."));
  // Gives a second answer or a late output time to appear before the checks that there is none.
  env_.Settle();
  EXPECT_THAT(done_, ElementsAre(false));
  EXPECT_EQ(env_.turn.output_provider->output_count(), 0u);

  done_.clear();
  // Never handed to the manager: the destructor alone must give the answer.
  MakeStreaming(request, env_.manager_config).reset();
  EXPECT_THAT(done_, ElementsAre(false));
}

TEST_F(TtsActivitiesTest, TtsActivityPublishesAroundThePlayback) {
  std::vector<bool>& done = tts_done_;
  // Builds a fresh callback for each activity, since a OnceCallback can run only once.
  auto done_callback = [&]() {
    return base::BindOnce([](std::vector<bool>* out, bool completed) { out->push_back(completed); },
                          &done);
  };
  env_.Add(kTtsLevel, std::make_unique<TtsActivity>(clip_, env_.turn.audio_output_manager.get(),
                                                    &env_.turn.runtime, done_callback()));
  PlayLatest();
  ASSERT_TRUE(WaitLevelEmpty());
  EXPECT_THAT(done, ElementsAre(true));
  // One event from Play() and one from OnPlaybackDone(), in that order.
  EXPECT_THAT(env_.TakeDeviceStates(), ElementsAre(9, 10));

  // Stopped before it has a stream: done at once, false when destroyed.
  done.clear();
  Activity* holder = env_.Add(kTtsLevel - 2, std::make_unique<ForegroundHolder>());
  env_.Settle();
  // With the holder in front, this one never reaches Play(). Stop() finds no stream and reports
  // done straight away, the destructor then answers false, and no device state is published.
  Activity* waiting = env_.Add(kTtsLevel, std::make_unique<TtsActivity>(
                                              clip_, env_.turn.audio_output_manager.get(),
                                              &env_.turn.runtime, done_callback()));
  env_.Settle();
  env_.Stop(waiting, StopReason::OTHER);
  ASSERT_TRUE(WaitLevelEmpty());
  EXPECT_THAT(done, ElementsAre(false));
  EXPECT_TRUE(env_.TakeDeviceStates().empty());
  env_.Stop(holder, StopReason::OTHER);
}

}  // namespace
}  // namespace vocari_client
