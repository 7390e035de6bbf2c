// The speech processor on the mock-time runner, with the real audio input processor
// on its own thread over a driven fake microphone (each simulated trigger comes back
// as the source of a state change) and the real activity manager, whose test factory
// makes speech activities that record their requests and recognition audio.
// Handler-side cases post the handler operations directly, as the audio input
// processor would.
#include "internal/vocari/speech/speech_processor.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <cstring>
#include <map>
#include <mutex>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/callback_helpers.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/test/test_mock_time_task_runner.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "internal/net/certificates/cert_reader.h"
#include "internal/net/testing/test_certificate_authority.h"
#include "internal/sonderclient/proto/audio.pb.h"
#include "internal/sonderclient/proto/audio_writer.pb.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/testing/grpc_standin.h"
#include "internal/sonderclient/testing/response_builders.h"
#include "internal/vocari/action/action_processor.h"
#include "internal/vocari/action/tts/tts_queue.h"
#include "internal/vocari/activity/activity_factory.h"
#include "internal/vocari/activity/activity_manager.h"
#include "internal/vocari/activity/speech/sonder_client_config_builder.h"
#include "internal/vocari/activity/speech/sonder_session.h"
#include "internal/vocari/activity/speech/sonder_session_factory.h"
#include "internal/vocari/activity/speech/vocari_input_builder.h"
#include "internal/vocari/activity/speech/testing/speech_turn_test_support.h"
#include "internal/vocari/activity/speech_activity.h"
#include "internal/vocari/audio_input/testing/fake_audio_input.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/controller/testing/fake_vocari_manager_internal.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "internal/vocari/scheduler/time_event.h"
#include "internal/vocari/speech/asr_audio_input.h"
#include "internal/vocari/speech/speech_activity_request.h"
#include "shared/utils/power/power_manager.h"
#include "speech/audio/base/audio_buffer.h"
#include "speech/audio/base/testing/audio_test_tools.h"
#include "speech/audio/processor/testing/block_feeder.h"
#include "speech/audio/processor/pipeline_asr_event.pb.h"

namespace vocari_client {
namespace {

using speech::audio::AudioBuffer;
using speech::audio::BufferFormat;
using speech::audio::SampleFormat;
using Event = monitoring::SpeechProcessorEvent;

// Default capture rate and the rate of every buffer Samples() makes. At 16 kHz a 10 ms block holds
// 16000 / 100 = 160 frames, so the 160-frame buffers in the cases below stand for 10 ms of audio
// and the 320-frame one for 20 ms.
constexpr int kRate = 16000;

// What one speech activity was created with and received.
struct Turn {
  // Moved in by TestFactory before the activity is built. A SpeakingSpeech takes the preamble
  // audio out of it again when it starts, so with that kind of activity preamble_audio reads as
  // null afterwards.
  SpeechActivityRequest request;
  std::vector<std::unique_ptr<AudioBuffer>> audio;
  std::vector<std::string> calls;
  // A borrowed pointer, set in the activity's constructor and cleared in its destructor. The
  // activity manager decides when the activity goes, so check it before use if the turn may
  // already have ended.
  Activity* activity = nullptr;  // Null once destroyed.
};

// Asks for the foreground, records its audio and stops when told.
class TestSpeech : public SpeechActivity {
 public:
  // Turn objects sit behind unique_ptr in the fixture's list, so the pointer kept here stays valid
  // when the list grows. The list is also declared before the activity manager and therefore
  // outlives the activities that write to it.
  TestSpeech(std::string name, Turn* turn) : SpeechActivity(std::move(name)), turn_(turn) {
    turn_->activity = this;
  }
  ~TestSpeech() override { turn_->activity = nullptr; }
  // Asks for the foreground at once. BecomeForeground and Pause both answer true straight away, so
  // the order in which activities run is decided by the real activity manager and not by this
  // class.
  void Start() override { ReadyForForeground(); }
  // Writes the reason through its stream operator, which is how a test comes to compare against
  // text such as "Stop(OTHER)". The entry is added before ReportDone, so it is in place whatever
  // that report sets off.
  void Stop(StopReason reason) override {
    std::ostringstream text;
    text << "Stop(" << reason << ")";
    turn_->calls.push_back(text.str());
    ReportDone();
  }
  // Unlike Stop, leaves no entry in the turn's calls. A test that expects calls to be empty
  // therefore shows that no Stop came, but says nothing about an abort.
  void Abort() override { ReportDone(); }
  void BecomeForeground(AnswerCallback done) override { std::move(done).Run(true); }
  void Pause(AnswerCallback done) override { std::move(done).Run(true); }
  void OnAsrAudioData(std::unique_ptr<AudioBuffer> buffer) override {
    turn_->audio.push_back(std::move(buffer));
  }
  void SendScreenContextRequests(const std::vector<std::string>&) override {}

 private:
  Turn* const turn_;
};

// Runs the turn as the real speech activity would, as far as the turn set-up reaches:
// the configuration from the manager's builder, a session from its factory, the
// recognition audio on to the speech-service client.
class SpeakingSpeech : public SpeechActivity {
 public:
  // Keeps what the activity manager passed to the factory without using it yet; the session is
  // made in Start. The raw pointers are borrowed, while the input builder is owned and lent to the
  // configuration builder later.
  SpeakingSpeech(Turn* turn, monitoring::MetricsManager* metrics,
                 SonderClientConfigBuilder* config_builder,
                 std::unique_ptr<VocariInputBuilder> input_builder, TtsQueueCache* tts_queue_cache,
                 SonderSessionFactory* session_factory)
      : SpeechActivity("SpeakingSpeech"),
        delegate(metrics),
        turn_(turn),
        config_builder_(config_builder),
        input_builder_(std::move(input_builder)),
        tts_queue_cache_(tts_queue_cache),
        session_factory_(session_factory) {
    turn_->activity = this;
  }
  ~SpeakingSpeech() override { turn_->activity = nullptr; }

  // Goes from configuration to queue to session to client. Each step needs the one before it: the
  // session borrows the queue and the delegate, and the client that takes live audio exists only
  // after the session has been started with the finished configuration.
  void Start() override {
    ReadyForForeground();
    vocari::SonderClientConfig config;
    config_builder_->Build(&config, "", "", turn_->request, input_builder_.get());
    // Set after Build, which fills the same configuration object, so that Build cannot overwrite
    // the index chosen here.
    config.speaker_user_index = 0;
    // The queue is created before the session because the session is given a plain pointer to it.
    // The test later pops the answer audio from this same queue through tts_queue().
    tts_queue_ = TtsQueue::Create(tts_queue_cache_, "speech-activity-1");
    session_ = session_factory_->CreateSession(&delegate, "speech-activity-1", "SpeechSession",
                                               tts_queue_.get(), true);
    // Moves the preamble out of the recorded request, so the turn no longer holds it afterwards.
    // It is handed over before Start so that the session has it when the exchange begins.
    session_->SetPreambleAudio(std::move(turn_->request.preamble_audio));
    // The session hands back a client that is kept as a plain pointer. Until this assignment
    // started() is false, which is what a test waits on before it feeds audio or ends it.
    client_ = session_->Start(config);
  }
  void Stop(StopReason) override { ReportDone(); }
  void Abort() override { ReportDone(); }
  void BecomeForeground(AnswerCallback done) override { std::move(done).Run(true); }
  void Pause(AnswerCallback done) override { std::move(done).Run(true); }
  // Keeps a copy for the test and passes the arriving buffer itself on to the client. The copy has
  // to come first, since the buffer is gone after the move.
  void OnAsrAudioData(std::unique_ptr<AudioBuffer> buffer) override {
    turn_->audio.push_back(buffer->Clone());
    // A block that arrives before Start has produced a client is recorded in the turn but not
    // sent, so the recorded count and the service's audio would then differ. The spoken-turn case
    // avoids that by waiting for started() before feeding.
    if (client_) client_->SendAudioBuffer(std::move(buffer));
  }
  void SendScreenContextRequests(const std::vector<std::string>&) override {}

  // The user stopped speaking.
  void EndAudio() {
    // There is no null check here, so the caller must have seen started() return true. The end of
    // the audio is marked before the end of the data is sent.
    client_->SetEndOfAudio();
    client_->SendEndOfData();
  }
  bool started() const { return client_ != nullptr; }
  TtsQueue* tts_queue() const { return tts_queue_.get(); }

  // Public so that the test can read the calls it recorded. Declared ahead of the session, which
  // holds a pointer to it, and so destroyed after it.
  test::RecordingSessionDelegate delegate;

 private:
  Turn* const turn_;
  SonderClientConfigBuilder* const config_builder_;
  // Owned here because Build is only lent the raw pointer.
  std::unique_ptr<VocariInputBuilder> input_builder_;
  TtsQueueCache* const tts_queue_cache_;
  SonderSessionFactory* const session_factory_;
  std::unique_ptr<TtsQueue> tts_queue_;
  std::unique_ptr<SonderSession> session_;  // Goes before its delegate and queue.
  vocari::SonderClientInterface* client_ = nullptr;
};

// A ringing alarm that records its stop.
class TestAlarm : public Activity {
 public:
  // Writes to a log owned by the fixture, so the entry can still be read once the alarm itself is
  // gone.
  TestAlarm(std::vector<std::string>* log) : Activity("Alarm"), log_(log) {}
  void Start() override { ReadyForForeground(); }
  // Adds its entry and then reports itself done, so one stop gives one "alarm.stop" in the log
  // whatever the reason was.
  void Stop(StopReason reason) override {
    log_->push_back("alarm.stop");
    ReportDone();
  }
  void BecomeForeground(AnswerCallback done) override { std::move(done).Run(true); }
  void Pause(AnswerCallback done) override { std::move(done).Run(true); }

 private:
  std::vector<std::string>* const log_;
};

// Makes the two kinds of activity these cases need, speech and alarm, and returns null for the
// rest. The activity manager owns the factory, but the turns and the log it writes to belong to
// the fixture, so results outlive both factory and activities.
class TestFactory : public ActivityFactory {
 public:
  TestFactory(std::vector<std::unique_ptr<Turn>>* turns, std::vector<std::string>* log)
      : turns_(turns), log_(log) {}

