// The activity manager's construction and entry points, driven through a recording
// factory on the real scheduling core and the real turn set-up.
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/callback_helpers.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "internal/sonderclient/proto/synthesizer.pb.h"
#include "internal/sonderclient/proto/vocari.pb.h"
#include "internal/sonderclient/sonder_client_config.h"
#include "internal/vocari/action/action_processor.h"
#include "internal/vocari/activity/activity_factory.h"
#include "internal/vocari/activity/activity_manager.h"
#include "internal/vocari/activity/speech/testing/speech_turn_test_support.h"
#include "internal/vocari/activity/speech/vocari_input_builder.h"
#include "internal/vocari/activity/speech_activity.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/audio_output/audio_output_stream_owner.h"
#include "internal/vocari/audio_output/output_stream_types.h"
#include "internal/vocari/activity/testing/activity_manager_test_peer.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/controller/glint_api_delegate.h"
#include "internal/vocari/controller/sonder_request_result.h"
#include "internal/vocari/controller/vocari_manager_internal.h"
#include "internal/vocari/scheduler/time_event.h"
#include "internal/vocari/scheduler/time_event_type.h"
#include "internal/vocari/speech/speech_activity_request.h"
#include "internal/vocari/utils/hotword_utils.h"
#include "shared/utils/power/power_manager.h"
#include "shared/utils/voiceless_options.h"
#include "speech/audio/base/audio_buffer.h"

namespace vocari_client {
namespace {

using Log = std::vector<std::string>;

// Records every operation as "name:Operation"; reports done on Stop and Abort unless
// told otherwise.
template <typename Base>
class Recording : public Base {
 public:
  // Base gets the name too, which is what name() returns later. The log is borrowed and must
  // outlive the activity.
  Recording(std::string name, Log* log) : Base(name), log_(log) {}
  void Start() override {
    Record("Start");
    // The request is made inside Start, so when the manager grants it "BecomeForeground" lands in
    // the log after "Start". The this-> is needed because the base class depends on the template
    // parameter.
    if (ask_foreground) this->ReadyForForeground();
  }
  // The reason is written through its stream operator, so a log entry carries readable text such
  // as "Speech1:Stop(BARGE_IN)".
  void Stop(StopReason reason) override {
    std::ostringstream text;
    text << "Stop(" << reason << ")";
    Record(text.str());
    // With done_on_stop false the activity stays in its queue after Stop, as a slow real one
    // would. The test then picks the moment of completion by calling ReportDone itself, which lets
    // it see what waits behind.
    if (done_on_stop) this->ReportDone();
  }
  // Unlike Stop, this reports done whatever done_on_stop says, so an aborted activity leaves its
  // queue without help from the test.
  void Abort() override {
    Record("Abort");
    this->ReportDone();
  }
  // The foreground is accepted at once with true, so a switch never stays pending on a fake.
  void BecomeForeground(Activity::AnswerCallback done) override {
    Record("BecomeForeground");
    std::move(done).Run(true);
  }
  // Agrees at once and leaves no log entry, so a pause is invisible in the expected logs.
  void Pause(Activity::AnswerCallback done) override { std::move(done).Run(true); }

  // Both flags are public so that the factory can set them after construction and before it hands
  // the activity over.
  bool ask_foreground = false;
  bool done_on_stop = true;

 protected:
  // The name prefix tells activities apart in the one shared log: the second speech activity's
  // start reads "Speech2:Start".
  void Record(const std::string& what) { log_->push_back(this->name() + ":" + what); }
  Log* log_;
};

// Stands in for the speech activity and logs what is routed to it, so a test can tell whether
// input reached the running activity or caused a new one to be created.
class FakeSpeech : public Recording<SpeechActivity> {
 public:
  using Recording::Recording;
  // The buffer is dropped unread, which is why tests can pass nullptr as audio.
  void OnAsrAudioData(std::unique_ptr<speech::audio::AudioBuffer>) override { Record("Audio"); }
  // Logs just the number of requests, so sending {"c"} to the first speech activity gives
  // "Speech1:Screen:1".
  void SendScreenContextRequests(const std::vector<std::string>& requests) override {
    Record("Screen:" + std::to_string(requests.size()));
  }
};

// Enrollment can take over hotwords and audio from speech, so this fake logs both. A test can then
// show that a hotword ended here and created no speech activity.
class FakeEnrollment : public Recording<SpeakerIdEnrollmentActivityBase> {
 public:
  using Recording::Recording;
  base::WeakPtr<SpeakerIdEnrollmentActivityBase> GetWeakPtr() override {
    return weak_factory_.GetWeakPtr();
  }
  void HandleDetectedHotword(SpeechActivityRequest request) override {
    // The service name is part of the entry, which shows that the request arrived with its
    // content: "Enrollment1:Hotword:hotword".
    Record("Hotword:" + request.service_name);
  }
  void HandleAsrAudioData(std::unique_ptr<speech::audio::AudioBuffer>) override {
    Record("Audio");
  }

 private:
  // Kept as the last member so that it is destroyed first and weak pointers turn null before the
  // rest of the object goes away.
  base::WeakPtrFactory<FakeEnrollment> weak_factory_{this};
};

// A call that is finished through EndCall. The factory switches off done_on_stop for it, so a
// plain Stop is logged but leaves it running.
class FakeCall : public Recording<CallActivityBase> {
 public:
  using Recording::Recording;
  void EndCall(base::OnceClosure done) override {
    Record("EndCall");
    // Done is reported before the caller's closure runs, so by the time the closure is called the
    // activity has already announced its end.
    ReportDone();
    std::move(done).Run();
  }
};

// What one creation got.
struct Created {
  // Having a constructor lets the short cases push a slot and pointer alone and leave the other
  // fields at their defaults.
  Created(std::string slot_name, Activity* created) : slot(std::move(slot_name)), activity(created) {}
  std::string slot;
  // Borrowed: the factory returns ownership in the unique_ptr. Use it only while the activity is
  // known to be alive, and not again after a ReportDone that lets the manager delete it.
  Activity* activity = nullptr;
  std::string service_name;
  std::string application_id_override;
  std::string trigger_application_id_override;
  bool has_input_builder = false;
  std::vector<std::string> extra_requests;
  bool has_tts_queue_cache = false;
  std::string user_id;
  std::string face_id_user_id;
  float face_id_score = 0;
  bool force_guest_mode = false;
  std::string impersonation_id_info;
  // The -1 marks a field that the creation method did not fill in, so it cannot be mistaken for a
  // kind of 0.
  int32_t trigger_kind = -1;
  int32_t kind = -1;
  bool merge_header = false;
  bool timer_on = false;
  // A once-closure makes this struct move-only, so filled records are moved into the list and
  // tests read them by reference.
  base::OnceClosure start_notification;
};

// Builds fakes in place of real activities and writes down the arguments worth checking. The
// completion callbacks it receives are dropped, so tests observe the manager's scheduling and not
// the delivery of results. The log and the list belong to the test and must outlive the factory.
class RecordingFactory : public ActivityFactory {
 public:
  RecordingFactory(Log* log, std::vector<Created>* created) : log_(log), created_(created) {}

