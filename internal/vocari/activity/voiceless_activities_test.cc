// The voiceless turns against the gRPC stand-in over TLS, with the real session and
// configuration builder, a scripted speech input controller and the activity
// manager's scheduling core; a second, whole activity manager receives the follow-up
// turn of a reopened microphone.
#include "internal/vocari/activity/voiceless_activity.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/testing/response_builders.h"
#include "internal/vocari/audio_output/testing/fake_audio_output.h"
#include "internal/vocari/action/tts/tts_queue.h"
#include "internal/vocari/activity/activity_factory.h"
#include "internal/vocari/activity/activity_manager.h"
#include "internal/vocari/activity/speech/sonder_client_config_builder.h"
#include "internal/vocari/activity/speech/vocari_input_builder.h"
#include "internal/vocari/activity/testing/speech_activity_test_support.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/monitoring/monitoring_event.h"

namespace vocari_client {
namespace {

using ::testing::ElementsAre;
using Event = monitoring::SpeechProcessorEvent;
using Step = vocari::test::GrpcStandin::Step;
using test::SpeechActivityEnvironment;
namespace sonder = speech::sonder;

// The level is the slot a turn is scheduled in: the tests add a turn under it and later wait for
// QueueSize() of the same level to reach 0, so both calls must use the value from Level().
constexpr int32_t kUserInitiatedLevel = 1;
constexpr int32_t kVoicelessLevel = 6;

std::string Request(const std::string& service) {
  sonder::SonderRequest request;
  request.set_service(service);
  return request.SerializeAsString();
}

// A follow-up speech turn as the factory of the receiving manager makes it.
class FollowUpTurn : public SpeechActivity {
 public:
  FollowUpTurn() : SpeechActivity("FollowUpTurn") {}
  void Start() override {}
  // Reports done at once because this turn has no session whose end it would have to wait for.
  void Stop(StopReason) override { ReportDone(); }
  void OnAsrAudioData(std::unique_ptr<speech::audio::AudioBuffer>) override {}
  void SendScreenContextRequests(const std::vector<std::string>&) override {}
};

// Makes only speech turns, counting them.
class FollowUpFactory : public ActivityFactory {
 public:
  // The counter is borrowed from the fixture, which declares it before the receiving manager, so
  // it is still there for as long as the manager owns this factory.
  explicit FollowUpFactory(int* count) : count_(count) {}
  std::unique_ptr<Activity> CreateExecuteActionActivity(ActionProcessor*, const std::string&,
                                                        std::unique_ptr<ActionContext>,
                                                        ActionDoneCallback) override {
    return nullptr;
  }
  std::unique_ptr<Activity> CreateHomeAutomationActivity(const InternalConfig&,
                                                         vocari::TransportFactory*,
                                                         base::OnceCallback<void(const std::string&)>,
                                                         const std::vector<std::string>&,
                                                         const std::string&) override {
    return nullptr;
  }
  std::unique_ptr<SpeechActivity> CreateSpeechRecognitionActivity(
      base::WeakPtr<SpeechInputController>, SonderClientConfigBuilder*, SpeechActivityRequest,
      std::unique_ptr<VocariInputBuilder>, AudioOutputManager*, LibvocariRuntime*, TtsQueueCache*,
      UserInfoManager*, SonderSessionFactory*) override {
    // Counts creation, not start: a count of 1 shows that the request of a reopened microphone
    // reached the receiving manager and was turned into a speech activity.
    ++*count_;
    return std::make_unique<FollowUpTurn>();
  }
  std::unique_ptr<Activity> CreateAlarmActivity(const TimeEvent&, const int64_t*, ResourceManager*,
                                                AudioOutputManager*, LibvocariRuntime*,
                                                base::WeakPtr<SpeechInputController>,
                                                base::WeakPtr<FiringEventObserver>,
                                                base::scoped_refptr<base::SequencedTaskRunner>) override {
    return nullptr;
  }
  std::unique_ptr<Activity> CreateStreamingTtsActivity(
      const InternalConfig&, const vocari::SonderClientConfig&, const sonder::TtsServiceRequest&,
      vocari::TransportFactory*, AudioOutputManager*, monitoring::MetricsManager*, ResourceManager*,
      DoneCallback) override {
    return nullptr;
  }
  std::unique_ptr<Activity> CreateTtsActivity(const std::string&, AudioOutputManager*,
                                              LibvocariRuntime*, DoneCallback) override {
    return nullptr;
  }
  std::unique_ptr<Activity> CreateUserInitiatedVoicelessActivity(
      base::WeakPtr<SpeechInputController>, SpeechActivityRequest, SonderClientConfigBuilder*,
      const std::string&, const std::string&, std::unique_ptr<VocariInputBuilder>, const std::string&,
      const std::vector<std::string>&, monitoring::MetricsManager*, TtsQueueCache*,
      SonderSessionFactory*, ActivityManager*, base::OnceClosure, DoneCallback) override {
    return nullptr;
  }
  std::unique_ptr<Activity> CreateVoicelessActivity(
      base::WeakPtr<SpeechInputController>, SpeechActivityRequest, SonderClientConfigBuilder*,
      const std::string&, const std::string&, std::unique_ptr<VocariInputBuilder>,
      const std::vector<std::string>&, TtsQueueCache*, SonderSessionFactory*, ActivityManager*,
      base::OnceClosure, DoneCallback) override {
    return nullptr;
  }
  std::unique_ptr<CallActivityBase> CreateCallActivity(CommunicationManager*,
                                                       base::OnceClosure) override {
    return nullptr;
  }
  std::unique_ptr<Activity> CreateSonderRequestActivity(const vocari::SonderClientConfig&,
                                                        vocari::TransportFactory*,
                                                        const std::string&, int32_t,
                                                        SonderRequestCallback) override {
    return nullptr;
  }
  std::unique_ptr<SpeakerIdEnrollmentActivityBase> CreateSpeakerIdEnrollmentActivity(
      base::WeakPtr<SpeechInputController>, LibvocariRuntime*, UserInfoManager*,
      const InternalConfig&, const SpeakerIdEnrollmentConfig&, EnrollmentStatusCallback) override {
    return nullptr;
  }

