// The speech turn against the gRPC stand-in of the speech service over TLS, with the
// real session, configuration builder, TTS queue and output manager, a scripted
// speech input controller and the activity manager's scheduling core.
#include "internal/vocari/activity/speech_recognition_activity.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/testing/response_builders.h"
#include "internal/vocari/action/tts/tts_queue.h"
#include "internal/vocari/activity/activity_manager.h"
#include "internal/vocari/activity/speech/sonder_client_config_builder.h"
#include "internal/vocari/activity/speech/sonder_session_factory.h"
#include "internal/vocari/activity/speech/vocari_input_builder.h"
#include "internal/vocari/activity/testing/speech_activity_test_support.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "speech/audio/base/audio_buffer.h"

namespace vocari_client {
namespace {

using ::testing::ElementsAre;
using Event = monitoring::SpeechProcessorEvent;
using Step = vocari::test::GrpcStandin::Step;
using test::SpeechActivityEnvironment;
namespace sonder = speech::sonder;

// Queue level the turns are added at. The stop test puts its foreground holder at kSpeechLevel -
// 1, that is 0, which outranks it.
constexpr int32_t kSpeechLevel = 1;

// Records what the activity tells it about the identified speaker.
class SpeakerIdUsers : public test::FakeUserInfoManager {
 public:
  // With support switched on for each trigger source alike, a differing count of results can only
  // come from the source.
  SpeakerIdUsers() { speaker_id_supported = true; }
  // Counts the calls and ignores the value, so a call with an empty optional counts as well.
  void SetSpeakerIdResult(const std::optional<HotwordDetectionInfo>& result) override {
    ++speaker_id_results;
  }
  int speaker_id_results = 0;
};

// A runtime whose common clock is 1000 µs ahead with an error of 7 µs.
class ClockedRuntime : public test::TestLibvocariRuntime {
 public:
  // A local time of 5000 becomes 6000 with an error of 7. The conversion succeeds for any input,
  // so a failing clock is not exercised through this class.
  bool ConvertToCommonTime(int64_t local_time, int64_t* common_time,
                           int64_t* error_estimate) override {
    *common_time = local_time + 1000;
    *error_estimate = 7;
    return true;
  }
};

// Gives the samples' in-memory bytes, two per sample, for comparison with what the service
// received: 1600 samples become a string of 3200 bytes.
std::string Bytes(const std::vector<int16_t>& samples) {
  return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
}

// A turn that ends once the service has heard the end of the user's speech.
vocari::test::GrpcStandin::Script EndingTurn(std::vector<sonder::SonderResponse> extra = {},
                                            int requests_first = 1) {
  // The endpointer response is held back until |requests_first| requests have arrived, and the
  // final recognition result until the client has ended its data.
  vocari::test::GrpcStandin::Script script = {
      Step::WaitRequests(requests_first), Step::Send(vocari::test::EndpointerResponse(1)), Step::WaitEndOfData(),
      Step::Send(vocari::test::FinalResponse("what time is it"))};
  // Extra responses go between the final result and the success status, so a reopen request
  // reaches the session before the turn is done.
  for (sonder::SonderResponse& response : extra) script.push_back(Step::Send(std::move(response)));
  script.push_back(Step::SendStatus(sonder::SONDER_STATUS_DONE_SUCCESS));
  script.push_back(Step::Finish(0));
  return script;
}

// Takes the foreground and keeps it until stopped.
class ForegroundHolder : public Activity {
 public:
  // Asks for the foreground as soon as it starts and reports done directly from Stop(), so a test
  // decides exactly how long a lower activity has to wait.
  ForegroundHolder() : Activity("ForegroundHolder") {}
  void Start() override { ReadyForForeground(); }
  void Stop(StopReason) override { ReportDone(); }
  void BecomeForeground(AnswerCallback done) override { std::move(done).Run(true); }
};

class SpeechRecognitionActivityTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against an environment that did not come
  // up.
  void SetUp() override { ASSERT_TRUE(env_.ok()) << env_.error; }