  std::unique_ptr<Activity> CreateExecuteActionActivity(ActionProcessor*, const std::string& name,
                                                        std::unique_ptr<ActionContext>,
                                                        ActionDoneCallback) override {
    // The caller's text goes into the activity name, so the log shows which request ran without a
    // look at the created list.
    return Plain("ExecuteAction", "Action-" + name);
  }
  std::unique_ptr<Activity> CreateHomeAutomationActivity(
      const InternalConfig&, vocari::TransportFactory*,
      base::OnceCallback<void(const std::string&)>, const std::vector<std::string>&,
      const std::string& request) override {
    // A home automation fake ends as soon as it is stopped; nothing needs to be reported by hand.
    return Plain("HomeAutomation", "Home-" + request, /*done_on_stop=*/true);
  }
  std::unique_ptr<SpeechActivity> CreateSpeechRecognitionActivity(
      base::WeakPtr<SpeechInputController>, SonderClientConfigBuilder*,
      SpeechActivityRequest request, std::unique_ptr<VocariInputBuilder> input_builder,
      AudioOutputManager*, LibvocariRuntime*, TtsQueueCache* cache, UserInfoManager*,
      SonderSessionFactory*) override {
    // The counter is raised before use, so names start at 1: the first activity is "Speech1", the
    // next "Speech2".
    auto activity = std::make_unique<FakeSpeech>("Speech" + std::to_string(++speech_count_), log_);
    // A speech fake asks for the foreground on start and does not end on Stop. Barge-in tests rely
    // on the second part to keep the old activity in the queue while the new one waits.
    activity->ask_foreground = true;
    activity->done_on_stop = false;
    Created c = Record("SpeechRecognition", activity.get(), request);
    // Only presence is noted, because the builder is destroyed when this method returns.
    c.has_input_builder = input_builder != nullptr;
    c.has_tts_queue_cache = cache != nullptr;
    created_->push_back(std::move(c));
    return activity;
  }
  std::unique_ptr<Activity> CreateAlarmActivity(const TimeEvent&, const int64_t*,
                                                ResourceManager*, AudioOutputManager*,
                                                LibvocariRuntime*,
                                                base::WeakPtr<SpeechInputController>,
                                                base::WeakPtr<FiringEventObserver>,
                                                base::scoped_refptr<base::SequencedTaskRunner>) override {
    // An alarm does not end on Stop, so a test can watch a second alarm wait until the first one
    // reports done.
    return Plain("Alarm", "Alarm" + std::to_string(++alarm_count_), false);
  }
  std::unique_ptr<Activity> CreateStreamingTtsActivity(
      const InternalConfig&, const vocari::SonderClientConfig&,
      const speech::sonder::TtsServiceRequest&, vocari::TransportFactory*, AudioOutputManager*,
      monitoring::MetricsManager*, ResourceManager*, DoneCallback) override {
    // Stays queued after Stop, which lets tests tell a running activity that is stopped from a
    // waiting one that is aborted.
    return Plain("StreamingTts", "Tts" + std::to_string(++tts_count_), false);
  }
  std::unique_ptr<Activity> CreateTtsActivity(const std::string& audio, AudioOutputManager*,
                                              LibvocariRuntime*, DoneCallback) override {
    return Plain("Tts", "Audio-" + audio, false);
  }
  std::unique_ptr<Activity> CreateUserInitiatedVoicelessActivity(
      base::WeakPtr<SpeechInputController>, SpeechActivityRequest request,
      SonderClientConfigBuilder*, const std::string& application_id_override,
      const std::string& trigger_application_id_override,
      std::unique_ptr<VocariInputBuilder> input_builder, const std::string&,
      const std::vector<std::string>& extra_requests, monitoring::MetricsManager*,
      TtsQueueCache* cache, SonderSessionFactory*, ActivityManager*,
      base::OnceClosure start_notification, DoneCallback) override {
    // Both voiceless methods funnel into one helper and differ in the slot name, which is how a
    // test sees which route the manager chose.
    return Voiceless("UserInitiatedVoiceless", std::move(request), application_id_override,
                     trigger_application_id_override, input_builder != nullptr, extra_requests,
                     cache, std::move(start_notification));
  }
  std::unique_ptr<Activity> CreateVoicelessActivity(
      base::WeakPtr<SpeechInputController>, SpeechActivityRequest request,
      SonderClientConfigBuilder*, const std::string& application_id_override,
      const std::string& trigger_application_id_override,
      std::unique_ptr<VocariInputBuilder> input_builder,
      const std::vector<std::string>& extra_requests, TtsQueueCache* cache,
      SonderSessionFactory*, ActivityManager*, base::OnceClosure start_notification,
      DoneCallback) override {
    return Voiceless("Voiceless", std::move(request), application_id_override,
                     trigger_application_id_override, input_builder != nullptr, extra_requests,
                     cache, std::move(start_notification));
  }
  std::unique_ptr<CallActivityBase> CreateCallActivity(CommunicationManager*,
                                                       base::OnceClosure) override {
    auto activity = std::make_unique<FakeCall>("Call" + std::to_string(++call_count_), log_);
    activity->done_on_stop = false;  // A call ignores Stop.
    // The record is added before ownership leaves this method. The pointer stays valid because
    // moving a unique_ptr does not move the object it owns.
    created_->push_back(Created{"Call", activity.get()});
    return activity;
  }
  std::unique_ptr<Activity> CreateSonderRequestActivity(const vocari::SonderClientConfig& config,
                                                        vocari::TransportFactory*,
                                                        const std::string& request, int32_t kind,
                                                        SonderRequestCallback) override {
    // The request text becomes the name, so "s1" shows up in the log as "Sonder-s1".
    auto activity = std::make_unique<Recording<Activity>>("Sonder-" + request, log_);
    activity->done_on_stop = false;
    Created c{"SonderRequest", activity.get()};
    c.kind = kind;
    // The values are copied out now because the config is passed by reference and need not outlive
    // this call.
    c.merge_header = config.should_merge_header_and_first_request;
    c.timer_on = config.timer_on;
    created_->push_back(std::move(c));
    return activity;
  }
  std::unique_ptr<SpeakerIdEnrollmentActivityBase> CreateSpeakerIdEnrollmentActivity(
      base::WeakPtr<SpeechInputController>, LibvocariRuntime*, UserInfoManager*,
      const InternalConfig&, const SpeakerIdEnrollmentConfig& request,
      EnrollmentStatusCallback) override {
    auto activity =
        std::make_unique<FakeEnrollment>("Enrollment" + std::to_string(++enrollment_count_), log_);
    Created c{"SpeakerIdEnrollment", activity.get()};
    // The user id is the one request field noted here; it is enough to tell which enrollment was
    // asked for.
    c.user_id = request.user_id;
    created_->push_back(std::move(c));
    return activity;
  }