  std::unique_ptr<SpeechActivity> CreateSpeechRecognitionActivity(
      base::WeakPtr<SpeechInputController>, SonderClientConfigBuilder* config_builder,
      SpeechActivityRequest request, std::unique_ptr<VocariInputBuilder> input_builder,
      AudioOutputManager*, LibvocariRuntime*, TtsQueueCache* tts_queue_cache, UserInfoManager*,
      SonderSessionFactory* session_factory) override {
    // The turn is added and given its request before the activity is built, because the activity's
    // constructor already writes its own address into it.
    turns_->push_back(std::make_unique<Turn>());
    turns_->back()->request = std::move(request);
    // One switch picks the activity for later turns: with metrics set it runs a real session,
    // without them it only records. Tests that cast Turn::activity to SpeakingSpeech depend on the
    // switch having been set before the trigger.
    if (speaking_metrics) {
      return std::make_unique<SpeakingSpeech>(turns_->back().get(), speaking_metrics,
                                              config_builder, std::move(input_builder),
                                              tts_queue_cache, session_factory);
    }
    // The name uses the list's size after the new turn was added, so the first activity is
    // "Speech1" and the second "Speech2".
    return std::make_unique<TestSpeech>("Speech" + std::to_string(turns_->size()),
                                        turns_->back().get());
  }

  // When set, speech activities run real sessions with the manager's turn set-up.
  monitoring::MetricsManager* speaking_metrics = nullptr;
  // Ignores the event and the services passed in. The alarm only has to hold the foreground and
  // record that it was stopped.
  std::unique_ptr<Activity> CreateAlarmActivity(const TimeEvent&, const int64_t*,
                                                ResourceManager*, AudioOutputManager*,
                                                LibvocariRuntime*,
                                                base::WeakPtr<SpeechInputController>,
                                                base::WeakPtr<FiringEventObserver>,
                                                base::scoped_refptr<base::SequencedTaskRunner>) override {
    return std::make_unique<TestAlarm>(log_);
  }
  // Not used by the speech processor.
  std::unique_ptr<Activity> CreateExecuteActionActivity(ActionProcessor*, const std::string&,
                                                        std::unique_ptr<ActionContext>,
                                                        ActionDoneCallback) override {
    return nullptr;
  }
  std::unique_ptr<Activity> CreateHomeAutomationActivity(
      const InternalConfig&, vocari::TransportFactory*,
      base::OnceCallback<void(const std::string&)>, const std::vector<std::string>&,
      const std::string&) override {
    return nullptr;
  }
  std::unique_ptr<Activity> CreateStreamingTtsActivity(
      const InternalConfig&, const vocari::SonderClientConfig&,
      const speech::sonder::TtsServiceRequest&, vocari::TransportFactory*, AudioOutputManager*,
      monitoring::MetricsManager*, ResourceManager*, DoneCallback) override {
    return nullptr;
  }
  std::unique_ptr<Activity> CreateTtsActivity(const std::string&, AudioOutputManager*,
                                              LibvocariRuntime*, DoneCallback) override {
    return nullptr;
  }
  std::unique_ptr<Activity> CreateUserInitiatedVoicelessActivity(
      base::WeakPtr<SpeechInputController>, SpeechActivityRequest, SonderClientConfigBuilder*,
      const std::string&, const std::string&, std::unique_ptr<VocariInputBuilder>,
      const std::string&, const std::vector<std::string>&, monitoring::MetricsManager*,
      TtsQueueCache*, SonderSessionFactory*, ActivityManager*, base::OnceClosure,
      DoneCallback) override {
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
  std::vector<std::unique_ptr<Turn>>* const turns_;
  std::vector<std::string>* const log_;
};

// Signed-in users with speaker models.
class Users : public test::FakeUserInfoManager {
 public:
  // A user without a model gets an empty string and not an error. The hotwording case depends on
  // that: "bob" has no entry and is expected in the configuration with an empty model.
  std::string GetSpeakerIdModel(const std::string& user_id) override {
    auto it = models.find(user_id);
    return it == models.end() ? std::string() : it->second;
  }
  std::map<std::string, std::string> models;
};

// Resources from a table; nothing else exists.
class TableResources : public ResourceManager {
 public:
  // Hotword resources are marked disabled and the bound callback runs its closure at once, so the
  // base class has nothing to wait for.
  explicit TableResources(LibvocariRuntime* runtime)
      : ResourceManager(runtime, /*hotword_disabled=*/true,
                        base::BindRepeating([](base::OnceClosure done) { std::move(done).Run(); })) {}
  // For an unknown id it returns false and leaves the output untouched. An empty table is how a
  // test plays a device without hotword resources.
  bool GetResource(int id, std::string* out) override {
    auto it = table.find(id);
    if (it == table.end()) return false;
    *out = it->second;
    return true;
  }
  std::map<int, std::string> table;
};

// The host's recognition-audio observer: every block's samples, as 16-bit values.
class HostObserver : public vocari::AudioInput::Observer {
 public:
  // A frame holds one sample per channel, so the number of 16-bit values is the frame count times
  // the channel count: 160 mono frames give 160 values, 160 stereo frames 320.
  void OnAudioData(const vocari::AudioInputBuffer& block, int64_t) override {
    const int16_t* samples = reinterpret_cast<const int16_t*>(block.GetData());
    vocari::PlatformAudioFormat format;
    block.GetFormat(&format);
    received.insert(received.end(), samples,
                    samples + block.GetFrameCount() * format.num_channels);
    ++blocks;
  }
  void OnError(int32_t) override {}
  void OnStopped() override {}

  // Samples of all blocks in arrival order, joined without marks between them. The separate block
  // counter is what shows how many deliveries they came in.
  std::vector<int16_t> received;
  int blocks = 0;
};

// Fills a mono buffer with a rising ramp, so that one sample tells which buffer it came from and
// where it sat. Samples(160, 100) runs from 100 to 100 + 159 = 259, the value a later check looks
// for.
std::unique_ptr<AudioBuffer> Samples(int frames, int16_t first) {
  auto buffer = AudioBuffer::Create(BufferFormat(SampleFormat::InterleavedInt16, 1, kRate),
                                    frames, 0);
  for (int i = 0; i < frames; ++i) buffer->channel<int16_t>(0)[i] = static_cast<int16_t>(first + i);
  return buffer;
}

// Sets just the state and the source and leaves the other fields at their defaults. Cases that
// care about hotword power or gain fill those in on the result.
PipelineStateChange Change(PipelineAsrState state, AsrTriggerSource source) {
  PipelineStateChange change;
  change.state = state;
  change.source = source;
  return change;
}

// Holds the real collaborators and the fakes around one speech processor. The processor is not
// built by the constructor: a test first adjusts the configuration, users or resources and then
// calls Make or MakeListening, which read those members at that moment. Declaration order matters,
// since many members keep plain pointers to earlier ones.
class SpeechProcessorTest : public testing::Test {
 protected:
  SpeechProcessorTest() {
    // The activity manager makes its own action processor over the metrics manager.
    turn_.action_processor.reset();
    config_.service_name = "vocari-main";
    // Two interleaved channels at 16 kHz, the same format the default fake microphone is declared
    // with.
    config_.audio_input.input_format = BufferFormat(SampleFormat::InterleavedInt16, 2, kRate);
    config_.audio_input.fixed_gain_multiplier = 1;
    // Built with a default InternalConfig and not with config_. Changes a test makes to config_
    // reach the speech processor but not this manager, so a case that needs real sessions has to
    // build the manager again.
    activity_manager_ = std::make_unique<ActivityManager>(
        &turn_.runtime, nullptr, nullptr, &resources_, InternalConfig(),
        turn_.audio_output_manager.get(), &users_, &power_manager_, nullptr, nullptr,
        MakeFactory(), env_.GetMainThreadTaskRunner());
    // Created and observed before any processor exists, so the host observer sees recognition
    // audio from the first block a processor passes on.
    asr_audio_input_ = std::make_unique<AsrAudioInput>();
    asr_audio_input_->AddObserver(&host_observer_);
    env_.RunUntilIdle();
  }
  ~SpeechProcessorTest() override {
    // The processor holds plain pointers to the activity manager and the audio input, so it goes
    // first. The queue is drained after each reset so that tasks left by one object run while the
    // things declared before it still exist.
    processor_.reset();
    env_.RunUntilIdle();
    activity_manager_.reset();
    env_.RunUntilIdle();
  }

  // Keeps a plain pointer to the factory before ownership moves to the activity manager. It is
  // good only while that manager lives, and a second call replaces it with the newer factory.
  std::unique_ptr<ActivityFactory> MakeFactory() {
    auto factory = std::make_unique<TestFactory>(&turns_, &log_);
    factory_ = factory.get();
    return factory;
  }

  void Make() {
    // The new processor is constructed before the assignment destroys an old one. Tests that make
    // several therefore reset processor_ first, so that two are not alive over the same microphone
    // and activity manager.
    processor_ = std::make_unique<SpeechProcessor>(
        env_.GetMainThreadTaskRunner(), &turn_.runtime, processor_platform_,
        activity_manager_.get(), &resources_, config_, &users_, asr_audio_input_.get(),
        base::BindRepeating(
            [](std::vector<std::string>* names, const std::string& name,
               std::unique_ptr<speech::audio::event::PipelineAsrEvent>) {
              names->push_back(name);
            },
            &asr_events_));
    // Closes the loop between the two objects: the processor starts activities through the
    // manager, and the manager hands this controller to activities that want the microphone again.
    activity_manager_->SetSpeechInputController(processor_->GetSpeechInputController());
  }
  // A started, listening processor whose pipeline runs.
  void MakeListening() {
    // A failed ASSERT in a helper such as this one returns from the helper only; the test body
    // carries on after it.
    Make();
    std::atomic<bool> started{false};
    processor_->Start(true, base::BindRepeating([](bool) {}),
                      base::BindOnce([](std::atomic<bool>* s, bool) { *s = true; }, &started));
    // Waits for both signs of a running pipeline, the start callback and an observer on the
    // microphone. Which microphone is asked depends on active_mic_, so that pointer must match the
    // platform passed to the processor.
    ASSERT_TRUE(WaitFor([&] { return started.load() && active_mic_->observer_count() == 1; }));
  }