  // Null |users| or |runtime| selects the environment's own. The activity only borrows them, so a
  // test that passes its own must keep them alive until the turn has ended.
  std::unique_ptr<SpeechRecognitionActivity> Make(SpeechActivityRequest request,
                                                  UserInfoManager* users = nullptr,
                                                  LibvocariRuntime* runtime = nullptr) {
    auto input_builder = std::make_unique<VocariInputBuilder>(
        env_.manager_config, env_.turn.action_processor.get(), env_.turn.conversation_context.get(),
        env_.turn.audio_output_manager.get(), nullptr, &env_.turn.runtime);
    // Has to come before |request| is moved into the activity below, after which there would be
    // nothing left to read.
    input_builder->SetSpeechActivityRequest(request);
    return std::make_unique<SpeechRecognitionActivity>(
        env_.controller.weak_factory.GetWeakPtr(), env_.config_builder.get(), std::move(request),
        std::move(input_builder), env_.turn.audio_output_manager.get(),
        runtime ? runtime : &env_.turn.runtime, env_.turn.tts_queue_cache.get(),
        users ? users : &env_.turn.users, env_.session_factory.get());
  }

  // The turn counts as ended when its level's queue is empty, so this suits one turn at a time.
  // The manager owns the activity, so raw pointers to it must not be used after a true result.
  bool WaitEnded() {
    return env_.WaitUntil([&] { return env_.QueueSize(kSpeechLevel) == 0; });
  }

  base::test::TaskEnvironment task_env_;
  // The flag depends only on the variable being present in the environment; its value, even an
  // empty one, does not matter.
  base::test::ScopedLogCapture log_{getenv("ACTIVITY_TEST_LOG") != nullptr};
  // Takes a pointer to |task_env_| and so must stay declared after it: members are built in this
  // order and destroyed in reverse.
  SpeechActivityEnvironment env_{&task_env_};
};

TEST_F(SpeechRecognitionActivityTest, EarlyAudioReachesTheServiceInOrderAfterTheStart) {
  env_.standin->AddScript(EndingTurn());
  auto activity = Make(SpeechActivityEnvironment::Trigger(AsrTriggerSource::HOTWORD));
  // Copied because the activity is moved away and gone by the time the cache is searched for this
  // id at the end.
  const std::string id = activity->id();
  // A new activity already holds its queue, and its session has not started.
  ASSERT_TRUE(env_.turn.tts_queue_cache->Find(id));
  EXPECT_TRUE(env_.turn.tts_queue_cache->Find(id)->GetAudioFocus());
  // Different values and lengths make a swapped, lost or repeated buffer visible. The service
  // should receive 3200 + 3200 + 1600 = 8000 bytes.
  const std::vector<int16_t> first(1600, 11), second(1600, -22), third(800, 33);
  activity->OnAsrAudioData(SpeechActivityEnvironment::Audio(first, 10));
  activity->OnAsrAudioData(SpeechActivityEnvironment::Audio(second, 20));
  activity->OnAsrAudioData(SpeechActivityEnvironment::Audio(third, 30));
  // Gives any posted work the chance to run first, so the zero below shows that buffering audio
  // opens no connection by itself.
  env_.Settle();
  EXPECT_EQ(env_.standin->exchange_count(), 0);

  SpeechRecognitionActivity* raw = env_.Add(kSpeechLevel, std::move(activity));
  // Waiting for the end of data puts the next buffer after it for certain. If its samples of 99
  // were sent all the same, the audio comparison below would fail.
  ASSERT_TRUE(env_.WaitUntil([&] { return env_.standin->exchange(0).end_of_data; }));
  // Audio after the end of audio is dropped.
  raw->OnAsrAudioData(SpeechActivityEnvironment::Audio(std::vector<int16_t>(1600, 99), 40));
  ASSERT_TRUE(WaitEnded());

  const vocari::test::GrpcStandin::Exchange exchange = env_.standin->exchange(0);
  EXPECT_EQ(exchange.authorization, "Bearer token-0");
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing thousands of raw bytes.
  EXPECT_TRUE(exchange.audio == Bytes(first) + Bytes(second) + Bytes(third));
  EXPECT_THAT(env_.controller.calls, ElementsAre("hotwording"));
  EXPECT_TRUE(log_.Contains("SonderSession is done. mic_reopen_resolution=DONT_REOPEN"));
  // Every event of the turn carries the speech-turn origin; OPENED_MIC comes first.
  std::vector<test::SpeechEventSeen> events;
  // Events from other sources are left out, so index 0 is the first one published under this
  // activity's name.
  for (const test::SpeechEventSeen& event : env_.TakeSpeechEvents()) {
    if (event.source == SpeechRecognitionActivity::kName)
      events.push_back(event);
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].type, Event::OPENED_MIC);
  // 0 marks a turn not started by the magic mic; SpeakerIdAndMagicMicFlagByTrigger covers the
  // value 1.
  EXPECT_EQ(events[0].second_value, 0);
  for (const test::SpeechEventSeen& event : events) EXPECT_EQ(event.origin, 2);
  // The queue was registered under the activity id at construction and must leave the cache with
  // the activity.
  EXPECT_FALSE(env_.turn.tts_queue_cache->Find(id));
}