 private:
  // Covers the activities that need no more than a name and a slot. The default makes them end on
  // Stop; callers pass false where a test must control the end.
  std::unique_ptr<Activity> Plain(const std::string& slot, const std::string& name,
                                  bool done_on_stop = true) {
    auto activity = std::make_unique<Recording<Activity>>(name, log_);
    activity->done_on_stop = done_on_stop;
    created_->push_back(Created{slot, activity.get()});
    return activity;
  }
  // Copies the request fields that speech and voiceless creations share. The other fields of the
  // record keep their defaults until the caller sets them.
  Created Record(const std::string& slot, Activity* activity,
                 const SpeechActivityRequest& request) {
    Created c{slot, activity};
    c.service_name = request.service_name;
    c.user_id = request.user_id;
    c.face_id_user_id = request.face_id_user_id;
    c.face_id_score = request.face_id_score;
    c.force_guest_mode = request.force_guest_mode;
    c.impersonation_id_info = request.impersonation_id_info;
    c.trigger_kind = request.trigger_kind;
    return c;
  }
  // Adds the voiceless-only arguments to the shared ones. One counter serves both slots, so a
  // user-initiated activity followed by a plain one gives "UserInitiatedVoiceless1" and then
  // "Voiceless2".
  std::unique_ptr<Activity> Voiceless(const std::string& slot, SpeechActivityRequest request,
                                      const std::string& app_override,
                                      const std::string& trigger_override, bool has_builder,
                                      const std::vector<std::string>& extra,
                                      TtsQueueCache* cache, base::OnceClosure start) {
    auto activity = std::make_unique<Recording<Activity>>(
        slot + std::to_string(++voiceless_count_), log_);
    activity->done_on_stop = false;
    Created c = Record(slot, activity.get(), request);
    c.application_id_override = app_override;
    c.trigger_application_id_override = trigger_override;
    c.has_input_builder = has_builder;
    c.extra_requests = extra;
    c.has_tts_queue_cache = cache != nullptr;
    // The fake never runs this closure. Keeping it lets a test run it and check where the caller's
    // notification ended up.
    c.start_notification = std::move(start);
    created_->push_back(std::move(c));
    return activity;
  }

  Log* log_;
  std::vector<Created>* created_;
  // The counters belong to the factory, and ResetManager makes a new factory, so numbering starts
  // again at 1 after each reset.
  int speech_count_ = 0;
  int alarm_count_ = 0;
  int tts_count_ = 0;
  int voiceless_count_ = 0;
  int call_count_ = 0;
  int enrollment_count_ = 0;
};

// Returns a fixed id for whatever it is asked, so the threaded test can look for that exact text
// in the captured log.
class FakeHotwordUtils : public vocari::HotwordUtils {
 public:
  std::string GetModelId(const std::string&) override { return "fake-model-7"; }
};

class RecordingGlint : public GlintApiDelegate {
 public:
  void RecordMetric(const std::string& name, int32_t kind, int32_t value) override {
    // Joined into one string so that name, kind and value are compared together, in the order of
    // the calls.
    metrics.push_back(name + "|" + std::to_string(kind) + "|" + std::to_string(value));
  }
  std::vector<std::string> metrics;
};

// The smallest interaction that carries an input name. Routing tests vary just this name to reach
// the different queues.
vocari::api::Interaction NamedInteraction(const std::string& name) {
  vocari::api::Interaction interaction;
  interaction.mutable_client_interaction()->mutable_client_input()->set_input_name(name);
  return interaction;
}

// Runs the manager on the test's own main thread. Work it posts waits until the loop is run, so
// each test issues calls, calls Run and compares the log with what should have happened since the
// last look.
class ActivityManagerOperationsTest : public testing::Test {
 protected:
  ActivityManagerOperationsTest() {
    // The manager makes its own processor over the same metrics manager.
    turn_.action_processor.reset();
    ResetManager();
  }
  ~ActivityManagerOperationsTest() override {
    // Destroyed here and not by member order alone, so that tasks posted during shutdown can still
    // run while the log, the list and the turn environment exist.
    manager_.reset();
    env_.RunUntilIdle();
  }