  // Runs the processor thread's tasks until |condition| holds; bounded in real time,
  // since the audio input processor answers from its own thread. Mock time stands
  // still.
  bool WaitFor(const std::function<bool()>& condition) {
    // The deadline uses the steady clock because the environment's own time does not move here.
    // That also keeps mock timers, such as the reopen limit, from firing while a test waits for
    // the other thread.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Nobody signals this event, so each timed wait on it is just a short pause that lets the
    // audio thread get on with its work.
    base::WaitableEvent never;
    for (;;) {
      env_.RunUntilIdle();
      // Checked after the tasks have run and before the deadline is looked at, so a condition that
      // becomes true in the last round still counts.
      if (condition()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      never.TimedWait(base::TimeDelta::FromMilliseconds(1));
    }
  }
  // Counts log lines instead of asking whether one exists, so that a caller can note the number
  // before an action and wait for it to grow. The comma closes the state's name, so a longer name
  // that begins the same way does not match.
  int StateLines(const std::string& state) {
    return log_capture_.CountContaining("Detected audio pipeline state change: " + state + ",");
  }
  // Ends the current turn and waits until the pipeline is back to hotwording.
  void EndTurn() {
    // Taken before the return to hotwording is requested. Read any later, it could already include
    // the line being waited for, and the wait would run into its deadline.
    const int hotword_lines = StateLines("HOTWORD_ACTIVE");
    // The turn may have no activity left, or there may be no turn at all, as after a reopen that
    // was answered without starting one. Both are skipped and the pipeline is still sent back.
    if (!turns_.empty() && turns_.back()->activity) turns_.back()->activity->ReportDone();
    processor_->ReturnToHotwordingState();
    ASSERT_TRUE(WaitFor([&] { return StateLines("HOTWORD_ACTIVE") > hotword_lines; }));
    ASSERT_FALSE(activity_manager_->HasActiveSpeechActivity());
  }
  // Stops capture behind the processor's back, so that no simulated trigger is
  // answered while the processor still listens.
  void StopPipeline() {
    bool stopped = false;
    // Goes straight to the audio input processor with listening off. The speech processor is not
    // told, so it still accepts reopen requests and handler calls, which is the state the timeout
    // cases need.
    processor_->audio_input_processor_for_test()->Reconfigure(
        config_.audio_input, std::make_unique<HotwordingConfig>(), false,
        base::BindOnce([](bool* s) { *s = true; }, &stopped));
    ASSERT_TRUE(WaitFor([&] { return stopped; }));
  }
  // Returns the types of the speech processor's own events in order. The cases depend on
  // TakeEvents handing out an event once: after STARTED has been read, the lifecycle case expects
  // the next call to give STOPPED alone.
  std::vector<int32_t> ProcessorEvents() {
    std::vector<int32_t> types;
    for (const test::SeenEvent& event : turn_.TakeEvents())
      if (event.source == "SpeechProcessor") types.push_back(event.type);
    return types;
  }

  // Declared first and so destroyed last, because the members below post to its task runner or
  // read its mock clock.
  base::test::TaskEnvironment env_{base::test::TaskEnvironment::TimeSource::MOCK_TIME};
  base::test::ScopedLogCapture log_capture_{false};
  test::TurnEnvironment turn_{&env_};
  Users users_;
  // Takes the runtime inside turn_ and must therefore be declared after it.
  TableResources resources_{&turn_.runtime};
  PowerManager power_manager_{nullptr};
  test::FakeAudioInput mic_{vocari::PlatformAudioFormat{kRate, 0, 2}};
  test::FakeAudioInputProvider input_provider_{&mic_};
  test::FakeLoopbackOutputProvider output_provider_{nullptr};
  test::FakeCapturePlatformApi capture_platform_{&input_provider_, &output_provider_};
  // The platform that Make passes to the processor. It belongs together with active_mic_: a test
  // that moves to another microphone has to change both, or MakeListening waits for an observer on
  // a microphone nobody captures from.
  vocari::PlatformApi* processor_platform_ = &capture_platform_;
  test::FakeAudioInput* active_mic_ = &mic_;
  InternalConfig config_;
  // Declared before the activity manager so that the turns are still there when its activities are
  // destroyed and clear their pointers.
  std::vector<std::unique_ptr<Turn>> turns_;
  std::vector<std::string> log_;
  std::vector<std::string> asr_events_;
  HostObserver host_observer_;
  std::unique_ptr<AsrAudioInput> asr_audio_input_;
  TestFactory* factory_ = nullptr;  // Owned by the activity manager.
  std::unique_ptr<ActivityManager> activity_manager_;
  std::unique_ptr<SpeechProcessor> processor_;
};

// --- Construction, start and shutdown ---------------------------------------------

TEST_F(SpeechProcessorTest, EachMissingCollaboratorIsFatal) {
  // In this style the death test runs in a freshly executed copy of the test program instead of a
  // plain fork, which matters once other threads may be running.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  struct Case {
    // Position of the one collaborator left out. Values 0 to 6 replace a pointer with null, and 7
    // leaves the callback unset.
    int missing;
    const char* text;
  };
  // The texts are regular expressions matched against the dying process's error output. That is
  // why the parentheses in the last one are escaped.
  const Case cases[] = {{0, "processor_task_runner_"}, {1, "vocari_runtime_"},
                        {2, "platform_api_"},          {3, "activity_manager_"},
                        {4, "resource_manager_"},      {5, "user_info_manager_"},
                        {6, "asr_audio_input_"},       {7, "!asr_event_callback_.is_null\\(\\)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The statement runs in a child process, so each constructor failure ends that child and the
    // loop goes on to the next case with the fixture intact.
    EXPECT_DEATH(
        {
          SpeechProcessor::AsrEventCallback callback;
          if (c.missing != 7) callback = base::BindRepeating(
              [](const std::string&, std::unique_ptr<speech::audio::event::PipelineAsrEvent>) {});
          SpeechProcessor processor(
              c.missing == 0 ? base::scoped_refptr<base::SequencedTaskRunner>()
                             : base::scoped_refptr<base::SequencedTaskRunner>(
                                   env_.GetMainThreadTaskRunner()),
              c.missing == 1 ? nullptr : &turn_.runtime,
              c.missing == 2 ? nullptr : &capture_platform_,
              c.missing == 3 ? nullptr : activity_manager_.get(),
              c.missing == 4 ? nullptr : &resources_, config_,
              c.missing == 5 ? nullptr : &users_,
              c.missing == 6 ? nullptr : asr_audio_input_.get(), callback);
        },
        c.text);
  }
}

TEST_F(SpeechProcessorTest, StartWithListeningOffAndTheLifecycle) {
  Make();
  // Read directly after Make without running any tasks, so the event has to be reported during
  // construction.
  EXPECT_EQ(ProcessorEvents(), std::vector<int32_t>{Event::STARTED});
  EXPECT_TRUE(log_capture_.Contains("SpeechProcessor has been created"));

  std::vector<bool> done;
  // A once-callback can be run a single time, so each Start gets a new one. The shared list then
  // shows both how many starts were answered and with what value.
  auto record = [&done]() {
    return base::BindOnce([](std::vector<bool>* d, bool listening) { d->push_back(listening); },
                          &done);
  };
  processor_->Start(false, base::BindRepeating([](bool) {}), record());
  // The audio input processor exists but captures nothing; done ran at once.
  EXPECT_EQ(done, std::vector<bool>{false});
  AudioInputProcessor* first = processor_->audio_input_processor_for_test();
  ASSERT_NE(first, nullptr);
  env_.RunUntilIdle();
  EXPECT_EQ(mic_.observer_count(), 0);

  // A second start only answers.
  processor_->Start(true, base::BindRepeating([](bool) {}), record());
  // Only the number of answers is checked here. The next two checks show that a repeated start
  // asking for listening neither replaces the audio input processor nor begins capture.
  EXPECT_EQ(done.size(), 2u);
  EXPECT_EQ(processor_->audio_input_processor_for_test(), first);
  EXPECT_EQ(mic_.observer_count(), 0);

  processor_->Shutdown();
  // The test is on the processor thread, so Shutdown does its work before it returns and the audio
  // input processor is gone without any tasks being run.
  EXPECT_EQ(processor_->audio_input_processor_for_test(), nullptr);
  EXPECT_TRUE(log_capture_.Contains("SpeechProcessor is shutting down"));
  EXPECT_TRUE(log_capture_.Contains("SpeechProcessor has shut down"));
  // The controller is handed out as a weak pointer. After shutdown it reads as null, so activities
  // that still hold one cannot reach the processor.
  EXPECT_EQ(processor_->GetSpeechInputController().get(), nullptr);
  env_.RunUntilIdle();
  EXPECT_EQ(ProcessorEvents(), std::vector<int32_t>{Event::STOPPED});

  // After shutdown: start only answers, a second shutdown only says so.
  processor_->Start(true, base::BindRepeating([](bool) {}), record());
  EXPECT_EQ(done.size(), 3u);
  EXPECT_EQ(processor_->audio_input_processor_for_test(), nullptr);
  processor_->Shutdown();
  // Both counts are one after two shutdowns: the second call writes the "already" line and does
  // not begin the shutdown sequence again.
  EXPECT_EQ(log_capture_.CountContaining("SpeechProcessor has already shut down"), 1);
  EXPECT_EQ(log_capture_.CountContaining("SpeechProcessor is shutting down"), 1);
}

TEST_F(SpeechProcessorTest, ShutdownFromAnotherThread) {
  MakeListening();
  env_.RunUntilIdle();
  // The number of waiting tasks before the other thread starts. A change in it is the sign that
  // Shutdown has posted its step.
  const size_t pending = env_.mock_time_task_runner()->GetPendingTaskCount();
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    processor_->Shutdown();
    returned = true;
  });
  // The caller waits for the processor thread to run the posted step.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Spins without running tasks. WaitFor cannot be used here, because it would run the posted step
  // and release the caller before the check that it is still blocked.
  while (env_.mock_time_task_runner()->GetPendingTaskCount() == pending &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(returned.load());
  // Runs the posted step, which lets the other thread return from Shutdown. It has to come before
  // join, or both threads would wait for each other.
  env_.RunUntilIdle();
  caller.join();
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(log_capture_.Contains("SpeechProcessor has shut down"));

  // A second one returns without the processor thread.
  std::thread again([&] { processor_->Shutdown(); });
  // The main thread sits in join and runs no tasks meanwhile. If the second shutdown waited for a
  // posted step, this line would not return.
  again.join();
  EXPECT_EQ(log_capture_.CountContaining("SpeechProcessor is shutting down"), 1);
}

// A runner whose thread has stopped: it refuses every task.
class StoppedRunner : public base::SequencedTaskRunner {
 public:
  // Returning false is how a task runner reports that a task was not accepted and will not run.
  bool PostDelayedTask(const base::Location&, base::OnceClosure, base::TimeDelta) override {
    return false;
  }
  // Says that the caller is on another sequence, so Shutdown has to take the posting path that the
  // refusal is meant to test.
  bool RunsTasksInCurrentSequence() const override { return false; }
};

TEST_F(SpeechProcessorTest, ShutdownRefusedByAStoppedThreadReturns) {
  auto processor = std::make_unique<SpeechProcessor>(
      base::MakeRefCounted<StoppedRunner>(), &turn_.runtime, &capture_platform_,
      activity_manager_.get(), &resources_, config_, &users_, asr_audio_input_.get(),
      base::BindRepeating(
          [](const std::string&, std::unique_ptr<speech::audio::event::PipelineAsrEvent>) {}));
  processor->Shutdown();
  // Reaching this line is half of the check: a shutdown that waited for a refused task would not
  // have returned.
  EXPECT_EQ(log_capture_.CountContaining("could not post its shutdown"), 1);
  processor.reset();  // Tries once more, and still does not block.
  EXPECT_EQ(log_capture_.CountContaining("could not post its shutdown"), 2);
}

TEST_F(SpeechProcessorTest, HotwordingConfiguration) {
  users_.tokens = {vocari::AuthToken(), vocari::AuthToken()};
  users_.tokens[0].user_id = "alice";
  users_.tokens[1].user_id = "bob";
  users_.models["alice"] = "model-a";
  // Each case says whether hotwording is off and whether the resources exist, and gives the
  // configuration expected from that. With hotwording off the default configuration is expected
  // even though users, a model and resources are all there.
  struct Case {
    bool disable_hotword;
    bool resources;
    HotwordingConfig expected;
  };
  const Case cases[] = {
      {true, true, HotwordingConfig()},
      {false, true, HotwordingConfig{"hotword", "stopword", {{"alice", "model-a"}, {"bob", ""}}}},
      {false, false, HotwordingConfig{"", "", {{"alice", "model-a"}, {"bob", ""}}}},
  };
  for (const Case& c : cases) {
    resources_.table.clear();
    // Ids 2500 and 2501 are the entries expected to turn up as the first and second strings of the
    // configuration. With the table left empty both strings are empty, but the users are still
    // listed.
    if (c.resources) resources_.table = {{2500, "hotword"}, {2501, "stopword"}};
    config_.audio_input.disable_hotword = c.disable_hotword;
    // Only constructed, not started: the hotwording configuration is already complete when the
    // constructor returns.
    Make();
    EXPECT_TRUE(processor_->hotwording_config_for_test() == c.expected);
    // Destroys the processor before the next round changes its inputs and makes another.
    processor_.reset();
  }
}

// --- Triggers -----------------------------------------------------------------------

TEST_F(SpeechProcessorTest, SimulatedTriggersReachTheActivityManager) {
  MakeListening();
  struct Case {
    const char* name;
    // The trigger is stored as a function, so that calls with different parameters can go through
    // the same checks.
    std::function<void(SpeechProcessor*)> trigger;
    AsrTriggerSource source;
    const char* service;
    const char* face_user;
    float face_score;
  };
  // The order of the cases matters. The remote microphone case follows one with a face match, so
  // leftover face fields would show up there. The two face cases differ in their first argument: 1
  // gives a non-interrupting source and 2 a hot gesture.
  const Case cases[] = {
      {"tap", [](SpeechProcessor* p) { p->SimulateMicrophoneTap(true); },
       AsrTriggerSource::MICROPHONE_TAP, "vocari-main", "Unknown", -1.0f},
      {"non-interrupting tap", [](SpeechProcessor* p) { p->SimulateMicrophoneTap(false); },
       AsrTriggerSource::NONINTERRUPTING, "vocari-main", "Unknown", -1.0f},
      {"face id 1",
       [](SpeechProcessor* p) { p->StartVocariInteractionWithFaceId(1, "alice", 0.8f); },
       AsrTriggerSource::NONINTERRUPTING, "vocari-main", "alice", 0.8f},
      // The face fields were reset after the previous turn.
      {"remote mic", [](SpeechProcessor* p) { p->StartVocariInteractionWithRemoteMic("x"); },
       AsrTriggerSource::MICROPHONE_TAP, "vocari-main", "Unknown", -1.0f},
      {"face id 2",
       [](SpeechProcessor* p) { p->StartVocariInteractionWithFaceId(2, "bob", 0.8f); },
       AsrTriggerSource::HOTGESTURE, "vocari-main", "bob", 0.8f},
      {"storybooks", [](SpeechProcessor* p) { p->StartVocariInteractionInStorybooksMode(); },
       AsrTriggerSource::STORYBOOKS, "vocari-storybooks", "Unknown", -1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = turns_.size();
    c.trigger(processor_.get());
    ASSERT_TRUE(WaitFor([&] { return turns_.size() == before + 1; }));
    const SpeechActivityRequest& request = turns_.back()->request;
    EXPECT_EQ(request.pipeline_state_change.source, c.source);
    // Only hotwording is ruled out, so either kind of active state the pipeline may report for a
    // trigger is accepted.
    EXPECT_NE(request.pipeline_state_change.state, PipelineAsrState::HOTWORD_ACTIVE);
    EXPECT_TRUE(request.has_trigger);
    EXPECT_FALSE(request.is_mic_reopen);
    EXPECT_EQ(request.service_name, c.service);
    EXPECT_EQ(request.face_id_user_id, c.face_user);
    EXPECT_FLOAT_EQ(request.face_id_score, c.face_score);
    EXPECT_EQ(request.user_id, "");
    // Each round has to end with the pipeline hotwording and no speech activity. Otherwise the
    // non-interrupting triggers later in the list would be refused because a turn is running.
    EndTurn();
  }

  // Nothing while listening is off.
  bool reconfigured = false;
  processor_->Reconfigure(config_, false, base::BindOnce([](bool* r) { *r = true; }, &reconfigured));
  ASSERT_TRUE(WaitFor([&] { return reconfigured; }));
  const size_t before = turns_.size();
  processor_->SimulateMicrophoneTap(true);
  processor_->StartVocariInteractionWithFaceId(1, "alice", 0.8f);
  processor_->StartVocariInteractionWithRemoteMic("x");
  reconfigured = false;
  // Listening comes back before the result is judged. A trigger that had merely been held back
  // while it was off would then show up as an extra turn.
  processor_->Reconfigure(config_, true, base::BindOnce([](bool* r) { *r = true; }, &reconfigured));
  ASSERT_TRUE(WaitFor([&] { return reconfigured && mic_.observer_count() == 1; }));
  processor_->SimulateMicrophoneTap(true);
  ASSERT_TRUE(WaitFor([&] { return turns_.size() > before; }));
  env_.RunUntilIdle();
  // The last tap proves that triggers work again, and the count of exactly one more turn proves
  // that the three earlier calls were dropped and not delayed.
  EXPECT_EQ(turns_.size(), before + 1);
}

TEST_F(SpeechProcessorTest, StateChangesFromTheHandlerSide) {
  MakeListening();
  // Back to hotwording: the line, then nothing.
  PipelineStateChange idle = Change(PipelineAsrState::HOTWORD_ACTIVE, AsrTriggerSource::HOTWORD);
  // 0.25 can be held exactly in binary, so the logged text is precisely "0.25". The 0.5 and 2.0
  // used further down can be compared for equality for the same reason.
  idle.hotword_detection_info.hotword_power = 0.25f;
  processor_->OnPipelineStateChanged(idle, Samples(160, 1));
  EXPECT_TRUE(log_capture_.Contains(
      "Detected audio pipeline state change: HOTWORD_ACTIVE, source=HOTWORD, hotword_power=0.25"));
  env_.RunUntilIdle();
  EXPECT_TRUE(turns_.empty());

  // A spoken hotword: the change copied, its audio as preamble.
  PipelineStateChange spoken = Change(PipelineAsrState::ASR_ACTIVE, AsrTriggerSource::HOTWORD);
  spoken.hotword_detection_info.hotword_power = 0.5f;
  spoken.main_utterance_dynamic_gain = 2.0f;
  // Here 320 frames come with the change itself. The checks below find all of them in the
  // request's preamble and none in the activity's recognition audio.
  processor_->OnPipelineStateChanged(spoken, Samples(320, 7));
  env_.RunUntilIdle();
  ASSERT_EQ(turns_.size(), 1u);
  const SpeechActivityRequest& first = turns_[0]->request;
  EXPECT_EQ(first.pipeline_state_change.hotword_detection_info.hotword_power, 0.5f);
  EXPECT_EQ(first.pipeline_state_change.main_utterance_dynamic_gain, 2.0f);
  ASSERT_NE(first.preamble_audio, nullptr);
  EXPECT_EQ(first.preamble_audio->frame_count(), 320);
  EXPECT_EQ(first.audio_focus_holder, nullptr);
  EXPECT_TRUE(turns_[0]->audio.empty());
  // Ends the first turn so that the tap below starts a second one with nothing else active.
  turns_[0]->activity->ReportDone();
  env_.RunUntilIdle();

  // A tap with buffered audio: no preamble; the audio follows as recognition audio
  // once the activity exists, and the host sees it.
  processor_->OnPipelineStateChanged(
      Change(PipelineAsrState::ASR_ACTIVE, AsrTriggerSource::MICROPHONE_TAP), Samples(160, 100));
  env_.RunUntilIdle();
  ASSERT_EQ(turns_.size(), 2u);
  EXPECT_EQ(turns_[1]->request.preamble_audio, nullptr);
  ASSERT_EQ(turns_[1]->audio.size(), 1u);
  EXPECT_EQ(turns_[1]->audio[0]->channel<int16_t>(0)[0], 100);
  EXPECT_EQ(host_observer_.blocks, 1);
  // The host got the same single block as the activity: 160 samples running from 100 to 259. The
  // spoken hotword's preamble before it did not reach the host, or there would be more.
  ASSERT_EQ(host_observer_.received.size(), 160u);
  EXPECT_EQ(host_observer_.received[159], 259);
}

TEST_F(SpeechProcessorTest, NonInterruptingTriggerDuringATurnIsRefused) {
  MakeListening();
  processor_->SimulateMicrophoneTap(true);
  ASSERT_TRUE(WaitFor([&] { return turns_.size() == 1; }));
  // The earlier tap has already written its own state lines, so the wait below compares against
  // this count.
  const int hotword_lines = StateLines("HOTWORD_ACTIVE");
  processor_->OnPipelineStateChanged(
      Change(PipelineAsrState::ASR_ACTIVE, AsrTriggerSource::NONINTERRUPTING), nullptr);
  EXPECT_TRUE(log_capture_.Contains("Ignoring request to interrupt current activity"));
  // The pipeline is sent back to hotwording; no new activity.
  ASSERT_TRUE(WaitFor([&] { return StateLines("HOTWORD_ACTIVE") > hotword_lines; }));
  EXPECT_EQ(turns_.size(), 1u);
  // An empty call list shows that the running activity was not asked to stop on behalf of the
  // refused trigger.
  EXPECT_TRUE(turns_[0]->calls.empty());
}

TEST_F(SpeechProcessorTest, RecognitionAudioStopHotwordAndBargeIn) {
  MakeListening();
  // Without an activity: dropped, the first and then every 50th warned.
  for (int i = 0; i < 51; ++i) processor_->OnAsrAudio(Samples(160, 0));
  // 51 blocks are just enough for two warnings. One warning would mean the counter stopped after
  // the first block, and 51 would mean that the lines are not thinned out.
  EXPECT_EQ(log_capture_.CountContaining("Received ASR data with no speech processing task."), 2);
  EXPECT_EQ(host_observer_.blocks, 0);

  processor_->SimulateMicrophoneTap(true);
  ASSERT_TRUE(WaitFor([&] { return turns_.size() == 1; }));
  processor_->OnAsrAudio(Samples(160, 5));
  processor_->OnAsrAudio(Samples(160, 6));
  env_.RunUntilIdle();
  ASSERT_EQ(turns_[0]->audio.size(), 2u);
  // The two blocks start at 5 and 6, so seeing 6 in the second place shows that they arrived in
  // order.
  EXPECT_EQ(turns_[0]->audio[1]->channel<int16_t>(0)[0], 6);
  EXPECT_EQ(host_observer_.blocks, 2);

  // Barge-in of the magic microphone cancels recognition.
  processor_->OnMagicMicAsrBargedIn();
  env_.RunUntilIdle();
  // The vector holds a single entry, so the barge-in stops the activity once, with OTHER as the
  // reason.
  EXPECT_EQ(turns_[0]->calls, std::vector<std::string>{"Stop(OTHER)"});
  EXPECT_TRUE(log_capture_.Contains(
      "Stopping active speech processing activities due to magic mic asr barge in."));

  // The stop hotword stops a ringing alarm.
  activity_manager_->StartAlarmSound(TimeEvent());
  // Lets the alarm start and reach the foreground before the stop hotword is reported, since there
  // must be something ringing to stop.
  env_.RunUntilIdle();
  processor_->OnStopHotwordDetected();
  env_.RunUntilIdle();
  EXPECT_EQ(log_, std::vector<std::string>{"alarm.stop"});
}

TEST_F(SpeechProcessorTest, PipelineEventsAndInputErrors) {
  MakeListening();
  // Discards the events of construction and start, so that the check below sees the capture error
  // alone.
  turn_.TakeEvents();
  processor_->OnInputError();
  env_.RunUntilIdle();
  EXPECT_EQ(ProcessorEvents(), std::vector<int32_t>{Event::AUDIO_CAPTURE_ERROR});

  processor_->OnPipelineAsrEvent("ctx", std::make_unique<speech::audio::event::PipelineAsrEvent>());
  // No tasks are run in between, so the callback has to be called directly from
  // OnPipelineAsrEvent.
  EXPECT_EQ(asr_events_, std::vector<std::string>{"ctx"});
  bool reconfigured = false;
  processor_->Reconfigure(config_, false, base::BindOnce([](bool* r) { *r = true; }, &reconfigured));
  ASSERT_TRUE(WaitFor([&] { return reconfigured; }));
  processor_->OnPipelineAsrEvent("ctx", std::make_unique<speech::audio::event::PipelineAsrEvent>());
  // Still one name in the list: with listening off the second event is not passed on, although the
  // processor is alive.
  EXPECT_EQ(asr_events_.size(), 1u);
}

TEST_F(SpeechProcessorTest, RecordingStopsAfterItsDuration) {
  MakeListening();
  struct Case {
    // In seconds. Zero sets no limit, and such a recording goes on until StopRecording is called.
    int32_t duration;
    bool stopped_after_two_seconds;
  };
  for (const Case c : {Case{0, false}, Case{2, true}}) {
    SCOPED_TRACE(c.duration);
    // Both rounds look for the same log texts, so lines from the first must not satisfy the waits
    // of the second.
    log_capture_.Clear();
    processor_->StartRecording("/nonexistent-recording-dir/rec", {}, c.duration);
    EXPECT_TRUE(log_capture_.Contains("Starting speech recording, duration=" +
                                      std::to_string(c.duration) + "s"));
    // Mock time stands still during this wait, so none of the recording's two seconds is used up
    // by the audio thread's start.
    ASSERT_TRUE(WaitFor([&] { return log_capture_.Contains("Starting recording, base="); }));
    // 1999 ms and then 1 ms bring the clock to exactly 2000 ms. The recording must still run at
    // the first stop and end at the second.
    env_.FastForwardBy(base::TimeDelta::FromMilliseconds(1999));
    EXPECT_FALSE(log_capture_.Contains("Stopped recording"));
    env_.FastForwardBy(base::TimeDelta::FromMilliseconds(1));
    if (c.stopped_after_two_seconds) {
      ASSERT_TRUE(WaitFor([&] { return log_capture_.Contains("Stopped recording"); }));
    } else {
      env_.FastForwardBy(base::TimeDelta::FromSeconds(60));
      // Flush the audio input processor's thread with a call that answers.
      bool reconfigured = false;
      processor_->Reconfigure(config_, true,
                              base::BindOnce([](bool* r) { *r = true; }, &reconfigured));
      ASSERT_TRUE(WaitFor([&] { return reconfigured; }));
      EXPECT_FALSE(log_capture_.Contains("Stopped recording"));
      processor_->StopRecording();
      ASSERT_TRUE(WaitFor([&] { return log_capture_.Contains("Stopped recording"); }));
    }
  }
}

// --- Microphone reopen --------------------------------------------------------------

struct ReopenAnswer {
  // A count and not a flag, so that a test can tell a missing answer from a doubled one.
  int calls = 0;
  bool success = false;
  SpeechActivityRequest request;
};

// The answer object is captured by plain pointer and must outlive the callback. The request is
// moved into it, so a focus holder that comes back with the request stays held until the answer
// goes out of scope.
SpeechInputController::ReopenCallback Answer(ReopenAnswer* answer) {
  return base::BindOnce(
      [](ReopenAnswer* a, bool success, SpeechActivityRequest request) {
        ++a->calls;
        a->success = success;
        a->request = std::move(request);
      },
      answer);
}

TEST_F(SpeechProcessorTest, ReopenAnsweredByTheSimulatedTrigger) {
  MakeListening();
  struct Case {
    MicReopenResolution resolution;
    AsrTriggerSource source;
  };
  for (const Case c : {Case{MicReopenResolution::MAGIC_MIC, AsrTriggerSource::MAGIC_MIC},
                       Case{MicReopenResolution::OTHER, AsrTriggerSource::CONTINUED_CONVERSATION}}) {
    SCOPED_TRACE(static_cast<int>(c.resolution));
    ReopenAnswer answer;
    std::unique_ptr<AudioFocusHolder> focus =
        turn_.audio_output_manager->RequestFocus(vocari::OutputStreamType::TTS);
    // Remembered before the holder is moved away. Comparing addresses later shows that the very
    // same holder came back with the request, so focus was not dropped and requested again in
    // between.
    AudioFocusHolder* held = focus.get();
    processor_->ScheduleReopenMicrophone(std::move(focus), c.resolution, "alice", Answer(&answer));
    ASSERT_TRUE(WaitFor([&] { return answer.calls == 1; }));
    EXPECT_TRUE(answer.success);
    EXPECT_TRUE(answer.request.is_mic_reopen);
    EXPECT_EQ(answer.request.user_id, "alice");
    EXPECT_EQ(answer.request.audio_focus_holder.get(), held);
    EXPECT_EQ(answer.request.pipeline_state_change.source, c.source);
    EXPECT_TRUE(turns_.empty());  // HandleDetectedHotword was not called.
    // Well past the limit, nothing more arrives.
    env_.FastForwardBy(base::TimeDelta::FromSeconds(4));
    // Four seconds pass after the answer, one more than the limit. A timer that had not been
    // cancelled would have fired and raised the count to two.
    EXPECT_EQ(answer.calls, 1);
    EXPECT_FALSE(log_capture_.Contains("Mic reopen operation timed out"));
    // No turn was started, so this only sends the pipeline back. The next round needs that,
    // because a reopen is refused while speech capture is active.
    EndTurn();
  }
}

TEST_F(SpeechProcessorTest, ReopenAbortsAndWhatTheyLeaveBehind) {
  MakeListening();
  // A running total over the whole test. Each block that hands over focus expects it to grow by
  // one, so a holder that is kept back or released too early shows up in the block where it
  // happened.
  int released = 0;
  auto focus = [&]() {
    std::unique_ptr<AudioFocusHolder> holder =
        turn_.audio_output_manager->RequestFocus(vocari::OutputStreamType::TTS);
    holder->AddReleaseClosure(base::BindOnce([](int* r) { ++*r; }, &released));
    return holder;
  };
  // After an abort, the next trigger is an ordinary turn of nobody, without focus.
  auto expect_ordinary_turn = [&]() {
    // Compares against the count on entry, since the helper is called after each abort and the
    // list of turns keeps growing.
    const size_t before = turns_.size();
    processor_->OnPipelineStateChanged(
        Change(PipelineAsrState::ASR_ACTIVE, AsrTriggerSource::HOTWORD), nullptr);
    env_.RunUntilIdle();
    ASSERT_EQ(turns_.size(), before + 1);
    EXPECT_FALSE(turns_.back()->request.is_mic_reopen);
    EXPECT_EQ(turns_.back()->request.user_id, "");
    EXPECT_EQ(turns_.back()->request.audio_focus_holder, nullptr);
    // The activity is finished and then the pipeline reported as hotwording again. Both are
    // needed, or the next block would begin with a turn still running or with capture still
    // counted as active.
    turns_.back()->activity->ReportDone();
    processor_->OnPipelineStateChanged(
        Change(PipelineAsrState::HOTWORD_ACTIVE, AsrTriggerSource::HOTWORD), nullptr);
    env_.RunUntilIdle();
  };

  // 3 s without a change: the pipeline is stopped so that nothing answers.
  {
    StopPipeline();
    ReopenAnswer answer;
    processor_->ScheduleReopenMicrophone(focus(), MicReopenResolution::OTHER, "alice",
                                         Answer(&answer));
    // One millisecond short of the limit nothing may have happened yet. The single millisecond
    // that follows brings the total to 3000 ms, and the answer and the release of focus must both
    // come then.
    env_.FastForwardBy(base::TimeDelta::FromMilliseconds(2999));
    EXPECT_EQ(answer.calls, 0);
    EXPECT_EQ(released, 0);
    env_.FastForwardBy(base::TimeDelta::FromMilliseconds(1));
    EXPECT_EQ(answer.calls, 1);
    EXPECT_FALSE(answer.success);
    EXPECT_TRUE(log_capture_.Contains("Mic reopen operation timed out"));
    EXPECT_EQ(released, 1);
    expect_ordinary_turn();
  }

  // A second request aborts the first.
  {
    ReopenAnswer first;
    ReopenAnswer second;
    processor_->ScheduleReopenMicrophone(focus(), MicReopenResolution::OTHER, "alice",
                                         Answer(&first));
    // Passes no focus holder, so the release expected just below can only come from the first
    // request. For the same reason the later timeout of this one leaves the total at two.
    processor_->ScheduleReopenMicrophone(nullptr, MicReopenResolution::OTHER, "bob",
                                         Answer(&second));
    EXPECT_EQ(first.calls, 1);
    EXPECT_FALSE(first.success);
    EXPECT_TRUE(log_capture_.Contains("Existing mic reopen aborted by another request"));
    EXPECT_EQ(released, 2);
    // The stopped pipeline never answers the second: it times out as well.
    env_.FastForwardBy(base::TimeDelta::FromSeconds(3));
    EXPECT_EQ(second.calls, 1);
    EXPECT_FALSE(second.success);
    expect_ordinary_turn();
  }

  // While speech capture runs.
  {
    // Starts capture through the handler, since the real pipeline is stopped. The state is left at
    // ASR_ACTIVE on purpose while the reopen is requested.
    processor_->OnPipelineStateChanged(
        Change(PipelineAsrState::ASR_ACTIVE, AsrTriggerSource::HOTWORD), nullptr);
    env_.RunUntilIdle();
    ReopenAnswer answer;
    processor_->ScheduleReopenMicrophone(focus(), MicReopenResolution::OTHER, "alice",
                                         Answer(&answer));
    // Refused within the call itself: the answer is there before any task runs or any time passes.
    EXPECT_EQ(answer.calls, 1);
    EXPECT_FALSE(answer.success);
    EXPECT_TRUE(log_capture_.Contains("ASR is already active. Ignoring mic reopen request"));
    EXPECT_EQ(released, 3);
    turns_.back()->activity->ReportDone();
    processor_->OnPipelineStateChanged(
        Change(PipelineAsrState::HOTWORD_ACTIVE, AsrTriggerSource::HOTWORD), nullptr);
    env_.RunUntilIdle();
    expect_ordinary_turn();
  }

  // Listening off: at once; a pending one is answered when the next change arrives.
  {
    ReopenAnswer pending;
    processor_->ScheduleReopenMicrophone(focus(), MicReopenResolution::OTHER, "alice",
                                         Answer(&pending));
    bool reconfigured = false;
    processor_->Reconfigure(config_, false,
                            base::BindOnce([](bool* r) { *r = true; }, &reconfigured));
    // Turning listening off does not by itself answer the pending request. The state change
    // reported next does, and the checks after it expect one failed answer and one more release.
    ASSERT_TRUE(WaitFor([&] { return reconfigured; }));
    processor_->OnPipelineStateChanged(
        Change(PipelineAsrState::ASR_ACTIVE, AsrTriggerSource::CONTINUED_CONVERSATION), nullptr);
    EXPECT_EQ(pending.calls, 1);
    EXPECT_FALSE(pending.success);
    EXPECT_EQ(released, 4);
    processor_->OnPipelineStateChanged(
        Change(PipelineAsrState::HOTWORD_ACTIVE, AsrTriggerSource::HOTWORD), nullptr);

    ReopenAnswer answer;
    processor_->ScheduleReopenMicrophone(focus(), MicReopenResolution::OTHER, "alice",
                                         Answer(&answer));
    EXPECT_EQ(answer.calls, 1);
    EXPECT_FALSE(answer.success);
    // One line from the pending request and one from the direct refusal. The log is not cleared
    // during this test, so both are still in it.
    EXPECT_EQ(log_capture_.CountContaining("Listening is disabled"), 2);
    EXPECT_EQ(released, 5);
    reconfigured = false;
    processor_->Reconfigure(config_, true,
                            base::BindOnce([](bool* r) { *r = true; }, &reconfigured));
    ASSERT_TRUE(WaitFor([&] { return reconfigured; }));
    // Turning listening on again has restarted the real pipeline. It is stopped once more so that
    // it does not answer the reopen requests that follow.
    StopPipeline();
    expect_ordinary_turn();
  }

  // A non-interrupting trigger during a turn conflicts with a pending reopen.
  {
    // The two changes together make the one state this block needs: capture is over, so a reopen
    // is accepted, but the activity is still alive, so a non-interrupting trigger counts as an
    // interruption.
    processor_->OnPipelineStateChanged(
        Change(PipelineAsrState::ASR_ACTIVE, AsrTriggerSource::HOTWORD), nullptr);
    processor_->OnPipelineStateChanged(
        Change(PipelineAsrState::HOTWORD_ACTIVE, AsrTriggerSource::HOTWORD), nullptr);
    env_.RunUntilIdle();
    ASSERT_TRUE(activity_manager_->HasActiveSpeechActivity());
    ReopenAnswer answer;
    processor_->ScheduleReopenMicrophone(focus(), MicReopenResolution::OTHER, "alice",
                                         Answer(&answer));
    processor_->OnPipelineStateChanged(
        Change(PipelineAsrState::ASR_ACTIVE, AsrTriggerSource::NONINTERRUPTING), nullptr);
    // The conflict answers the waiting request at once with failure. It does not wait for the
    // three-second limit.
    EXPECT_EQ(answer.calls, 1);
    EXPECT_FALSE(answer.success);
    EXPECT_TRUE(log_capture_.Contains("NonInterrupting trigger conflicts with mic reopen"));
    EXPECT_EQ(released, 6);
    turns_.back()->activity->ReportDone();
    processor_->OnPipelineStateChanged(
        Change(PipelineAsrState::HOTWORD_ACTIVE, AsrTriggerSource::HOTWORD), nullptr);
    env_.RunUntilIdle();
    expect_ordinary_turn();
  }
}

TEST_F(SpeechProcessorTest, ForeignCallsArePostedAndNothingRunsAfterShutdown) {
  MakeListening();
  // From another thread the call waits for the processor thread.
  std::thread([&] { processor_->SimulateMicrophoneTap(true); }).join();
  // The other thread has already finished its call, yet no turn exists, because the main thread
  // has not run any tasks since.
  EXPECT_TRUE(turns_.empty());
  ASSERT_TRUE(WaitFor([&] { return turns_.size() == 1; }));
  EndTurn();

  // Calls posted before the shutdown are dropped after it.
  ReopenAnswer posted;
  // The four calls wait in the queue, as the main thread runs nothing before it shuts the
  // processor down.
  std::thread([&] {
    processor_->SimulateMicrophoneTap(true);
    processor_->StartVocariInteractionInStorybooksMode();
    processor_->UploadFeedbackAudioData("feedback-1");
    processor_->ScheduleReopenMicrophone(nullptr, MicReopenResolution::OTHER, "alice",
                                         Answer(&posted));
  }).join();
  processor_->Shutdown();
  env_.RunUntilIdle();
  // The posted request is dropped together with its callback, so it is not even answered with
  // failure. That differs from the direct call further down, which is told so at once.
  EXPECT_EQ(posted.calls, 0);

  // Direct calls after shutdown do nothing, and nothing crashes.
  bool reconfigured = false;
  processor_->Reconfigure(config_, true, base::BindOnce([](bool* r) { *r = true; }, &reconfigured));
  // With the processor shut down there is no audio thread to wait for, so the callback runs inside
  // the call.
  EXPECT_TRUE(reconfigured);
  processor_->SimulateMicrophoneTap(true);
  processor_->StartVocariInteractionWithFaceId(1, "alice", 0.8f);
  processor_->StartVocariInteractionWithRemoteMic("x");
  processor_->StartVocariInteractionInStorybooksMode();
  processor_->UploadFeedbackAudioData("feedback-2");
  processor_->UploadFeedbackAudioData("");
  processor_->StartRecording("/nonexistent-recording-dir/rec", {}, 1);
  processor_->StopRecording();
  processor_->SetAudioInputForTest(&mic_);
  processor_->EnablePipelineAsrEventCallbacks();
  processor_->ReturnToHotwordingState();
  processor_->SetStopwordState(true);
  processor_->OnAsrAudio(Samples(160, 0));
  // The handler operations are also called with no buffer at all after shutdown; the test only
  // requires that nothing happens.
  processor_->OnAsrAudio(nullptr);
  processor_->OnPipelineStateChanged(
      Change(PipelineAsrState::ASR_ACTIVE, AsrTriggerSource::HOTWORD), Samples(160, 0));
  ReopenAnswer direct;
  processor_->ScheduleReopenMicrophone(nullptr, MicReopenResolution::MAGIC_MIC, "alice",
                                       Answer(&direct));
  EXPECT_EQ(direct.calls, 1);
  EXPECT_FALSE(direct.success);
  // Longer than both timers that might have been set by the calls above, the three-second reopen
  // limit and the one-second recording.
  env_.FastForwardBy(base::TimeDelta::FromSeconds(5));
  // The only turn is the one from the beginning of the test. None of the triggers before or after
  // the shutdown added another.
  EXPECT_EQ(turns_.size(), 1u);
  EXPECT_FALSE(log_capture_.Contains("Uploading feedback report audio"));
  EXPECT_FALSE(log_capture_.Contains("Starting speech recording"));
}

// --- Feedback upload --------------------------------------------------------------

// Spoken audio as |channels| interleaved 16-bit channels at |rate|; empty, with the
// reason in |*error|, when the tools fail. Later channels are made to differ from the
// first, so that a lost or swapped channel cannot pass.
std::vector<int16_t> Spoken(const std::string& text, int rate, int channels, std::string* error) {
  // The result is a flat list with the channels in turn, so for stereo the even positions are the
  // first channel and the odd ones the second. Callers check for an empty list before they use it.
  std::vector<int16_t> samples = speech::audio::test::SpokenPcm16(text, rate, channels, error);
  speech::audio::test::MakeChannelsDiffer(channels, &samples);
  return samples;
}

// A tick clock the test moves by hand: capture times of the fed blocks.
class StepClock : public base::TickClock {
 public:
  // Time moves only when FeedBlocks adds to it, independent of the environment's mock clock, so
  // capture timestamps do not depend on how long a test waits.
  base::TimeTicks NowTicks() const override { return now; }
  base::TimeTicks now = base::TimeTicks() + base::TimeDelta::FromSeconds(5000);
};

// Feeds |samples| (interleaved) to |mic| in 10 ms blocks with monotonic timestamps.
void FeedBlocks(const std::vector<int16_t>& samples, int rate, int channels,
                test::FakeAudioInput* mic, StepClock* clock) {
  // Takes the interleaved samples apart, lets the block feeder cut them up, and delivers each
  // block to the microphone's observers with its own timestamp.
  speech::audio::test::FeederStream stream;
  stream.sample_rate = rate;
  // One list per channel. Sample i belongs to channel i % channels, so with two channels samples
  // 0, 2, 4 go to the first list and 1, 3, 5 to the second.
  std::vector<std::vector<int16_t>> split(channels);
  for (size_t i = 0; i < samples.size(); ++i) split[i % channels].push_back(samples[i]);
  for (const std::vector<int16_t>& channel : split)
    stream.channels.push_back(speech::audio::test::ToFullScale(channel));
  speech::audio::test::BlockFeeder feeder(stream, speech::audio::test::FeederStream(), clock);
  while (feeder.HasNext()) {
    // Moved on by one block length before each block is taken, so that the timestamps rise evenly
    // by 10 ms.
    clock->now += base::TimeDelta::FromMilliseconds(10);
    std::unique_ptr<AudioBuffer> block = feeder.NextMic();
    mic->Deliver(*block, block->timestamp());
  }
}

// Collects what the audio input processor sends to the erased-audio observers, on its
// own thread.
class ErasedAudio : public vocari::AudioInput::Observer {
 public:
  // The samples are copied out because the block is only lent for the call. The lock is taken just
  // for the update, after the format has been read, and guards against the test thread reading at
  // the same time.
  void OnAudioData(const vocari::AudioInputBuffer& block, int64_t) override {
    vocari::PlatformAudioFormat format;
    block.GetFormat(&format);
    const int16_t* data = reinterpret_cast<const int16_t*>(block.GetData());
    std::lock_guard<std::mutex> hold(mutex_);
    format_ = format;
    samples_.insert(samples_.end(), data, data + block.GetFrameCount() * format.num_channels);
  }
  void OnError(int32_t) override {}
  void OnStopped() override {}

  // Widened to 32 bits because the FLAC decoder returns its samples that way, which lets a test
  // compare the two lists directly.
  std::vector<int32_t> Samples() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return std::vector<int32_t>(samples_.begin(), samples_.end());
  }
  size_t size() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return samples_.size();
  }
  vocari::PlatformAudioFormat format() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return format_;
  }