// Focus is settled during construction, so the activities here are never started and no script is
// needed.
TEST_F(SpeechRecognitionActivityTest, FocusByTriggerSource) {
  struct Case {
    AsrTriggerSource source;
    bool carries_focus;
    bool has_focus;
  };
  // A hotword turn has focus although its request brings none, and a microphone tap has it with a
  // holder in the request. For the other three sources the queue stays without focus even when the
  // request carries one.
  const Case cases[] = {
      {AsrTriggerSource::HOTWORD, false, true},
      {AsrTriggerSource::MICROPHONE_TAP, true, true},
      {AsrTriggerSource::MAGIC_MIC, true, false},
      {AsrTriggerSource::STORYBOOKS, true, false},
      {AsrTriggerSource::NONINTERRUPTING, true, false},
      {AsrTriggerSource::NONINTERRUPTING, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.source));
    SpeechActivityRequest request = SpeechActivityEnvironment::Trigger(c.source);
    if (c.carries_focus)
      request.audio_focus_holder = env_.turn.audio_output_manager->RequestFocus(OutputStreamType::TTS);
    auto activity = Make(std::move(request));
    TtsQueue* queue = env_.turn.tts_queue_cache->Find(activity->id());
    ASSERT_TRUE(queue);
    EXPECT_EQ(queue->GetAudioFocus() != nullptr, c.has_focus);
  }
}

// Runs one full turn per trigger source. Only the hotword reports a speaker result, and only the
// magic mic sets the second value of OPENED_MIC to 1.
TEST_F(SpeechRecognitionActivityTest, SpeakerIdAndMagicMicFlagByTrigger) {
  struct Case {
    AsrTriggerSource source;
    int speaker_id_results;
    int32_t magic_mic;
  };
  const Case cases[] = {
      {AsrTriggerSource::HOTWORD, 1, 0},
      {AsrTriggerSource::MICROPHONE_TAP, 0, 0},
      {AsrTriggerSource::MAGIC_MIC, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.source));
    SpeakerIdUsers users;
    // The replacement user manager gets the environment's tokens, so its turns have the same
    // credentials as those of other tests.
    users.tokens = env_.turn.users.tokens;
    env_.standin->AddScript(EndingTurn());
    env_.Add(kSpeechLevel, Make(SpeechActivityEnvironment::Trigger(c.source), &users));
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(users.speaker_id_results, c.speaker_id_results);
    // Without this flag a turn that published no OPENED_MIC would pass, because the checks in the
    // loop would never run.
    bool seen = false;
    for (const test::SpeechEventSeen& event : env_.TakeSpeechEvents()) {
      if (event.type != Event::OPENED_MIC)
        continue;
      seen = true;
      EXPECT_EQ(event.origin, 2);
      EXPECT_EQ(event.second_value, c.magic_mic);
    }
    EXPECT_TRUE(seen);
  }
}