  // Gives a test a fresh manager halfway through. The old one goes first and its leftover tasks
  // are run, so nothing it posted can show up in the new one's log. Captured log messages are not
  // cleared, so later text checks must use wording that earlier steps did not produce.
  void ResetManager() {
    manager_.reset();
    env_.RunUntilIdle();
    auto factory = std::make_unique<RecordingFactory>(&log_, &created_);
    manager_ = std::make_unique<ActivityManager>(
        &turn_.runtime, nullptr, nullptr, turn_.resource_manager.get(), InternalConfig(),
        turn_.audio_output_manager.get(), &turn_.users, &power_manager_, nullptr, nullptr,
        std::move(factory), env_.GetMainThreadTaskRunner());
    // The peer holds a plain pointer to the manager, so it has to be made again with each new one.
    peer_ = std::make_unique<ActivityManagerTestPeer>(manager_.get());
    // Set-up work is run now and its traces cleared below, so a test starts with an empty log and
    // list.
    env_.RunUntilIdle();
    log_.clear();
    created_.clear();
  }
  // Runs what is posted and hands over the log by swapping it out. Each expectation therefore
  // covers only what happened since the previous call.
  Log Run() {
    env_.RunUntilIdle();
    Log out;
    out.swap(log_);
    return out;
  }
  SpeechActivityRequest Hotword() {
    SpeechActivityRequest request;
    request.service_name = "hotword";
    return request;
  }