 private:
  // Mutable so that the const readers can lock it as well.
  mutable std::mutex mutex_;
  vocari::PlatformAudioFormat format_{0, 0, 0};
  std::vector<int16_t> samples_;
};

// At this rate a 10 ms block has 480 frames, and with two channels 960 samples.
constexpr int kFeedbackRate = 48000;

// Adds a local gRPC server with its own certificate and a second microphone at 48 kHz, and points
// the configuration at both. The processor is still made by each test, so anything set up here can
// be changed before that.
class SpeechProcessorStandinTest : public SpeechProcessorTest {
 protected:
  void SetUp() override {
    std::string error;
    ca_ = net::test::TestCertificateAuthority::Create(net::test::TestKeyType::kEcP256,
                                                      "Speech Processor Test Root", &error);
    ASSERT_TRUE(ca_) << error;
    // Installs the test root for the certificate reader as a whole, not for one connection.
    // TearDown has to clear it again, or later tests in the same program would still use it.
    net::CertReader::SetRootCertificatesForTesting(ca_->certificate_pem());
    net::test::TestCertificate certificate;
    // Names both the address and the host name, so the certificate fits whichever of them the
    // client connects to.
    ASSERT_TRUE(ca_->IssueServerCertificate({"127.0.0.1", "localhost"},
                                            net::test::TestKeyType::kEcP256, &certificate,
                                            &error))
        << error;
    standin_ = vocari::test::GrpcStandin::Start(certificate.certificate_path,
                                                certificate.key_path, &error);
    ASSERT_TRUE(standin_) << error;
    // Known only once the server is running. It reaches the processor through Make, but not the
    // activity manager, which the base constructor has already built.
    config_.sonder_grpc_server_uri = standin_->target();
    config_.audio_input.input_format =
        BufferFormat(SampleFormat::InterleavedInt16, 2, kFeedbackRate);
    config_.audio_input.max_feedback_report_data_ms = 60000;
    // Platform and microphone are changed together, because MakeListening and Make each read one
    // of them.
    processor_platform_ = &platform48_;
    active_mic_ = &mic48_;
    users_.tokens = {vocari::AuthToken(), vocari::AuthToken()};
    users_.tokens[0].user_id = "alice";
    users_.tokens[0].token = "token-alice";
    users_.tokens[1].user_id = "bob";
    users_.tokens[1].token = "token-bob";
  }
  // The 48 kHz microphone and its platform are members of this class and are destroyed before the
  // base destructor runs. The processor points to them, so it has to be taken down here and cannot
  // be left to the base class.
  void TearDown() override {
    processor_.reset();
    env_.RunUntilIdle();
    net::CertReader::ClearRootCertificatesForTesting();
  }