TEST_F(SpeechRecognitionActivityTest, StopCancelsARunningTurnOrEndsAtOnce) {
  struct Case {
    const char* name;
    bool started;
    StopReason reason;
    int32_t cancel_event;  // -1: none.
  };
  const Case cases[] = {
      {"barge-in", true, StopReason::BARGE_IN, Event::CANCELLED_BY_BARGE_IN},
      {"other", true, StopReason::OTHER, Event::CANCELLED},
      {"before the start", false, StopReason::OTHER, -1},
  };
  int exchanges = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    // Drops what the previous case left behind; the last case expects an empty list.
    env_.TakeSpeechEvents();
    auto activity = Make(SpeechActivityEnvironment::Trigger(AsrTriggerSource::HOTWORD));
    SpeechRecognitionActivity* raw = activity.get();
    if (c.started) {
      // The service never ends this stream, so only Stop() can bring the turn to its end.
      env_.standin->AddScript({Step::KeepOpen()});
      env_.Add(kSpeechLevel, std::move(activity));
      ++exchanges;
      ASSERT_TRUE(env_.WaitUntil([&] { return env_.standin->exchange_count() == exchanges; }));
      ASSERT_EQ(env_.foreground(), raw);
    } else {
      // Waiting for the foreground, which a higher activity holds.
      Activity* holder = env_.Add(kSpeechLevel - 1, std::make_unique<ForegroundHolder>());
      env_.Settle();
      env_.Add(kSpeechLevel, std::move(activity));
      env_.Settle();
      ASSERT_EQ(env_.foreground(), holder);
      // The holder is stopped only after this turn is gone. In the other order the turn would get
      // the foreground and could start its session.
      env_.Stop(raw, c.reason);
      ASSERT_TRUE(WaitEnded());
      env_.Stop(holder, StopReason::OTHER);
    }
    if (c.started)
      env_.Stop(raw, c.reason);
    // Both levels must drain, since the holder sits in queue 0 and would otherwise still be there
    // in the next case.
    ASSERT_TRUE(env_.WaitUntil([&] { return env_.QueueSize(kSpeechLevel) == 0 &&
                                            env_.QueueSize(kSpeechLevel - 1) == 0; }));
    std::vector<int32_t> types;
    for (const test::SpeechEventSeen& event : env_.TakeSpeechEvents()) types.push_back(event.type);
    if (c.cancel_event >= 0) {
      EXPECT_THAT(types, ::testing::Contains(c.cancel_event));
      // The end came from the session's done notification.
      EXPECT_TRUE(log_.Contains("SonderSession is done. mic_reopen_resolution=DONT_REOPEN"));
    } else {
      // Not even OPENED_MIC may appear, as the turn ended without a running session.
      EXPECT_TRUE(types.empty());
      EXPECT_FALSE(log_.Contains("SonderSession is done."));
    }
  }
}