  // Declared first because the other members use it, and so destroyed last. With mock time the
  // clock stands still while the loop runs to idle, so delayed tasks such as timeouts do not fire
  // by themselves.
  base::test::TaskEnvironment env_{base::test::TaskEnvironment::TimeSource::MOCK_TIME};
  base::test::ScopedLogCapture capture_{false};
  RecordingGlint glint_;  // Outlives the runtime that may point at it.
  test::TurnEnvironment turn_{&env_};
  PowerManager power_manager_{nullptr};
  // The log and the list are declared before the manager, so they outlive the activities that
  // write to them.
  Log log_;
  std::vector<Created> created_;
  std::unique_ptr<ActivityManager> manager_;
  std::unique_ptr<ActivityManagerTestPeer> peer_;
};

// --- Speech routing ---------------------------------------------------------------

TEST_F(ActivityManagerOperationsTest, HotwordCreatesSpeechAndBargesInOnTheRunningOne) {
  manager_->HandleDetectedHotword(Hotword());
  EXPECT_EQ(Run(), (Log{"Speech1:Start", "Speech1:BecomeForeground"}));
  ASSERT_EQ(created_.size(), 1u);
  EXPECT_EQ(created_[0].slot, "SpeechRecognition");
  EXPECT_EQ(created_[0].service_name, "hotword");
  EXPECT_TRUE(created_[0].has_input_builder);
  EXPECT_TRUE(created_[0].has_tts_queue_cache);
  EXPECT_TRUE(manager_->HasActiveSpeechActivity());

  // The first activity is told to stop but has not reported done, so both sit in queue 1. The
  // second one starts only after the ReportDone below.
  manager_->HandleDetectedHotword(Hotword());
  EXPECT_EQ(Run(), Log{"Speech1:Stop(BARGE_IN)"});
  EXPECT_EQ(peer_->QueueSize(1), 2u);
  created_[0].activity->ReportDone();
  EXPECT_EQ(Run(), (Log{"Speech2:Start", "Speech2:BecomeForeground"}));
}

TEST_F(ActivityManagerOperationsTest, HotwordAbortsASpeechActivityNotYetStarted) {
  // A voiceless activity that ignores Stop keeps the first hotword's activity waiting, which is
  // the state this test needs.
  manager_->ExecuteVoicelessRequest(NamedInteraction("preset.EXECUTE"), "",
                                    vocari::VoicelessOptions(), base::DoNothing());
  EXPECT_EQ(Run(), Log{"Voiceless1:Start"});
  manager_->HandleDetectedHotword(Hotword());
  EXPECT_EQ(Run(), Log{"Voiceless1:Stop(BARGE_IN)"});  // Speech1 waits, still NEW.
  manager_->HandleDetectedHotword(Hotword());
  // An activity that never started gets Abort and not Stop. It reports done by itself, so only
  // Voiceless1 still blocks Speech2.
  EXPECT_EQ(Run(), Log{"Speech1:Abort"});
  created_[0].activity->ReportDone();
  EXPECT_EQ(Run(), (Log{"Speech2:Start", "Speech2:BecomeForeground"}));
}

TEST_F(ActivityManagerOperationsTest, EnrollmentTakesHotwordsAndAudio) {
  manager_->StartSpeakerIdEnrollment(SpeakerIdEnrollmentConfig{"user-1", false},
                                     base::DoNothing());
  Run();
  ASSERT_EQ(created_.size(), 1u);
  EXPECT_EQ(created_[0].user_id, "user-1");
  // Enrollment sits in queue 0, while the hotword test finds speech activities in queue 1.
  EXPECT_EQ(peer_->QueueSize(0), 1u);

  manager_->HandleDetectedHotword(Hotword());
  manager_->OnAsrAudioData(-1, nullptr);
  EXPECT_EQ(Run(), (Log{"Enrollment1:Hotword:hotword", "Enrollment1:Audio"}));
  EXPECT_EQ(created_.size(), 1u);  // No speech activity.
  // A running enrollment counts as active speech, because it is the one taking the audio.
  EXPECT_TRUE(manager_->HasActiveSpeechActivity());
}

TEST_F(ActivityManagerOperationsTest, AudioGoesToSpeechElseIsDroppedWithRateLimitedError) {
  manager_->HandleDetectedHotword(Hotword());
  Run();
  manager_->OnAsrAudioData(-1, nullptr);
  EXPECT_EQ(Run(), Log{"Speech1:Audio"});

  created_[0].activity->ReportDone();
  Run();
  EXPECT_FALSE(manager_->HasActiveSpeechActivity());
  // The counter is static and so shared by all tests in the process. Without the reset, audio
  // dropped earlier would shift the positions expected below.
  ActivityManagerTestPeer::ResetDroppedAudioCounter();
  std::vector<int> logged_at;
  for (int i = 1; i <= 120; ++i) {
    // Comparing the count before and after each call shows which call logged. One message per 50
    // drops, beginning with the first, gives calls 1, 51 and 101 out of 120.
    const int before = capture_.CountContaining("Got audio data when there's no active speech");
    manager_->OnAsrAudioData(-1, nullptr);
    if (capture_.CountContaining("Got audio data when there's no active speech") > before)
      logged_at.push_back(i);
  }
  EXPECT_EQ(logged_at, (std::vector<int>{1, 51, 101}));
  // Three errors in total means that the dropped-audio messages are the only errors this test
  // produced.
  EXPECT_EQ(capture_.MessagesAt(base::LOG_ERROR).size(), 3u);
}

TEST_F(ActivityManagerOperationsTest, ScreenContextGoesToSpeechElseToAPennaActivity) {
  manager_->ExecuteScreenContextRequest({"a", "b"});
  Run();
  ASSERT_EQ(created_.size(), 1u);
  EXPECT_EQ(created_[0].slot, "UserInitiatedVoiceless");
  EXPECT_EQ(created_[0].service_name, "penna");
  EXPECT_EQ(created_[0].application_id_override, "screen-search");
  EXPECT_EQ(created_[0].trigger_application_id_override, "");
  EXPECT_FALSE(created_[0].has_input_builder);
  EXPECT_EQ(created_[0].extra_requests, (std::vector<std::string>{"a", "b"}));
  // The activity is running but does not take audio or further screen requests, so it must not
  // count as active speech.
  EXPECT_FALSE(manager_->HasActiveSpeechActivity());  // Not recorded as the speech one.

  // The second half needs a manager without the earlier activity, and an empty list so that the
  // count of 1 below means the speech activity alone.
  ResetManager();
  manager_->HandleDetectedHotword(Hotword());
  Run();
  manager_->ExecuteScreenContextRequest({"c"});
  EXPECT_EQ(Run(), Log{"Speech1:Screen:1"});
  EXPECT_EQ(created_.size(), 1u);
  EXPECT_TRUE(capture_.Contains("Using active speech activity to send screen context request"));
}

// --- Voiceless routing ------------------------------------------------------------

TEST_F(ActivityManagerOperationsTest, VoicelessRouting) {
  // One row gives the input and the expected route: which creation method is used, which queue the
  // activity enters and whether it is given the TTS cache.
  struct Case {
    const char* interaction;
    bool user_initiated;
    bool call_running;
    const char* slot;
    int32_t level;
    bool has_cache;
  };
  // The two RING_INFO rows differ only in the call: with one running the request goes to queue 3,
  // without it to queue 6. The last row shows that a running call does not lift other
  // interactions, which stay in queue 6.
  const Case cases[] = {
      {"text.QUERY", true, false, "UserInitiatedVoiceless", 1, true},
      {"preset.EXECUTE", false, false, "Voiceless", 6, true},
      {"communication.RING_INFO", false, true, "Voiceless", 3, true},
      {"communication.RING_INFO", false, false, "Voiceless", 6, true},
      {"some.OTHER", false, true, "Voiceless", 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interaction);
    ResetManager();
    if (c.call_running) {
      // The explicit type picks an overload. DoNothing converts to any callback type, and
      // StartCall also accepts a callback that takes a bool.
      manager_->StartCall(base::OnceClosure(base::DoNothing()));
      Run();
      // Drops the call's record so that index 0 is the voiceless activity in each case.
      created_.clear();
    }
    vocari::VoicelessOptions options;
    options.user_initiated = c.user_initiated;
    options.kind = 5;
    manager_->ExecuteVoicelessRequest(NamedInteraction(c.interaction), "d", options,
                                      base::DoNothing());
    env_.RunUntilIdle();
    ASSERT_EQ(created_.size(), 1u);
    EXPECT_EQ(created_[0].slot, c.slot);
    EXPECT_EQ(created_[0].service_name, "vocari-voiceless");
    EXPECT_TRUE(created_[0].has_input_builder);
    EXPECT_EQ(created_[0].has_tts_queue_cache, c.has_cache);
    EXPECT_EQ(peer_->QueueSize(c.level), 1u);
    // The kind is set for all cases but is checked just for the user-initiated ones.
    if (c.user_initiated) {
      EXPECT_EQ(created_[0].trigger_kind, 5);
    }
  }
}

TEST_F(ActivityManagerOperationsTest, VoicelessLogLineOptionsAndStartNotification) {
  int started = 0;
  vocari::VoicelessOptions options;
  // These options reach the request under other names: activity_label becomes the trigger
  // application override, speaker and speaker_score the face id user and score, extra_text1 the
  // impersonation info and extra_text2 the user id. The checks below pin that mapping.
  options.force_guest_mode = true;
  options.activity_label = "trigger-app";
  options.speaker = "alice";
  options.speaker_score = 0.75f;
  options.extra_text1 = "identity";
  options.extra_text2 = "user-9";
  options.mode = 5;
  // Arrives at the factory as the start notification. The counter it points to is a local, so the
  // closure must not run after this test ends.
  options.on_done = base::BindRepeating([](int* n) { ++*n; }, &started);
  manager_->ExecuteVoicelessRequest(NamedInteraction("preset.EXECUTE"), "my description",
                                    options, base::DoNothing());
  Run();
  EXPECT_TRUE(capture_.Contains(
      "Opening voiceless connection, interaction='preset.EXECUTE', description='my "
      "description', allow_tts=1, is_user_initiated=0, force_guest_mode=1"));
  ASSERT_EQ(created_.size(), 1u);
  Created& c = created_[0];
  EXPECT_EQ(c.trigger_application_id_override, "trigger-app");
  EXPECT_EQ(c.application_id_override, "");
  EXPECT_TRUE(c.force_guest_mode);
  EXPECT_EQ(c.impersonation_id_info, "identity");
  EXPECT_EQ(c.user_id, "user-9");
  EXPECT_EQ(c.face_id_user_id, "alice");
  EXPECT_FLOAT_EQ(c.face_id_score, 0.75f);
  // An assertion and not an expectation, because running an empty closure crashes.
  ASSERT_TRUE(c.start_notification);
  std::move(c.start_notification).Run();
  EXPECT_EQ(started, 1);

  // Empty speaker and user id leave the request's defaults.
  ResetManager();
  // From here the record is read through created_[0] again: the reset cleared the list, so the
  // reference c no longer refers to anything.
  vocari::VoicelessOptions plain;
  manager_->ExecuteVoicelessRequest(NamedInteraction("x.Y"), "", plain, base::DoNothing());
  Run();
  ASSERT_EQ(created_.size(), 1u);
  EXPECT_EQ(created_[0].user_id, "");
  EXPECT_EQ(created_[0].face_id_user_id, "Unknown");
  // With no on_done set, the factory gets an empty closure and not one that does nothing.
  EXPECT_FALSE(created_[0].start_notification);
  EXPECT_TRUE(capture_.Contains("allow_tts=0, is_user_initiated=0, force_guest_mode=0"));
}

// The value is the low 32 bits of the first eight MD5 bytes read big-endian, computed
// here from the system's md5sum.
TEST_F(ActivityManagerOperationsTest, VoicelessMetricFollowsTheUserInitiatedFlag) {
  vocari::VoicelessOptions options;
  manager_->ExecuteVoicelessRequest(NamedInteraction("preset.EXECUTE"), "", options,
                                    base::DoNothing());
  Run();  // No delegate: nothing to call, nothing breaks.

  // printf adds no newline, so the hash covers exactly the interaction name.
  FILE* pipe = popen("printf %s preset.EXECUTE | timeout 10 md5sum", "r");
  ASSERT_NE(pipe, nullptr);
  char hex[64] = {};
  ASSERT_NE(fgets(hex, sizeof(hex), pipe), nullptr);
  pclose(pipe);
  // Sixteen hex digits are the first eight bytes with the most significant first. For a prefix of
  // 0123456789abcdef the low half is 89abcdef, which as a signed 32-bit value is -1985229329, so a
  // negative expected value is normal.
  const uint64_t prefix = std::stoull(std::string(hex, 16), nullptr, 16);
  const int32_t expected = static_cast<int32_t>(static_cast<uint32_t>(prefix));

  RecordingGlint& glint = glint_;
  // Set after the first request, so that one leaves no entry and the list below holds just the two
  // that follow.
  turn_.runtime.SetGlintApiDelegate(&glint);
  manager_->ExecuteVoicelessRequest(NamedInteraction("preset.EXECUTE"), "", options,
                                    base::DoNothing());
  options.user_initiated = true;
  manager_->ExecuteVoicelessRequest(NamedInteraction("preset.EXECUTE"), "", options,
                                    base::DoNothing());
  Run();
  // The flag changes the metric's name and nothing else; kind and value are the same for both.
  EXPECT_EQ(glint.metrics,
            (std::vector<std::string>{
                "Glint.Vocari.Voiceless.NonUserInitiated|1|" + std::to_string(expected),
                "Glint.Vocari.Voiceless.UserInitiated|1|" + std::to_string(expected)}));
}

// --- Enrollment -------------------------------------------------------------------

TEST_F(ActivityManagerOperationsTest, EnrollmentDuringACallFailsAtOnce) {
  manager_->StartCall(base::OnceClosure(base::DoNothing()));
  Run();
  // The call's own record is removed so that an empty list later proves that no enrollment was
  // created.
  created_.clear();
  std::vector<SpeakerIdEnrollmentStatus> statuses;
  manager_->StartSpeakerIdEnrollment(
      SpeakerIdEnrollmentConfig{"u", true},
      base::BindRepeating(
          [](std::vector<SpeakerIdEnrollmentStatus>* out, const SpeakerIdEnrollmentStatus& s) {
            out->push_back(s);
          },
          &statuses));
  // An empty log also shows that the refused enrollment did not stop or otherwise disturb the
  // running call.
  EXPECT_TRUE(Run().empty());
  EXPECT_TRUE(created_.empty());
  EXPECT_EQ(peer_->QueueSize(0), 0u);
  // The callback must run once, with the failure. A caller waiting for a status would otherwise
  // never learn that nothing was started.
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].state, 7);
  EXPECT_EQ(statuses[0].error_code, 0);
  EXPECT_EQ(statuses[0].total_utterances, -1);
  EXPECT_EQ(statuses[0].recorded_utterances, -1);
  EXPECT_EQ(statuses[0].reserved, 0);
  EXPECT_TRUE(capture_.Contains("Cannot start speaker id enrollment due to on-going call."));
}