  // Listening, with |samples| fed through capture into the feedback window.
  void MakeWithWindow(const std::vector<int16_t>& samples) {
    Make();
    // Added before Start so that no block can pass unseen. The collected samples are later
    // compared one by one with what the server received.
    processor_->AddErasedAudioInputObserver(&erased_);
    std::atomic<bool> started{false};
    processor_->Start(true, base::BindRepeating([](bool) {}),
                      base::BindOnce([](std::atomic<bool>* s, bool) { *s = true; }, &started));
    ASSERT_TRUE(WaitFor([&] { return started.load() && mic48_.observer_count() == 1; }));
    // With no samples the processor is left listening with an empty feedback window, which is what
    // the refusal case for missing audio needs.
    if (samples.empty()) return;
    // |erased_| outlives each processor a test makes: count only this one's blocks.
    const size_t before = erased_.size();
    FeedBlocks(samples, kFeedbackRate, 2, &mic48_, &clock_);
    // Every whole block comes out of the pipeline.
    const size_t expected = before + samples.size() / 960 * 960;
    // Only whole blocks of 960 samples are waited for. Of 100000 samples, 100000 / 960 = 104
    // blocks or 99840 samples are expected, and the last 160 do not fill a block.
    ASSERT_TRUE(WaitFor([&] { return erased_.size() >= expected; }));
  }
  // Needs the processor's own log line and the server's view of the exchange, since the two finish
  // on different threads. The count is tested before exchange 0 is read, so the entry is there
  // when it is looked at.
  bool WaitForExchangeDone() {
    return WaitFor([&] {
      return log_capture_.Contains("Done uploading feedback report audio") &&
             standin_->exchange_count() == 1 && standin_->exchange(0).done;
    });
  }