TEST_F(SpeechRecognitionActivityTest, MicReopenRunsTheNextTurnOrEnds) {
  struct Case {
    const char* name;
    bool magic_mic;
    bool controller_gone;
    bool reopened;
    const char* reopen_call;
  };
  // The last case has no expected call because its controller is destroyed; it leaves the loop
  // body before |reopen_call| is used, so the null never reaches the matcher.
  const Case cases[] = {
      {"magic mic, reopened", true, false, true, "reopen:MAGIC_MIC:Unknown:focus"},
      {"other, reopened", false, false, true, "reopen:OTHER:Unknown:focus"},
      {"other, reopen failed", false, false, false, "reopen:OTHER:Unknown:focus"},
      {"controller gone", false, true, false, nullptr},
  };
  // Counts first and follow-up turns together. The cases leave it at 2, 4, 5 and 6, since only the
  // first two run a second turn.
  int exchanges = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    env_.controller.calls.clear();
    // Owned by the loop body so that it can be destroyed in the middle of a turn, which turns the
    // activity's weak pointer null.
    std::unique_ptr<test::ScriptedSpeechInputController> gone;
    auto input_builder = std::make_unique<VocariInputBuilder>(
        env_.manager_config, env_.turn.action_processor.get(), env_.turn.conversation_context.get(),
        env_.turn.audio_output_manager.get(), nullptr, &env_.turn.runtime);
    base::WeakPtr<SpeechInputController> controller = env_.controller.weak_factory.GetWeakPtr();
    if (c.controller_gone) {
      gone = std::make_unique<test::ScriptedSpeechInputController>();
      controller = gone->weak_factory.GetWeakPtr();
    }
    env_.standin->AddScript(EndingTurn({test::ReopenMicResponse(c.magic_mic)}));
    auto activity = std::make_unique<SpeechRecognitionActivity>(
        controller, env_.config_builder.get(),
        SpeechActivityEnvironment::Trigger(AsrTriggerSource::HOTWORD), std::move(input_builder),
        env_.turn.audio_output_manager.get(), &env_.turn.runtime, env_.turn.tts_queue_cache.get(),
        &env_.turn.users, env_.session_factory.get());
    const std::string id = activity->id();
    // Watched through a weak pointer: once the first queue is freed, the allocator
    // may hand its block to the next one, so addresses alone cannot tell them apart.
    TtsQueue* first_queue = env_.turn.tts_queue_cache->Find(id);
    ASSERT_TRUE(first_queue);
    base::WeakPtr<TtsQueue> first_alive = first_queue->GetWeakPtr();
    env_.Add(kSpeechLevel, std::move(activity));
    ++exchanges;
    if (c.controller_gone) {
      // The turn is connected before the controller is destroyed, so the loss falls within a
      // running turn and not before its start.
      ASSERT_TRUE(env_.WaitUntil([&] { return env_.standin->exchange_count() == exchanges; }));
      gone.reset();
      ASSERT_TRUE(WaitEnded());
      EXPECT_TRUE(log_.Contains("Speech input controller is gone"));
      continue;
    }
    ASSERT_TRUE(env_.WaitUntil([&] { return env_.controller.has_pending_reopen(); }));
    EXPECT_THAT(env_.controller.calls, ::testing::Contains(c.reopen_call));
    // A refused reopen is final: the activity completes without another attempt.
    if (!c.reopened) {
      env_.controller.AnswerReopen(false, SpeechActivityRequest());
      ASSERT_TRUE(WaitEnded());
      EXPECT_TRUE(log_.Contains("Mic reopen failed. Completing SpeechRecognitionActivity"));
      continue;
    }
    // The follow-up turn: same activity id, a fresh queue and session.
    env_.standin->AddScript(EndingTurn());
    SpeechActivityRequest next = SpeechActivityEnvironment::Trigger(AsrTriggerSource::CONTINUED_CONVERSATION);
    // Hands back the focus holder that the activity gave up with its reopen request. The follow-up
    // queue takes its focus from here, which is checked below.
    next.audio_focus_holder = std::move(env_.controller.reopen_focus);
    env_.controller.AnswerReopen(true, std::move(next));
    // Looked up before waiting for the end, as the id leaves the cache once the activity is gone.
    TtsQueue* second_queue = env_.turn.tts_queue_cache->Find(id);
    ASSERT_TRUE(second_queue);
    EXPECT_TRUE(!first_alive || first_alive.get() != second_queue);
    EXPECT_TRUE(second_queue->GetAudioFocus());
    ++exchanges;
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(env_.standin->exchange_count(), exchanges);
    EXPECT_TRUE(log_.Contains("Starting new SonderSession after mic reopen"));
  }
}

