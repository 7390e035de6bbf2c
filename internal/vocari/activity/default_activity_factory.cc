/*
 * Builds the concrete activity for each kind of work and hands it to the caller as a unique_ptr to
 * a base type, so callers need not know the concrete classes. Callbacks, contexts and input
 * builders are moved through to the new activity, while raw pointers are passed on without a null
 * check and without taking ownership. No activity is started here; that is left to whoever
 * receives it. Alarm creation is the one place that chooses between two classes.
 */
#include "internal/vocari/activity/default_activity_factory.h"

#include <utility>

#include "internal/vocari/activity/call_activity.h"
#include "internal/vocari/activity/execute_action_activity.h"
#include "internal/vocari/activity/media_alarm_activity.h"
#include "internal/vocari/activity/sonder_request_activity.h"
#include "internal/vocari/activity/speaker_id_enrollment_activity.h"
#include "internal/vocari/activity/speech_recognition_activity.h"
#include "internal/vocari/activity/streaming_tts_activity.h"
#include "internal/vocari/activity/timer_alarm_activity.h"
#include "internal/vocari/activity/tts_activity.h"
#include "internal/vocari/activity/voiceless_activity.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/activity/speech/vocari_input_builder.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "internal/vocari/scheduler/time_event.h"
#include "internal/vocari/speech/speech_activity_request.h"
#include "internal/vocari/users/enrollment/enrollment_manager.h"