  // Created before the server, whose certificate it issues, and declared before it, so it is also
  // destroyed after it.
  std::unique_ptr<net::test::TestCertificateAuthority> ca_;
  std::unique_ptr<vocari::test::GrpcStandin> standin_;
  test::FakeAudioInput mic48_{vocari::PlatformAudioFormat{kFeedbackRate, 0, 2}};
  test::FakeAudioInputProvider input_provider48_{&mic48_};
  test::FakeCapturePlatformApi platform48_{&input_provider48_, &output_provider_};
  StepClock clock_;
  ErasedAudio erased_;
  test::FakeVocariManagerInternal internal_;
};

TEST_F(SpeechProcessorStandinTest, UploadsTheWindowAsStereoFlacWithTheFirstToken) {
  std::string error;
  const std::vector<int16_t> samples =
      Spoken("the alarm did not ring this morning", kFeedbackRate, 2, &error);
  ASSERT_FALSE(samples.empty()) << error;
  MakeWithWindow(samples);
  const vocari::PlatformAudioFormat window_format = erased_.format();
  EXPECT_EQ(window_format.sample_rate, kFeedbackRate);
  EXPECT_EQ(window_format.num_channels, 2);

  // Scripted before the upload starts. The server holds back its success status until the client
  // has sent the end of its data, so the exchange cannot count as done with part of the audio
  // missing.
  standin_->AddScript({vocari::test::GrpcStandin::Step::WaitEndOfData(),
                       vocari::test::GrpcStandin::Step::SendStatus(
                           speech::sonder::SONDER_STATUS_DONE_SUCCESS),
                       vocari::test::GrpcStandin::Step::Finish(0)});
  processor_->UploadFeedbackAudioData("feedback-7");
  EXPECT_TRUE(log_capture_.Contains("Uploading feedback report audio"));
  // One upload at a time.
  processor_->UploadFeedbackAudioData("feedback-8");
  // The second request comes while the first is still under way and is refused with a log line.
  // The exchange count of one in the wait below confirms that nothing was sent for it.
  EXPECT_EQ(log_capture_.CountContaining("Another feedback uploader is already running"), 1);
  ASSERT_TRUE(WaitForExchangeDone());
  EXPECT_EQ(log_capture_.CountContaining("Done uploading feedback report audio"), 1);

  const vocari::test::GrpcStandin::Exchange exchange = standin_->exchange(0);
  // "Unknown" is not signed in: the first user's token.
  EXPECT_EQ(exchange.authorization, "Bearer token-alice");
  ASSERT_FALSE(exchange.requests.empty());
  // The first request carries the description of the stream, that is service, audio id and format;
  // the packets of audio are looked for separately.
  const speech::sonder::SonderRequest& header = exchange.requests[0];
  EXPECT_EQ(header.service(), "audio-writer");
  EXPECT_EQ(header.GetExtension(speech::sonder::audio_writer_info).audio_id(), "feedback-7");
  const speech::sonder::SonderAudioInfo& info =
      header.GetExtension(speech::sonder::sonder_audio_info);
  EXPECT_EQ(info.sample_rate_hz(), 48000.0f);
  EXPECT_EQ(info.channel_count(), 2);
  EXPECT_EQ(info.encoding(), speech::sonder::AUDIO_ENCODING_FLAC);
  int packets = 0;
  for (const speech::sonder::SonderRequest& request : exchange.requests) {
    // The header and the closing message carry no audio, so requests without the extension are
    // passed over and not counted as packets.
    if (!request.HasExtension(speech::sonder::sonder_audio_data)) continue;
    ++packets;
    EXPECT_LE(request.GetExtension(speech::sonder::sonder_audio_data).audio_bytes().size(), 3072u);
  }
  // More than one packet shows that the audio really was split, which gives the size limit above
  // something to test.
  EXPECT_GT(packets, 1);
  EXPECT_TRUE(exchange.end_of_data);

  const speech::audio::test::DecodedFlac decoded = standin_->DecodeFlacAudio(0);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(decoded.channels, 2);
  EXPECT_EQ(decoded.sample_rate, 48000);
  // FLAC is lossless, so the decoded samples must equal the captured ones exactly. The channels
  // were made to differ, so a swap of left and right would fail here too.
  EXPECT_EQ(decoded.samples, erased_.Samples());

  // The window was taken: nothing left for a second report.
  processor_->UploadFeedbackAudioData("feedback-9");
  EXPECT_TRUE(log_capture_.Contains("No recorded data was found for feedback report"));
}

TEST_F(SpeechProcessorStandinTest, ASignedInFeedbackUserUploadsWithItsOwnToken) {
  // Gives the second user the name a request carries when no face was matched. The first user is
  // left alone, so the token shows whether the name or the position decided.
  users_.tokens[1].user_id = "Unknown";
  std::string error;
  const std::vector<int16_t> samples = Spoken("feedback", kFeedbackRate, 2, &error);
  ASSERT_FALSE(samples.empty()) << error;
  MakeWithWindow(samples);
  standin_->AddScript({vocari::test::GrpcStandin::Step::WaitEndOfData(),
                       vocari::test::GrpcStandin::Step::SendStatus(
                           speech::sonder::SONDER_STATUS_DONE_SUCCESS),
                       vocari::test::GrpcStandin::Step::Finish(0)});
  processor_->UploadFeedbackAudioData("feedback-7");
  ASSERT_TRUE(WaitForExchangeDone());
  EXPECT_EQ(standin_->exchange(0).authorization, "Bearer token-bob");
}

TEST_F(SpeechProcessorStandinTest, Refusals) {
  struct Case {
    const char* name;
    // Whether listening stays on. If not, it is turned off after the window has been filled, so
    // the refusal cannot be put down to missing audio.
    bool listening;
    bool window;
    // Replaces the users' access tokens for one case. No tokens and a single empty token are
    // separate cases: the first is refused with a log line, the second silently.
    std::vector<std::string> tokens;
    const char* feedback_id;
    const char* line;  // Empty: refused without a line.
    bool announced;    // "Uploading feedback report audio" came first.
  };
  const Case cases[] = {
      {"empty id", true, true, {"t1"}, "", "Feedback crash id is empty", false},
      {"no window", true, false, {"t1"}, "f", "No recorded data was found for feedback report",
       false},
      {"no tokens", true, true, {}, "f", "No user tokens available to upload feedback.", true},
      {"empty token", true, true, {""}, "f", "", true},
      {"listening off", false, true, {"t1"}, "f", "", false},
  };
  std::string error;
  const std::vector<int16_t> samples = Spoken("feedback", kFeedbackRate, 2, &error);
  ASSERT_FALSE(samples.empty()) << error;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The checks below count lines, and several cases share the same texts, so each round starts
    // with an empty log.
    log_capture_.Clear();
    users_.access_tokens_override = c.tokens;
    MakeWithWindow(c.window ? samples : std::vector<int16_t>());
    if (!c.listening) {
      bool reconfigured = false;
      processor_->Reconfigure(config_, false,
                              base::BindOnce([](bool* r) { *r = true; }, &reconfigured));
      ASSERT_TRUE(WaitFor([&] { return reconfigured; }));
    }
    processor_->UploadFeedbackAudioData(c.feedback_id);
    // Tests the first character, so an empty text skips the check. Such cases are judged by the
    // announcement and the missing exchange alone.
    if (*c.line) {
      EXPECT_EQ(log_capture_.CountContaining(c.line), 1);
    }
    EXPECT_EQ(log_capture_.Contains("Uploading feedback report audio"), c.announced);
    // Gives posted tasks and short timers a chance to run, so that an upload that merely began
    // late would still be noticed.
    env_.FastForwardBy(base::TimeDelta::FromSeconds(1));
    EXPECT_EQ(standin_->exchange_count(), 0);
    // The processor is destroyed before the next case makes its own, so the shared microphone has
    // a single observer again when that one starts.
    processor_.reset();
    env_.RunUntilIdle();
  }
}