// Covers requests made with no session, which are dropped with a log line, and then a batch with
// one malformed entry in a running session.
TEST_F(SpeechRecognitionActivityTest, ScreenContextRequests) {
  auto activity = Make(SpeechActivityEnvironment::Trigger(AsrTriggerSource::HOTWORD));
  activity->SendScreenContextRequests({"irrelevant"});
  EXPECT_TRUE(log_.Contains("No active SonderSession. Cannot send screen context requests."));

  // Three requests are the session's opening one plus the two that parse. The stream then stays
  // open until the client closes its side, so the turn cannot end before the checks.
  env_.standin->AddScript({Step::WaitRequests(3), Step::WaitHalfClose(), Step::Finish(0)});
  SpeechRecognitionActivity* raw = env_.Add(kSpeechLevel, std::move(activity));
  ASSERT_TRUE(env_.WaitUntil([&] { return env_.standin->exchange_count() == 1; }));
  sonder::SonderRequest first, second;
  first.set_service("screen-one");
  second.set_service("screen-two");
  // In the middle entry each 0xff byte has its continuation bit set, so the field tag never ends
  // and parsing fails. The entry after it must still be sent.
  raw->SendScreenContextRequests(
      {first.SerializeAsString(), std::string("\xff\xff\xff", 3), second.SerializeAsString()});
  EXPECT_TRUE(log_.Contains("Failed to parse screen context request"));
  ASSERT_TRUE(env_.WaitUntil([&] { return env_.standin->exchange(0).requests.size() >= 3; }));
  const auto exchange = env_.standin->exchange(0);
  // Index 0 is the opening request. Finding the two services at 1 and 2 shows that order was kept
  // and that nothing was sent for the bad entry.
  EXPECT_EQ(exchange.requests[1].service(), "screen-one");
  EXPECT_EQ(exchange.requests[2].service(), "screen-two");
  env_.Stop(raw, StopReason::OTHER);
  ASSERT_TRUE(WaitEnded());
}

TEST_F(SpeechRecognitionActivityTest, PreambleReachesTheServiceWithOrWithoutATimestamp) {
  ClockedRuntime runtime;
  runtime.SetMetricsManager(&env_.turn.metrics);
  // One preamble without a capture time and one with a time the runtime can convert; the same
  // bytes must arrive in both cases.
  const int64_t timestamps[] = {speech::audio::kUnsetTimestamp, 5000};
  int exchanges = 0;
  for (int64_t timestamp : timestamps) {
    SCOPED_TRACE(timestamp);
    // The header, then the preamble in two packets.
    env_.standin->AddScript(EndingTurn({}, 3));
    SpeechActivityRequest request = SpeechActivityEnvironment::Trigger(AsrTriggerSource::HOTWORD);
    const std::vector<int16_t> preamble(3200, 5);
    request.preamble_audio = SpeechActivityEnvironment::Audio(preamble, timestamp);
    auto activity = Make(std::move(request), nullptr, &runtime);
    // Live audio carries the preamble out.
    activity->OnAsrAudioData(SpeechActivityEnvironment::Audio(std::vector<int16_t>(1600, 1), 0));
    env_.Add(kSpeechLevel, std::move(activity));
    ++exchanges;
    ASSERT_TRUE(WaitEnded());
    const auto exchange = env_.standin->exchange(exchanges - 1);
    // Preamble samples are 5 and live samples are 1, so live audio mixed into the preamble would
    // show up here.
    EXPECT_TRUE(exchange.preamble_audio == Bytes(preamble));
  }
}

}  // namespace
}  // namespace vocari_client