namespace vocari_client {

DefaultActivityFactory::DefaultActivityFactory() = default;
DefaultActivityFactory::~DefaultActivityFactory() = default;

// |context| and |done| are given up by the caller: ownership of the context passes through here
// into the activity, so the caller can't use it after this call.
std::unique_ptr<Activity> DefaultActivityFactory::CreateExecuteActionActivity(
    ActionProcessor* action_processor, const std::string& action_name,
    std::unique_ptr<ActionContext> context, ActionDoneCallback done) {
  return std::make_unique<ExecuteActionActivity>(action_processor, action_name,
                                                 std::move(context), std::move(done));
}

std::unique_ptr<Activity> DefaultActivityFactory::CreateHomeAutomationActivity(
    const InternalConfig& config, vocari::TransportFactory* transport_factory,
    base::OnceCallback<void(const std::string&)> result,
    const std::vector<std::string>& access_tokens, const std::string& request) {
  return std::make_unique<HomeAutomationActivity>(config, transport_factory, std::move(result),
                                                  access_tokens, request);
}

// Returns SpeechActivity, not plain Activity, so the caller can reach the speech-specific
// interface without a cast. The controller comes as a weak pointer, which can turn null during the
// activity's life, while the other collaborators are raw pointers that give no such signal.
std::unique_ptr<SpeechActivity> DefaultActivityFactory::CreateSpeechRecognitionActivity(
    base::WeakPtr<SpeechInputController> speech_input_controller,
    SonderClientConfigBuilder* config_builder, SpeechActivityRequest request,
    std::unique_ptr<VocariInputBuilder> input_builder, AudioOutputManager* audio_output_manager,
    LibvocariRuntime* runtime, TtsQueueCache* tts_queue_cache, UserInfoManager* user_info_manager,
    SonderSessionFactory* session_factory) {
  return std::make_unique<SpeechRecognitionActivity>(
      std::move(speech_input_controller), config_builder, std::move(request),
      std::move(input_builder), audio_output_manager, runtime, tts_queue_cache, user_info_manager,
      session_factory);
}

// The default ringing time travels as a pointer and is not read here, so this method never sees
// the number and a null pointer would pass through unnoticed.
std::unique_ptr<Activity> DefaultActivityFactory::CreateAlarmActivity(
    const TimeEvent& event, const int64_t* default_ring_duration_ms,
    ResourceManager* resource_manager, AudioOutputManager* audio_output_manager,
    LibvocariRuntime* runtime, base::WeakPtr<SpeechInputController> speech_input_controller,
    base::WeakPtr<FiringEventObserver> alarm_timer_manager,
    base::scoped_refptr<base::SequencedTaskRunner> task_runner) {
  // The event alone decides. With media_alarm set, the result is a MediaAlarmActivity, and
  // |resource_manager|, |speech_input_controller| and |alarm_timer_manager| go unused; otherwise
  // it is a TimerAlarmActivity, and |task_runner| is dropped.
  if (event.alarm_schedule.media_alarm) {
    return std::make_unique<MediaAlarmActivity>(event, default_ring_duration_ms,
                                                audio_output_manager, runtime,
                                                std::move(task_runner));
  }
  // This branch calls into |runtime| right away to get the metrics manager, so |runtime| must not
  // be null here. The media branch only passes the pointer on.
  return std::make_unique<TimerAlarmActivity>(
      event, default_ring_duration_ms, resource_manager, audio_output_manager,
      runtime->GetMetricsManager(), std::move(speech_input_controller),
      std::move(alarm_timer_manager));
}

// The caller supplies the metrics manager directly, so no runtime is needed, unlike for the timer
// alarm or CreateTtsActivity.
std::unique_ptr<Activity> DefaultActivityFactory::CreateStreamingTtsActivity(
    const InternalConfig& config, const vocari::SonderClientConfig& client_config,
    const speech::sonder::TtsServiceRequest& tts_request,
    vocari::TransportFactory* transport_factory, AudioOutputManager* audio_output_manager,
    monitoring::MetricsManager* metrics_manager, ResourceManager* resource_manager,
    DoneCallback done) {
  return std::make_unique<StreamingTtsActivity>(config, client_config, tts_request,
                                                transport_factory, audio_output_manager,
                                                metrics_manager, resource_manager, std::move(done));
}

// Takes the audio itself as a string, so no transport factory, client config or service request is
// involved, in contrast to the streaming variant above.
std::unique_ptr<Activity> DefaultActivityFactory::CreateTtsActivity(
    const std::string& audio, AudioOutputManager* audio_output_manager, LibvocariRuntime* runtime,
    DoneCallback done) {
  return std::make_unique<TtsActivity>(audio, audio_output_manager, runtime, std::move(done));
}

// Differs from CreateVoicelessActivity by two more inputs, the client discourse context and the
// metrics manager. The two application id overrides are neighbours of the same string type, so
// swapping them would still compile; keep their order the same here, in the constructor and at the
// callers.
std::unique_ptr<Activity> DefaultActivityFactory::CreateUserInitiatedVoicelessActivity(
    base::WeakPtr<SpeechInputController> speech_input_controller, SpeechActivityRequest request,
    SonderClientConfigBuilder* config_builder, const std::string& application_id_override,
    const std::string& trigger_application_id_override,
    std::unique_ptr<VocariInputBuilder> input_builder, const std::string& client_discourse_context,
    const std::vector<std::string>& extra_requests, monitoring::MetricsManager* metrics_manager,
    TtsQueueCache* tts_queue_cache, SonderSessionFactory* session_factory,
    ActivityManager* activity_manager, base::OnceClosure start_notification, DoneCallback done) {
  // |start_notification| and |done| are separate one-shot callbacks, and both are moved out here,
  // so the caller keeps no way to run either.
  return std::make_unique<UserInitiatedVoicelessActivity>(
      std::move(speech_input_controller), std::move(request), config_builder,
      application_id_override, trigger_application_id_override, std::move(input_builder),
      client_discourse_context, extra_requests, metrics_manager, tts_queue_cache, session_factory,
      activity_manager, std::move(start_notification), std::move(done));
}

// The activity also receives the activity manager as a raw pointer, so the manager has to remain
// alive for as long as the activity may use it.
std::unique_ptr<Activity> DefaultActivityFactory::CreateVoicelessActivity(
    base::WeakPtr<SpeechInputController> speech_input_controller, SpeechActivityRequest request,
    SonderClientConfigBuilder* config_builder, const std::string& application_id_override,
    const std::string& trigger_application_id_override,
    std::unique_ptr<VocariInputBuilder> input_builder,
    const std::vector<std::string>& extra_requests, TtsQueueCache* tts_queue_cache,
    SonderSessionFactory* session_factory, ActivityManager* activity_manager,
    base::OnceClosure start_notification, DoneCallback done) {
  return std::make_unique<VoicelessActivity>(
      std::move(speech_input_controller), std::move(request), config_builder,
      application_id_override, trigger_application_id_override, std::move(input_builder),
      extra_requests, tts_queue_cache, session_factory, activity_manager,
      std::move(start_notification), std::move(done));
}

// The return type is CallActivityBase because the caller needs EndCall: an ordinary Stop leaves a
// call running. Both arguments may be null, since CallActivity tests each before use.
std::unique_ptr<CallActivityBase> DefaultActivityFactory::CreateCallActivity(
    CommunicationManager* communication_manager, base::OnceClosure start_callback) {
  return std::make_unique<CallActivity>(communication_manager, std::move(start_callback));
}

// |kind| is forwarded as a plain number with no range check, so a value unknown to the activity is
// not caught at this point.
std::unique_ptr<Activity> DefaultActivityFactory::CreateSonderRequestActivity(
    const vocari::SonderClientConfig& client_config, vocari::TransportFactory* transport_factory,
    const std::string& request, int32_t kind, SonderRequestCallback result) {
  return std::make_unique<SonderRequestActivity>(client_config, transport_factory, request, kind,
                                                 std::move(result));
}

// Returns the enrollment base type in place of Activity, which keeps enrollment-specific calls
// available to the caller. |status| is moved into the activity.
std::unique_ptr<SpeakerIdEnrollmentActivityBase>
DefaultActivityFactory::CreateSpeakerIdEnrollmentActivity(
    base::WeakPtr<SpeechInputController> speech_input_controller, LibvocariRuntime* runtime,
    UserInfoManager* user_info_manager, const InternalConfig& config,
    const SpeakerIdEnrollmentConfig& request, EnrollmentStatusCallback status) {
  // Each enrollment gets a new EnrollmentManagerFactory of its own, handed over as a unique_ptr,
  // so two enrollments never share one and the caller has nothing to supply or keep alive for it.
  return std::make_unique<SpeakerIdEnrollmentActivity>(
      std::move(speech_input_controller), runtime, user_info_manager, config, request,
      std::move(status), std::make_unique<EnrollmentManagerFactory>());
}

}  // namespace vocari_client
