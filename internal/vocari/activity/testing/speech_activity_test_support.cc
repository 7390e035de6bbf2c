#include "internal/vocari/activity/testing/speech_activity_test_support.h"

#include <map>
#include <utility>

#include "base/bind.h"
#include "base/test/run_loop.h"
#include "base/test/task_environment.h"
#include "base/threading/thread_task_runner_handle.h"
#include "base/timer/timer.h"
#include "contrib/platform/audio/audio_input.h"
#include "internal/net/base/address_tracker.h"
#include "internal/sonderclient/transport/grpc_transport_factory.h"
#include "internal/vocari/action/action_processor.h"
#include "internal/vocari/action/common_clock/common_clock_module.h"
#include "internal/vocari/action/common_clock/time_sync_responder.h"
#include "internal/vocari/action/tts/tts_module.h"
#include "internal/vocari/activity/activity_manager.h"
#include "internal/vocari/activity/speech/sonder_client_config_builder.h"
#include "internal/vocari/activity/speech/sonder_session_factory.h"
#include "internal/vocari/activity/speech/testing/quiet_network_stand_ins.h"
#include "internal/vocari/activity/testing/activity_manager_test_peer.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "internal/sonderclient/proto/vocari.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/mic_args.pb.h"
#include "shared/proto/typed_value.h"
#include "speech/audio/base/audio_buffer.h"