 private:
  int* count_;
};

// Holds two separate schedulers. Turns under test are added to the environment's scheduling core,
// while the receiving manager is what they get as their activity manager. A hand-over therefore
// shows up as a count in follow_ups_ and does not mix with the queue that the tests watch.
class VoicelessActivitiesTest : public ::testing::Test {
 protected:
  VoicelessActivitiesTest() {
    // The receiving manager keeps its own registry variables apart.
    receiver_runtime_.SetMetricsManager(&receiver_metrics_);
    // Borrows the environment's resource manager, audio output manager, users and power manager,
    // but has its own runtime and metrics. The null arguments are collaborators that these tests
    // leave out.
    receiver_ = std::make_unique<ActivityManager>(
        &receiver_runtime_, nullptr, nullptr, env_.turn.resource_manager.get(), InternalConfig(),
        env_.turn.audio_output_manager.get(), &env_.turn.users, &env_.power_manager, nullptr,
        nullptr, std::make_unique<FollowUpFactory>(&follow_ups_), task_env_.GetMainThreadTaskRunner());
  }
  ~VoicelessActivitiesTest() override {
    // The manager goes first, while the runtime and environment it borrows still exist. The loop
    // then runs whatever is still posted, before the remaining members are destroyed.
    receiver_.reset();
    task_env_.RunUntilIdle();
  }
  // The check sits here and not in the constructor because a failing ASSERT returns from its
  // function, which a constructor does not allow, and because a fatal failure in SetUp() skips the
  // test body.
  void SetUp() override { ASSERT_TRUE(env_.ok()) << env_.error; }

  // The defaults describe a user-initiated turn of kind 2 without payloads. Make() reads
  // tts_allowed only for a background turn and discourse_context only for a user-initiated one, so
  // setting them for the other sort has no effect.
  struct Options {
    bool user_initiated = true;
    bool tts_allowed = true;
    std::string discourse_context;
    std::vector<std::string> extras;
    int32_t kind = 2;
  };