// --- The whole spoken turn from capture ---------------------------------------------

// Speech from espeak-ng, cut by the block feeder into 10 ms capture blocks of the
// driven fake microphone, through the real audio input processor, a microphone tap,
// the speech processor and the real activity manager to a speech activity that runs a
// real session against the gRPC stand-in over TLS.
TEST_F(SpeechProcessorStandinTest, AWholeSpokenTurnFromCapture) {
  const base::TimeTicks began = base::TimeTicks::Now();
  std::string error;
  const std::vector<int16_t> question = Spoken("what time is it", kRate, 2, &error);
  ASSERT_FALSE(question.empty()) << error;
  const std::vector<int16_t> answer_pcm = Spoken("It is noon.", kRate, 1, &error);
  ASSERT_FALSE(answer_pcm.empty()) << error;
  // The answer is sent as raw bytes, two for each 16-bit sample.
  const std::string answer(reinterpret_cast<const char*>(answer_pcm.data()),
                           answer_pcm.size() * 2);

  using Step = vocari::test::GrpcStandin::Step;
  // The steps tie the server's answers to the client's progress: it speaks after two requests have
  // come in, and gives the final text only after the end of the data. The answer audio is cut
  // after 1000 bytes, 500 samples, so that putting the pieces together again is tested as well.
  standin_->AddScript({Step::WaitRequests(2), Step::Send(vocari::test::EndpointerResponse(0)),
                       Step::Send(vocari::test::IntermediateResponse({{"what time", 0.9}})),
                       Step::WaitEndOfData(), Step::Send(vocari::test::EndpointerResponse(1)),
                       Step::Send(vocari::test::FinalResponse("what time is it")),
                       Step::Send(vocari::test::TtsResponse(answer.substr(0, 1000), false)),
                       Step::Send(vocari::test::TtsResponse(answer.substr(1000), true)),
                       Step::SendStatus(speech::sonder::SONDER_STATUS_DONE_SUCCESS),
                       Step::Finish(0)});

  // Capture at 16 kHz stereo; the activity manager speaks to the stand-in.
  config_.audio_input.input_format = BufferFormat(SampleFormat::InterleavedInt16, 2, kRate);
  // Changed before the activity manager is built again below, since it is given this configuration
  // at construction.
  config_.service_name = "voice";
  users_.tokens = {vocari::AuthToken()};
  users_.tokens[0].user_id = "user-0";
  users_.tokens[0].token = "token-0";
  processor_platform_ = &capture_platform_;
  active_mic_ = &mic_;
  turn_.runtime.SetVocariManagerInternal(&internal_);
  // The first manager was built with a default configuration and knows nothing of the server. It
  // is destroyed and its remaining tasks run before the replacement is made.
  activity_manager_.reset();
  env_.RunUntilIdle();
  activity_manager_ = std::make_unique<ActivityManager>(
      &turn_.runtime, nullptr, nullptr, &resources_, config_, turn_.audio_output_manager.get(),
      &users_, &power_manager_, nullptr, nullptr, MakeFactory(), env_.GetMainThreadTaskRunner());
  // MakeFactory has just pointed factory_ at the new manager's factory. The switch has to be set
  // on that one, and before the tap creates an activity.
  factory_->speaking_metrics = &turn_.metrics;
  env_.RunUntilIdle();
  MakeListening();
  turn_.TakeEvents();

  // No hotword model exists here: the turn starts with a tap.
  processor_->SimulateMicrophoneTap(true);
  // Waits for the session's client and not just for the turn. Blocks fed any earlier would be
  // recorded but not sent, and EndAudio needs the client to exist.
  ASSERT_TRUE(WaitFor([&] {
    return turns_.size() == 1 && turns_[0]->activity &&
           static_cast<SpeakingSpeech*>(turns_[0]->activity)->started();
  }));
  SpeakingSpeech* activity = static_cast<SpeakingSpeech*>(turns_[0]->activity);
  EXPECT_EQ(turns_[0]->request.pipeline_state_change.source, AsrTriggerSource::MICROPHONE_TAP);

  FeedBlocks(question, kRate, 2, &mic_, &clock_);
  // Samples divided by two channels and then by 160 frames. For example, 32000 samples are 16000
  // frames or 100 blocks; a tail shorter than a block is not counted.
  const size_t blocks = question.size() / 2 / 160;
  ASSERT_TRUE(WaitFor([&] { return turns_[0]->audio.size() == blocks; }));
  // Sent only after all blocks have reached the activity, so the end of the audio cannot overtake
  // the last of them.
  activity->EndAudio();
  // The search with position 0 asks whether the last recorded call begins with "done:". The full
  // text is compared afterwards, so a wrong result gives a readable mismatch and not a timeout.
  ASSERT_TRUE(WaitFor([&] {
    return !activity->delegate.calls.empty() &&
           activity->delegate.calls.back().rfind("done:", 0) == 0;
  }));
  EXPECT_EQ(activity->delegate.calls.back(), "done:1:DONT_REOPEN:user-0");

  // The service heard exactly the recognition audio the host's observer got.
  const vocari::test::GrpcStandin::Exchange exchange = standin_->exchange(0);
  EXPECT_EQ(exchange.authorization, "Bearer token-0");
  ASSERT_FALSE(exchange.requests.empty());
  EXPECT_EQ(exchange.requests[0].service(), "voice");
  // The turn began with a tap, so whatever audio was sent went out as live audio and not as a
  // preamble.
  EXPECT_TRUE(exchange.preamble_audio.empty());
  const speech::audio::test::DecodedFlac live = standin_->DecodeFlacAudio(0);
  ASSERT_TRUE(live.ok) << live.error;
  ASSERT_FALSE(host_observer_.received.empty());
  // The host's 16-bit samples are widened to match the decoder's output. Equality here means that
  // the encoder, the connection and the session neither lost nor added a sample.
  EXPECT_EQ(live.samples, std::vector<int32_t>(host_observer_.received.begin(),
                                               host_observer_.received.end()));
  EXPECT_EQ(host_observer_.blocks, static_cast<int>(blocks));

  // The recognized text and the answer came back.
  std::string final_text;
  bool tts_started = false;
  // Takes the events recorded since the start of listening and keeps the last recognized text. The
  // start of the answer audio only has to appear once.
  for (const test::SeenEvent& event : turn_.TakeEvents()) {
    if (event.type == Event::FINAL_SPEECH_RECOGNITION) final_text = event.recognized;
    tts_started |= event.type == Event::TTS_RECEIVE_START;
  }
  EXPECT_EQ(final_text, "what time is it");
  EXPECT_TRUE(tts_started);
  std::string spoken;
  activity->tts_queue()->Pop(base::BindOnce(
      [](std::string* out, std::string chunk, int32_t, int32_t) { *out = std::move(chunk); },
      &spoken));
  env_.RunUntilIdle();
  // The whole answer comes out of a single Pop, although the server sent it in two pieces.
  EXPECT_EQ(spoken, answer);
  std::cout << "[ RUNTIME  ] whole spoken turn from capture: " << blocks << " blocks of 10 ms, "
            << (base::TimeTicks::Now() - began).InMilliseconds() << " ms" << std::endl;

  processor_.reset();
  activity_manager_.reset();
  env_.RunUntilIdle();
}

}  // namespace
}  // namespace vocari_client