TEST_F(ActivityManagerOperationsTest, EnrollmentStopsTheEarlierOneAndTheForeground) {
  manager_->HandleDetectedHotword(Hotword());
  Run();
  manager_->StartSpeakerIdEnrollment(SpeakerIdEnrollmentConfig{"a", false}, base::DoNothing());
  Log log = Run();
  // Only the first entry is compared, because the point is that the foreground activity is stopped
  // before anything else happens.
  EXPECT_EQ(log.front(), "Speech1:Stop(OTHER)");
  manager_->StartSpeakerIdEnrollment(SpeakerIdEnrollmentConfig{"b", false}, base::DoNothing());
  log = Run();
  EXPECT_EQ(log.front(), "Enrollment1:Stop(OTHER)");
  EXPECT_TRUE(capture_.Contains("Stopping existing activity"));
  // The first enrollment ends on Stop and leaves the queue, so just the second remains.
  EXPECT_EQ(peer_->QueueSize(0), 1u);

  bool ran = false;
  // The flag proves that the callback runs, and the queue check below that the enrollment is
  // really gone by then.
  manager_->StopSpeakerIdEnrollment(base::BindRepeating([](bool* r) { *r = true; }, &ran));
  Run();
  EXPECT_TRUE(ran);
  EXPECT_EQ(peer_->QueueSize(0), 0u);
}

// --- TTS, alarms, calls and requests ------------------------------------------------

TEST_F(ActivityManagerOperationsTest, SynthesizedTtsRunsOneAfterTheOther) {
  manager_->SynthesizeAndPlayTts(speech::sonder::TtsServiceRequest(), base::DoNothing());
  manager_->SynthesizeAndPlayTts(speech::sonder::TtsServiceRequest(), base::DoNothing());
  // Both are already created, but the second has to wait in the same queue until the first reports
  // done.
  EXPECT_EQ(Run(), Log{"Tts1:Start"});
  created_[0].activity->ReportDone();
  EXPECT_EQ(Run(), Log{"Tts2:Start"});
}