  // Builds a turn without starting it. It gets no input builder, and its two callbacks write
  // through raw pointers into starts_ and done_, so the fixture has to outlive the turn.
  std::unique_ptr<VoicelessActivityBase> Make(const Options& options) {
    SpeechActivityRequest request;
    request.service_name = "vocari-voiceless";
    request.trigger_kind = options.kind;
    base::OnceClosure start = base::BindOnce([](int* starts) { ++*starts; }, &starts_);
    auto done = base::BindOnce([](std::vector<bool>* out, bool ok) { out->push_back(ok); }, &done_);
    if (options.user_initiated) {
      return std::make_unique<UserInitiatedVoicelessActivity>(
          env_.controller.weak_factory.GetWeakPtr(), std::move(request), env_.config_builder.get(),
          "", "", nullptr, options.discourse_context, options.extras, &env_.turn.metrics,
          env_.turn.tts_queue_cache.get(), env_.session_factory.get(), receiver_.get(),
          std::move(start), std::move(done));
    }
    // Leaving out the queue cache is what makes a background turn silent: the base then creates no
    // TTS queue, and the turn ignores requests for the foreground.
    return std::make_unique<VoicelessActivity>(
        env_.controller.weak_factory.GetWeakPtr(), std::move(request), env_.config_builder.get(), "",
        "", nullptr, options.extras,
        options.tts_allowed ? env_.turn.tts_queue_cache.get() : nullptr, env_.session_factory.get(),
        receiver_.get(), std::move(start), std::move(done));
  }

  int32_t Level(const Options& options) const {
    return options.user_initiated ? kUserInitiatedLevel : kVoicelessLevel;
  }

  std::vector<std::string> ServicesSent(int exchange) {
    std::vector<std::string> services;
    const auto requests = env_.standin->exchange(exchange).requests;
    // Starts at 1 because the first request of an exchange is the header, which is not one of the
    // payloads being compared.
    for (size_t i = 1; i < requests.size(); ++i) {
      if (requests[i].has_service())
        services.push_back(requests[i].service());
    }
    return services;
  }