namespace vocari_client {
namespace test {

namespace {

const char* ResolutionName(MicReopenResolution resolution) {
  switch (resolution) {
    case MicReopenResolution::DONT_REOPEN:
      return "DONT_REOPEN";
    case MicReopenResolution::MAGIC_MIC:
      return "MAGIC_MIC";
    case MicReopenResolution::OTHER:
      return "OTHER";
  }
  // Reached only by a value outside the enumerators above; with no default label, a compiler that
  // checks enum switches can point out a newly added one.
  return "?";
}

}  // namespace

// The "tts.OUTPUT" module with what it needs around it.
class SpeechActivityEnvironment::Parts {
 public:
  // Declared ahead of the modules because members are destroyed in reverse order: the clock and
  // TTS modules hold pointers to these two.
  test::NoAddressTracker tracker;
  test::NoAudioInputProvider input;
  std::unique_ptr<CommonClockModule> clock_module;
  std::unique_ptr<TtsModule> tts_module;
  // Serves the microphone operation of a reopening response.
  std::unique_ptr<ScriptedModule> mic_module;
};

ScriptedSpeechInputController::ScriptedSpeechInputController() = default;
ScriptedSpeechInputController::~ScriptedSpeechInputController() = default;

void ScriptedSpeechInputController::ScheduleReopenMicrophone(
    std::unique_ptr<AudioFocusHolder> focus, MicReopenResolution resolution,
    const std::string& user_id, ReopenCallback callback) {
  // Logged before the focus is moved away, since a moved-from pointer is null and would always
  // read "nofocus". A magic mic reopen for user-0 with focus gives
  // "reopen:MAGIC_MIC:user-0:focus".
  calls.push_back(std::string("reopen:") + ResolutionName(resolution) + ":" + user_id + ":" +
                  (focus ? "focus" : "nofocus"));
  reopen_focus = std::move(focus);
  // One answer is kept at a time: a second reopen before AnswerReopen replaces the first callback,
  // which then never runs.
  pending_reopen_ = std::move(callback);
}

bool ScriptedSpeechInputController::AnswerReopen(bool success, SpeechActivityRequest request) {
  if (!pending_reopen_)
    return false;
  // Running the callback as an rvalue uses it up, so a second AnswerReopen returns false unless
  // another reopen was scheduled meanwhile.
  std::move(pending_reopen_).Run(success, std::move(request));
  return true;
}

SpeechActivityEnvironment::SpeechActivityEnvironment(base::test::TaskEnvironment* env)
    : env(env), turn(env), parts_(std::make_unique<Parts>()) {
  tls_standin = vocari::test::TlsGrpcStandin::Start(&error);
  if (tls_standin)
    standin = &tls_standin->standin();
  transport_factory = vocari::CreateGrpcTransportFactory();
  turn.runtime.SetVocariManagerInternal(&manager_internal);
  turn.users.tokens = {{"user-0", "token-0"}};
  // Built before the TTS module, which takes a pointer to it. The bound callback always returns 0,
  // so what it supplies does not vary between runs.
  parts_->clock_module = std::make_unique<CommonClockModule>(
      &turn.checker, &parts_->tracker, base::BindRepeating([] { return int64_t{0}; }),
      env->GetMainThreadTaskRunner(), CommonClockModule::VoicelessSender(),
      std::make_unique<test::NoResponderFactory>());
  parts_->tts_module = std::make_unique<TtsModule>(
      turn.tts_queue_cache.get(), turn.audio_output_manager.get(), parts_->clock_module.get(),
      &parts_->input, &parts_->tracker, &turn.runtime, nullptr, env->GetMainThreadTaskRunner());
  turn.action_processor->RegisterModule(parts_->tts_module.get());
  // The name has to match the operation that ReopenMicResponse puts in its output.
  parts_->mic_module = std::make_unique<ScriptedModule>(std::map<std::string, int32_t>{{"mic.UPDATE", 0}});
  turn.action_processor->RegisterModule(parts_->mic_module.get());

  // The same format as Audio() uses, one channel of 16-bit samples at 16000 Hz; change both
  // together.
  manager_config.audio_input.input_format =
      speech::audio::BufferFormat(speech::audio::SampleFormat::InterleavedInt16, 1, 16000);
  manager_config.service_name = "voice";
  if (standin)
    manager_config.sonder_grpc_server_uri = standin->target();
  manager_config.locale = "fr-FR";
  config_builder = std::make_unique<SonderClientConfigBuilder>(&turn.metrics, &turn.users,
                                                               turn.conversation_context.get());
  config_builder->SetManagerConfig(manager_config);
  session_factory = std::make_unique<SonderSessionFactory>(
      &turn.runtime, nullptr, nullptr, turn.resource_manager.get(), turn.action_processor.get(),
      turn.audio_output_manager.get(), &turn.users, turn.conversation_context.get(),
      transport_factory.get());
  manager = std::make_unique<ActivityManager>(env->GetMainThreadTaskRunner(), &power_manager);
  peer = std::make_unique<ActivityManagerTestPeer>(manager.get());

  // Events are delivered through this thread's task runner, so the vectors are touched on the test
  // thread alone and fill only while its loop runs.
  subscriptions_.push_back(turn.metrics.Subscribe<monitoring::SpeechProcessorEvent>(
      base::BindRepeating(
          [](std::vector<SpeechEventSeen>* seen, const monitoring::SpeechProcessorEvent& event) {
            seen->push_back(SpeechEventSeen{event.source_name, event.type, event.origin,
                                            event.first_value, event.second_value,
                                            event.third_value, event.fourth_value});
          },
          &speech_events_),
      base::ThreadTaskRunnerHandle::Get()));
  subscriptions_.push_back(turn.metrics.Subscribe<monitoring::DeviceStateEvent>(
      base::BindRepeating([](std::vector<int32_t>* seen,
                             const monitoring::DeviceStateEvent& event) { seen->push_back(event.type); },
                          &device_states_),
      base::ThreadTaskRunnerHandle::Get()));
}

SpeechActivityEnvironment::~SpeechActivityEnvironment() {
  // The peer holds a raw pointer to the manager, so it goes first. The manager owns the activities
  // added to it, and they go while the session factory and config builder still exist; the settle
  // then runs whatever their teardown posted.
  peer.reset();
  manager.reset();
  turn.Settle();
  session_factory.reset();
  config_builder.reset();
  // The processor was given raw pointers to the TTS and microphone modules, so it goes before
  // them, and the TTS module before the clock module it points to.
  turn.action_processor.reset();
  parts_->tts_module.reset();
  parts_->mic_module.reset();
  parts_->clock_module.reset();
  subscriptions_.clear();
  // The clock's I/O part goes on the I/O runner and still looks at the tracker.
  turn.Settle();
  parts_.reset();
  transport_factory.reset();
  // Points into the object released next.
  standin = nullptr;
  tls_standin.reset();
}

void SpeechActivityEnvironment::AddActivity(int32_t level, std::unique_ptr<Activity> activity) {
  peer->Add(level, std::move(activity));
}

size_t SpeechActivityEnvironment::QueueSize(int32_t level) { return peer->QueueSize(level); }

Activity* SpeechActivityEnvironment::foreground() { return peer->foreground(); }

void SpeechActivityEnvironment::Stop(Activity* activity, StopReason reason) {
  peer->Stop(activity, reason);
}

bool SpeechActivityEnvironment::WaitUntil(const std::function<bool()>& condition,
                                          base::TimeDelta timeout) {
  // Work of the stand-in and the audio output thread arrives from elsewhere: a tick
  // here makes the condition be looked at again.
  base::RepeatingTimer tick;
  tick.Start(FROM_HERE, base::Milliseconds(10), base::BindRepeating([] {}));
  // Returns false when the timeout passes first. The timer is local, so the ticking ends with this
  // call.
  return base::test::RunUntil(condition, timeout);
}

std::vector<SpeechEventSeen> SpeechActivityEnvironment::TakeSpeechEvents() {
  env->RunUntilIdle();
  std::vector<SpeechEventSeen> out;
  out.swap(speech_events_);
  return out;
}

std::vector<int32_t> SpeechActivityEnvironment::TakeDeviceStates() {
  env->RunUntilIdle();
  std::vector<int32_t> out;
  out.swap(device_states_);
  return out;
}

SpeechActivityRequest SpeechActivityEnvironment::Trigger(AsrTriggerSource source) {
  SpeechActivityRequest request;
  // The same service name as in the manager configuration.
  request.service_name = "voice";
  request.has_trigger = true;
  request.pipeline_state_change.source = source;
  request.pipeline_state_change.gains_valid = true;
  return request;
}

std::unique_ptr<speech::audio::AudioBuffer> SpeechActivityEnvironment::Audio(
    const std::vector<int16_t>& samples, int64_t timestamp) {
  // Interleaved audio has a single plane, so the address of this one pointer serves as the whole
  // channel array. With one channel the sample count is also the frame count: 1600 samples make
  // 100 ms.
  const void* data = samples.data();
  return speech::audio::AudioBuffer::CreateFromChannelData(
      speech::audio::BufferFormat(speech::audio::SampleFormat::InterleavedInt16, 1, 16000),
      static_cast<int>(samples.size()), &data, timestamp);
}

speech::sonder::SonderResponse ReopenMicResponse(bool magic_mic) {
  speech::sonder::VocariOutput output;
  vocari::api::Interaction* interaction = output.mutable_conversation_delta()->add_interactions();
  interaction->set_interaction_id(1);
  vocari::api::ClientOp* op = interaction->mutable_vocari_interaction()->mutable_client_op();
  op->set_name("mic.UPDATE");
  vocari::api::client_op::MicBehaviorArgs mic;
  mic.set_mic_behavior(vocari::api::client_op::MicBehaviorArgs::REOPEN_MIC);
  mic.set_mic_reopen_type(magic_mic ? vocari::api::client_op::MicBehaviorArgs::MAGIC_MIC
                                    : vocari::api::client_op::MicBehaviorArgs::MIC_REOPEN_TYPE_1);
  // Packs the microphone arguments into the operation's entries under this key. The finished
  // output is copied into the response at the end, so any further field must be set before that
  // copy.
  vocari::AppendTypedValue("mic_behavior_args", mic, op->mutable_args()->mutable_entries());
  speech::sonder::SonderResponse response;
  response.set_status(speech::sonder::SONDER_STATUS_IN_PROGRESS);
  *response.MutableExtension(speech::sonder::vocari_output) = output;
  return response;
}

}  // namespace test
}  // namespace vocari_client