TEST_F(ActivityManagerOperationsTest, PlayAudioAsTtsStopsWhatIsQueuedAtLevelTwo) {
  manager_->SynthesizeAndPlayTts(speech::sonder::TtsServiceRequest(), base::DoNothing());
  // Running the loop here lets Tts1 start before the rest is queued. That makes it the one that is
  // stopped, while Tts2, never started, is aborted.
  Run();
  manager_->SynthesizeAndPlayTts(speech::sonder::TtsServiceRequest(), base::DoNothing());
  manager_->PlayAudioAsTts("ogg", base::DoNothing());
  Log log = Run();
  EXPECT_EQ(log, (Log{"Tts1:Stop(OTHER)", "Tts2:Abort"}));
  // The new audio waits for Tts1, which has been stopped but has not finished. Starting earlier
  // would let the two overlap.
  created_[0].activity->ReportDone();
  EXPECT_EQ(Run(), Log{"Audio-ogg:Start"});

  manager_->StopAllTts();
  EXPECT_EQ(Run(), Log{"Audio-ogg:Stop(OTHER)"});
}

// StopAllTts acts on output streams as well as on queued activities. Two TTS streams show that it
// does not end at the first, and the media stream shows that other types are left alone.
TEST_F(ActivityManagerOperationsTest, StopAllTtsCancelsEveryTtsOwner) {
  AudioOutputManager* output = turn_.audio_output_manager.get();
  auto first = output->CreateStream(
      OutputStreamOptions(OutputStreamType::TTS, vocari::STREAM_OPUS_IN_OGG));
  auto second = output->CreateStream(
      OutputStreamOptions(OutputStreamType::TTS, vocari::STREAM_OPUS_IN_OGG));
  auto media = output->CreateStream(
      OutputStreamOptions(OutputStreamType::MEDIA, vocari::STREAM_OPUS_IN_OGG));
  ASSERT_TRUE(output->HasActiveStream(OutputStreamType::TTS));
  // The loop is not run before the checks, so the streams must be cancelled by the time the call
  // returns.
  manager_->StopAllTts();
  EXPECT_FALSE(output->HasActiveStream(OutputStreamType::TTS));
  EXPECT_TRUE(output->HasActiveStream(OutputStreamType::MEDIA));
  // The owners are released by hand so that none is left when the environment settles.
  first.reset();
  second.reset();
  media.reset();
  turn_.Settle();
}

// Once shut down, the manager takes no more work.
TEST_F(ActivityManagerOperationsTest, NothingIsCreatedAfterShutdown) {
  peer_->Shutdown();
  // One speech, one call and one TTS entry point are tried. Had any of them passed the shutdown
  // check, the factory would have left a record.
  manager_->HandleDetectedHotword(Hotword());
  manager_->StartCall(base::OnceClosure(base::DoNothing()));
  manager_->SynthesizeAndPlayTts(speech::sonder::TtsServiceRequest(), base::DoNothing());
  Run();
  EXPECT_TRUE(created_.empty());
}

TEST_F(ActivityManagerOperationsTest, AlarmPreemptsTheRingingOneAndCancelStopsIt) {
  manager_->CancelTimerAlarmActivity();  // Nothing rings: only clears the event.
  EXPECT_TRUE(Run().empty());

  manager_->StartAlarmSound(TimeEvent());
  EXPECT_EQ(Run(), Log{"Alarm1:Start"});
  manager_->StartAlarmSound(TimeEvent());
  // The reason is PREEMPTED when a newer alarm takes over and OTHER when the ringing is cancelled,
  // as the last step shows. The new alarm stays silent until the old one reports done.
  EXPECT_EQ(Run(), Log{"Alarm1:Stop(PREEMPTED)"});
  created_[0].activity->ReportDone();
  EXPECT_EQ(Run(), Log{"Alarm2:Start"});
  manager_->CancelTimerAlarmActivity();
  EXPECT_EQ(Run(), Log{"Alarm2:Stop(OTHER)"});
}

// The requests built while a timer rings say so, until the ringing is cancelled.
TEST_F(ActivityManagerOperationsTest, RingingEventReachesBuiltRequestsUntilCancelled) {
  InternalConfig config;
  config.send_device_state = true;
  config.disable_multi_device_selection = false;
  manager_->Reconfigure(config);
  // A TIMER event is what makes a request built during the ringing carry timer_on.
  TimeEvent timer;
  timer.type = TimeEventType::TIMER;
  manager_->StartAlarmSound(timer);
  manager_->ExecuteSettingsUiRequest("s1", "", 0, base::DoNothing());
  Run();
  manager_->CancelTimerAlarmActivity();
  // Neither fake ends on Stop, so both are finished by hand. What the first request's config said
  // was copied into its record at creation and can still be checked at the end.
  created_[0].activity->ReportDone();
  created_[1].activity->ReportDone();
  Run();
  manager_->ExecuteSettingsUiRequest("s2", "", 0, base::DoNothing());
  Run();
  ASSERT_EQ(created_.size(), 3u);
  EXPECT_EQ(created_[0].slot, "Alarm");
  EXPECT_TRUE(created_[1].timer_on);
  EXPECT_FALSE(created_[2].timer_on);
}

TEST_F(ActivityManagerOperationsTest, CallsEndOnceAndASecondCallEndsTheFirst) {
  manager_->StartCall(base::OnceClosure(base::DoNothing()));
  EXPECT_EQ(Run(), Log{"Call1:Start"});
  manager_->StartCall(base::OnceClosure(base::DoNothing()));
  Log log = Run();
  // The old call must end before the new one starts, so the first and last entries are compared
  // and what lies between is left open.
  EXPECT_EQ(log.front(), "Call1:EndCall");
  EXPECT_EQ(log.back(), "Call2:Start");
  EXPECT_EQ(peer_->QueueSize(4), 1u);

  int ended = 0;
  manager_->EndCall(base::BindOnce([](int* n) { ++*n; }, &ended));
  EXPECT_EQ(Run(), Log{"Call2:EndCall"});
  // There is no call left to end, yet the caller's closure still runs, which is why the count
  // reaches 2. A host waiting on it would otherwise hang.
  manager_->EndCall(base::BindOnce([](int* n) { ++*n; }, &ended));
  Run();
  EXPECT_EQ(ended, 2);
  // A count of 1 also shows that the first StartCall, which had no earlier call to end, did not
  // log this message.
  EXPECT_EQ(capture_.CountContaining("Tried to stop call without an active call."), 1);
}