  // Declared first and so destroyed last: the environment is given a pointer to it, and the
  // destructor still runs its loop.
  base::test::TaskEnvironment task_env_;
  base::test::ScopedLogCapture log_{getenv("ACTIVITY_TEST_LOG") != nullptr};
  // Before the environment: activities still alive at its end answer into them.
  std::vector<bool> done_;
  int starts_ = 0;
  int follow_ups_ = 0;
  SpeechActivityEnvironment env_{&task_env_};
  monitoring::MetricsManager receiver_metrics_;
  test::TestLibvocariRuntime receiver_runtime_;
  std::unique_ptr<ActivityManager> receiver_;
};

// Runs each sort of turn against a service that reads the requests and then stays quiet. That
// holds the turn open while its payloads, events and foreground state are checked, and the turn is
// stopped at the end.
TEST_F(VoicelessActivitiesTest, TurnsByKind) {
  struct Case {
    const char* name;
    Options options;
    std::vector<std::string> sent;  // After the header, in order.
    std::vector<int32_t> published;
  };
  Options user_initiated;
  user_initiated.discourse_context = Request("cdc");
  // The middle extra cannot be parsed: each of its three bytes has the varint continuation bit
  // set, so the first tag never ends. The turn has to skip it and go on, which is why three extras
  // are logged but only extra-1 and extra-2 are sent.
  user_initiated.extras = {Request("extra-1"), std::string("\xff\xff\xff", 3), Request("extra-2")};
  // Differs from the default of 2, so finding 5 in the client configuration shows that the value
  // came from this request.
  user_initiated.kind = 5;
  Options background;
  background.user_initiated = false;
  // Copied from the background case, so it keeps user_initiated false and changes only the
  // permission to speak and the extras.
  Options silent = background;
  silent.tts_allowed = false;
  silent.extras = {Request("extra-1")};
  const Case cases[] = {
      {"user-initiated", user_initiated, {"cdc", "extra-1", "extra-2"}, {Event::WAITING_ON_SERVER}},
      {"background, may speak", background, {}, {}},
      {"background, silent", silent, {"extra-1"}, {}},
  };
  int exchanges = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    done_.clear();
    starts_ = 0;
    // Drains events left by the previous case; otherwise they would be counted among those of this
    // one.
    env_.TakeSpeechEvents();
    // The script has to be in place before the turn is added, because adding the turn can open the
    // exchange.
    env_.standin->AddScript({Step::WaitEndOfData(), Step::KeepOpen()});
    VoicelessActivityBase* activity = env_.Add(Level(c.options), Make(c.options));
    ++exchanges;
    // Exchanges are numbered across all cases, so the third case looks at index 2. The count is
    // compared first, so that the exchange is only looked up once it exists. End of data is the
    // last thing a turn sends, so the list of requests is complete after this wait.
    ASSERT_TRUE(env_.WaitUntil([&] {
      return env_.standin->exchange_count() == exchanges &&
             env_.standin->exchange(exchanges - 1).end_of_data;
    }));
    EXPECT_EQ(starts_, 1);
    // The user-initiated turn starts in the foreground, the others in the background.
    EXPECT_EQ(env_.foreground() == activity, c.options.user_initiated);
    EXPECT_EQ(ServicesSent(exchanges - 1), c.sent);
    EXPECT_TRUE(log_.Contains("Sending extra sonder requests. Count: " +
                              std::to_string(c.options.extras.size())));
    std::vector<int32_t> published;
    for (const test::SpeechEventSeen& event : env_.TakeSpeechEvents()) {
      // Events of a user-initiated turn must carry origin 1, and only the waiting event is
      // collected, since the session may publish others. A background turn must not appear as a
      // source at all.
      if (event.source == UserInitiatedVoicelessActivity::kName) {
        EXPECT_EQ(event.origin, 1);
        if (event.type == Event::WAITING_ON_SERVER)
          published.push_back(event.type);
      } else {
        EXPECT_NE(event.source, VoicelessActivity::kName);
      }
    }
    EXPECT_EQ(published, c.published);
    if (c.options.user_initiated) {
      EXPECT_TRUE(log_.Contains("Sending CDC SonderRequest proto."));
      EXPECT_TRUE(log_.Contains("Failed to parse extra SonderRequest proto"));
      const vocari::SonderClientConfig& config =
          static_cast<UserInitiatedVoicelessActivity*>(activity)->client_config();
      EXPECT_TRUE(config.use_trigger_kind);
      EXPECT_TRUE(config.has_client_discourse_context);
      EXPECT_EQ(config.trigger_kind, 5);
    } else {
      // The session asks for the foreground when speech arrives.
      activity->RequestForeground();
      env_.Settle();
      EXPECT_EQ(env_.foreground() == activity, c.options.tts_allowed);
      EXPECT_EQ(log_.Contains("Ignoring foreground access request for VoicelessActivity not "
                              "whitelisted for TTS"),
                !c.options.tts_allowed);
    }
    // Stopped while waiting for the service: one false answer.
    env_.Stop(activity, StopReason::OTHER);
    ASSERT_TRUE(env_.WaitUntil([&] { return env_.QueueSize(Level(c.options)) == 0; }));
    EXPECT_THAT(done_, ElementsAre(false));
  }
}

// Covers the two ways a completed session can end: finishing directly, or first waiting for the
// answer to a microphone reopen.
TEST_F(VoicelessActivitiesTest, EndsWithTheSessionOrHandsTheReopenedTurnOn) {
  struct Case {
    const char* name;
    bool user_initiated;
    bool reopen;
    bool reopened;
    bool success;
    int follow_ups;
  };
  // The expected answer is true in all four cases. In the last one the reopen fails, but the
  // caller is told how the session went, not whether the microphone opened again; only the
  // follow-up count shows the difference.
  const Case cases[] = {
      {"user-initiated, done", true, false, false, true, 0},
      {"background, done", false, false, false, true, 0},
      {"user-initiated, reopened", true, true, true, true, 1},
      {"background, reopen failed", false, true, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    done_.clear();
    follow_ups_ = 0;
    env_.controller.calls.clear();
    std::vector<sonder::SonderResponse> output;
    vocari::test::GrpcStandin::Script script = {Step::WaitEndOfData()};
    // The reopen request is sent ahead of the success status, so the session already knows about
    // it when it completes and reports a resolution other than DONT_REOPEN.
    if (c.reopen)
      script.push_back(Step::Send(test::ReopenMicResponse(false)));
    script.push_back(Step::SendStatus(sonder::SONDER_STATUS_DONE_SUCCESS));
    script.push_back(Step::Finish(0));
    env_.standin->AddScript(script);
    Options options;
    options.user_initiated = c.user_initiated;
    env_.Add(Level(options), Make(options));
    if (c.reopen) {
      // The activity posts the reopen to its task runner instead of asking directly, so the test
      // must wait until the controller holds a callback before it can answer.
      ASSERT_TRUE(env_.WaitUntil([&] { return env_.controller.has_pending_reopen(); }));
      env_.controller.AnswerReopen(c.reopened, SpeechActivityEnvironment::Trigger(
                                                   AsrTriggerSource::CONTINUED_CONVERSATION));
    }
    ASSERT_TRUE(env_.WaitUntil([&] { return env_.QueueSize(Level(options)) == 0; }));
    // Lets remaining tasks run before the counts are read, so that a second answer or an
    // unexpected follow-up turn would be seen.
    env_.Settle();
    EXPECT_THAT(done_, ElementsAre(c.success));
    EXPECT_EQ(follow_ups_, c.follow_ups);
    const std::string name = c.user_initiated ? UserInitiatedVoicelessActivity::kName
                                              : VoicelessActivity::kName;
    EXPECT_TRUE(log_.Contains(name + " finished with success=1"));
    if (c.reopen && !c.reopened) {
      EXPECT_TRUE(log_.Contains("Mic reopen failed. Completing " + name));
    }
    if (c.reopened) {
      EXPECT_TRUE(log_.Contains("Mic reopen was successful. Adding SpeechRecognitionActivity"));
    }
  }
}

// A typed query from the host becomes a user-initiated voiceless turn. Against a
// service that keeps the connection alive and never answers, it ends once the service
// has been silent for the configured no-data time, as a spoken turn does: the session
// publishes its timeout and the end of the turn, the exchange is cancelled and the
// caller hears that the turn failed.
TEST_F(VoicelessActivitiesTest, ATurnTheServiceNeverAnswersEndsAfterTheNoDataTime) {
  // The limit is lowered to 400 ms and handed to the configuration builder before the turn is
  // added, because the turn builds its client configuration when it reaches the foreground.
  env_.manager_config.sonder_no_data_timeout_ms = 400;
  env_.config_builder->SetManagerConfig(env_.manager_config);
  env_.TakeSpeechEvents();
  env_.standin->AddScript({Step::KeepOpen()});
  Options options;
  env_.Add(Level(options), Make(options));
  // The device speaks its error, as after a failed spoken turn; far below the
  // session's other bound (60 s without any callback) and the stand-in's hold of the
  // call (two minutes).
  ASSERT_TRUE(env_.WaitUntil([&] { return env_.turn.output_provider->output_count() > 0; },
                             base::Seconds(15)));
  env_.turn.PlayOut(0);
  ASSERT_TRUE(env_.WaitUntil([&] { return env_.QueueSize(Level(options)) == 0; }));
  env_.Settle();
  EXPECT_THAT(done_, ElementsAre(false));
  EXPECT_TRUE(log_.Contains("Sonder connection has timed out: No data from Sonder"));
  // Collects every event type this turn published. The check asks for a superset because other
  // events, such as WAITING_ON_SERVER at the start, come from the same source.
  std::vector<int32_t> published;
  for (const test::SpeechEventSeen& event : env_.TakeSpeechEvents()) {
    if (event.source == UserInitiatedVoicelessActivity::kName) published.push_back(event.type);
  }
  EXPECT_THAT(published, ::testing::IsSupersetOf({Event::TIMEOUT_ERROR,
                                                  Event::CONVERSATION_TURN_FINISHED}));
  EXPECT_TRUE(env_.WaitUntil([&] { return env_.standin->exchange(0).cancelled; }));
}

// The turns are neither added nor started, so no script is needed and no session result can
// arrive. The single false answer can only come from the base destructor.
TEST_F(VoicelessActivitiesTest, DestroyedBeforeFinishingAnswersFalse) {
  for (bool user_initiated : {true, false}) {
    SCOPED_TRACE(user_initiated);
    log_.Clear();
    done_.clear();
    Options options;
    options.user_initiated = user_initiated;
    Make(options).reset();
    EXPECT_THAT(done_, ElementsAre(false));
    EXPECT_TRUE(log_.Contains(std::string(user_initiated ? UserInitiatedVoicelessActivity::kName
                                                         : VoicelessActivity::kName) +
                              " shutdown without calling on_done"));
  }
}

}  // namespace
}  // namespace vocari_client