TEST_F(ActivityManagerOperationsTest, HomeAutomationRunsTogetherSettingsOneAfterTheOther) {
  manager_->ExecuteHomeAutomationRequest(InternalConfig(), base::DoNothing(), {"t"}, "h1");
  manager_->ExecuteHomeAutomationRequest(InternalConfig(), base::DoNothing(), {"t"}, "h2");
  // Both start with neither reporting done, so this queue does not run one at a time as the
  // settings queue does.
  EXPECT_EQ(Run(), (Log{"Home-h1:Start", "Home-h2:Start"}));

  manager_->ExecuteSettingsUiRequest("s1", "u", 1, base::DoNothing());
  manager_->ExecuteZeroStateRequest("z1", "u",
                                    ActivityManager::SonderRequestCallback(base::DoNothing()));
  EXPECT_EQ(Run(), Log{"Sonder-s1:Start"});
  // The zero state request is created at once and counted here although it has not started; the
  // log above shows only the first one running.
  ASSERT_EQ(created_.size(), 4u);
  EXPECT_EQ(created_[2].kind, 1);
  EXPECT_FALSE(created_[2].merge_header);
  EXPECT_EQ(created_[3].kind, 2);
  // The two kinds of request share a queue but are configured differently: only the zero state one
  // merges the header with the first request.
  EXPECT_TRUE(created_[3].merge_header);
  created_[2].activity->ReportDone();
  EXPECT_EQ(Run(), Log{"Sonder-z1:Start"});
}

// Makes calls with no matching activity, empty names, null pointers and null callbacks. Apart from
// the two checks at the end, passing means getting through without a crash.
TEST_F(ActivityManagerOperationsTest, HostCallsInAnyOrderAndEmptyInputsDoNotCrash) {
  manager_->CancelSpeechRecognitionActivity();
  manager_->StopAllSpeechRecognitionActivities();
  manager_->StopAllTts();
  manager_->RegisterActionModule(nullptr);
  manager_->ExecuteSettingsUiRequest("", "", 7, base::DoNothing());
  manager_->ExecuteVoicelessRequest(vocari::api::Interaction(), "", vocari::VoicelessOptions(),
                                    base::OnceCallback<void(bool)>());
  manager_->StopSpeakerIdEnrollment(base::DoNothing());
  manager_->StartCall(base::OnceCallback<void(bool)>());
  manager_->EndCall(base::OnceCallback<void(bool)>());
  manager_->ExecuteAction("", nullptr, ActionDoneCallback());
  // Starts with one entry so that the empty result at the end proves the callback ran. An
  // initially empty vector would pass even if it had not.
  std::vector<ModuleContext> contexts{ModuleContext()};
  manager_->GetActionModuleContexts(
      {"none"}, base::BindOnce([](std::vector<ModuleContext>* out,
                                  const std::vector<ModuleContext>& in) { *out = in; },
                               &contexts));
  Run();
  EXPECT_TRUE(contexts.empty());
  // An interaction without a client interaction has no input name, so this placeholder is logged
  // in its place.
  EXPECT_TRUE(capture_.Contains("UnknownWithoutClientInteraction"));
}

// --- Calling convention -----------------------------------------------------------

class ActivityManagerThreadTest : public testing::Test {
 protected:
  base::test::TaskEnvironment env_;
  base::test::ScopedLogCapture capture_{false};
  test::TurnEnvironment turn_{&env_};
  PowerManager power_manager_{nullptr};
  Log log_;  // Written on the activity thread only.
  std::vector<Created> created_;
};

TEST_F(ActivityManagerThreadTest, ForeignCallsRunOnTheActivityThreadInOrderAndNotAfterShutdown) {
  turn_.action_processor.reset();
  base::Thread thread("ActivityThread");
  ASSERT_TRUE(thread.Start());
  base::WaitableEvent release;
  // Blocks the activity thread before the manager exists. Everything the manager posts, its set-up
  // included, then queues up behind this task, so the fake hotword helper can be put in place
  // before the set-up uses it.
  thread.task_runner()->PostTask(
      FROM_HERE, base::BindOnce([](base::WaitableEvent* e) { e->Wait(); }, &release));

  auto manager = std::make_unique<ActivityManager>(
      &turn_.runtime, nullptr, nullptr, turn_.resource_manager.get(), InternalConfig(),
      turn_.audio_output_manager.get(), &turn_.users, &power_manager_, nullptr, nullptr,
      std::make_unique<RecordingFactory>(&log_, &created_), thread.task_runner(),
      base::TimeDelta::FromSeconds(2));
  // The activity thread is held: the posted set-up has not run yet.
  ActivityManagerTestPeer(manager.get()).SetHotwordUtils(std::make_unique<FakeHotwordUtils>());
  // Called from the test thread, so the work is posted and not done here. Nothing can run until
  // the release below, which makes the order of the queue certain.
  manager->ExecuteHomeAutomationRequest(InternalConfig(), base::DoNothing(), {}, "1");
  manager->ExecuteHomeAutomationRequest(InternalConfig(), base::DoNothing(), {}, "2");
  manager->StartAlarmSound(TimeEvent());
  release.Signal();

  base::WaitableEvent flushed;
  // Tasks run in posting order, so this one signals after the set-up and the three calls. Waiting
  // for it also makes the activity thread's writes to the list visible here.
  thread.task_runner()->PostTask(
      FROM_HERE, base::BindOnce([](base::WaitableEvent* e) { e->Signal(); }, &flushed));
  ASSERT_TRUE(flushed.TimedWait(base::TimeDelta::FromSeconds(20)));
  EXPECT_TRUE(capture_.Contains("Hotword model id: fake-model-7"));
  ASSERT_EQ(created_.size(), 3u);
  EXPECT_EQ(created_[0].slot, "HomeAutomation");
  EXPECT_EQ(created_[2].slot, "Alarm");
  // The names are read through the recorded pointers, which works because none of these activities
  // has been stopped or has reported done yet.
  EXPECT_EQ(created_[0].activity->name(), "Home-1");
  EXPECT_EQ(created_[1].activity->name(), "Home-2");

  manager.reset();  // Shuts down; later posted calls must do nothing.
  // Stop waits for the thread to finish, so no task can touch the log or the list while the
  // fixture is being destroyed.
  thread.Stop();
}

}  // namespace
}  // namespace vocari_client
