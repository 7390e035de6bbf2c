// The activity factory the controller hands the activity manager: every operation
// constructs its concrete activity with the arguments in the order given. The alarm
// operation picks the media alarm or the timer/alarm ringing by the event's media
// flag; the enrollment operation gives the activity a new enrollment manager
// factory of its own.
//
// Stateless; any thread may use it, though the manager only calls it on the
// activity thread, where the activities must be created.
#ifndef INTERNAL_VOCARI_ACTIVITY_DEFAULT_ACTIVITY_FACTORY_H_
#define INTERNAL_VOCARI_ACTIVITY_DEFAULT_ACTIVITY_FACTORY_H_

#include "internal/vocari/activity/activity_factory.h"

namespace vocari_client {

// Hands out activities through the ActivityFactory interface, so the caller can create one without
// knowing its concrete class. The class declares no fields: whatever an activity needs comes in
// with the call, and nothing carries over from one call to the next. Each result is a unique_ptr,
// which leaves the caller to own, start and destroy the activity. The parameter types show what
// changes hands: unique_ptr arguments are given up by the caller, while raw pointers and weak
// pointers transfer no ownership.
class DefaultActivityFactory : public ActivityFactory {
 public:
  DefaultActivityFactory();
  ~DefaultActivityFactory() override;

  // The activity takes its task runner from the calling sequence when it is constructed, so the
  // calling thread decides where the result is delivered. A non-null |done| is owed an answer from
  // then on: destroying the activity unstarted still runs it with {CANCELLED, ""}.
  // |action_processor| is first used in Start and must still be alive then.
  std::unique_ptr<Activity> CreateExecuteActionActivity(ActionProcessor* action_processor,
                                                        const std::string& action_name,
                                                        std::unique_ptr<ActionContext> context,
                                                        ActionDoneCallback done) override;
  std::unique_ptr<Activity> CreateHomeAutomationActivity(
      const InternalConfig& config, vocari::TransportFactory* transport_factory,
      base::OnceCallback<void(const std::string&)> result,
      const std::vector<std::string>& access_tokens, const std::string& request) override;
  // Returns the narrower SpeechActivity so the caller can use that interface without a cast.
  // |input_builder| is used up by the call, so each activity needs a new one.
  std::unique_ptr<SpeechActivity> CreateSpeechRecognitionActivity(
      base::WeakPtr<SpeechInputController> speech_input_controller,
      SonderClientConfigBuilder* config_builder, SpeechActivityRequest request,
      std::unique_ptr<VocariInputBuilder> input_builder, AudioOutputManager* audio_output_manager,
      LibvocariRuntime* runtime, TtsQueueCache* tts_queue_cache,
      UserInfoManager* user_info_manager, SonderSessionFactory* session_factory) override;
  // Both kinds of alarm are built from this one argument list and come back as plain Activity.
  // With event.alarm_schedule.media_alarm set the result is a MediaAlarmActivity; an event of type
  // TIMER without it gives a TimerAlarmActivity.
  std::unique_ptr<Activity> CreateAlarmActivity(
      const TimeEvent& event, const int64_t* default_ring_duration_ms,
      ResourceManager* resource_manager, AudioOutputManager* audio_output_manager,
      LibvocariRuntime* runtime, base::WeakPtr<SpeechInputController> speech_input_controller,
      base::WeakPtr<FiringEventObserver> alarm_timer_manager,
      base::scoped_refptr<base::SequencedTaskRunner> task_runner) override;
  std::unique_ptr<Activity> CreateStreamingTtsActivity(
      const InternalConfig& config, const vocari::SonderClientConfig& client_config,
      const speech::sonder::TtsServiceRequest& tts_request,
      vocari::TransportFactory* transport_factory, AudioOutputManager* audio_output_manager,
      monitoring::MetricsManager* metrics_manager, ResourceManager* resource_manager,
      DoneCallback done) override;
  // Takes the audio itself as a string, so unlike the streaming operation it needs no request,
  // client config or transport factory.
  std::unique_ptr<Activity> CreateTtsActivity(const std::string& audio,
                                              AudioOutputManager* audio_output_manager,
                                              LibvocariRuntime* runtime, DoneCallback done) override;
  // Differs from CreateVoicelessActivity by two extra parameters, |client_discourse_context| and
  // |metrics_manager|. The two application id overrides are adjacent strings, so swapping them
  // still compiles; keep their order when changing a call.
  std::unique_ptr<Activity> CreateUserInitiatedVoicelessActivity(
      base::WeakPtr<SpeechInputController> speech_input_controller, SpeechActivityRequest request,
      SonderClientConfigBuilder* config_builder, const std::string& application_id_override,
      const std::string& trigger_application_id_override,
      std::unique_ptr<VocariInputBuilder> input_builder, const std::string& client_discourse_context,
      const std::vector<std::string>& extra_requests, monitoring::MetricsManager* metrics_manager,
      TtsQueueCache* tts_queue_cache, SonderSessionFactory* session_factory,
      ActivityManager* activity_manager, base::OnceClosure start_notification,
      DoneCallback done) override;
  std::unique_ptr<Activity> CreateVoicelessActivity(
      base::WeakPtr<SpeechInputController> speech_input_controller, SpeechActivityRequest request,
      SonderClientConfigBuilder* config_builder, const std::string& application_id_override,
      const std::string& trigger_application_id_override,
      std::unique_ptr<VocariInputBuilder> input_builder,
      const std::vector<std::string>& extra_requests, TtsQueueCache* tts_queue_cache,
      SonderSessionFactory* session_factory, ActivityManager* activity_manager,
      base::OnceClosure start_notification, DoneCallback done) override;
  std::unique_ptr<CallActivityBase> CreateCallActivity(CommunicationManager* communication_manager,
                                                       base::OnceClosure start_callback) override;
  std::unique_ptr<Activity> CreateSonderRequestActivity(
      const vocari::SonderClientConfig& client_config, vocari::TransportFactory* transport_factory,
      const std::string& request, int32_t kind, SonderRequestCallback result) override;
  // No enrollment manager factory appears among the parameters, so a caller cannot supply or share
  // one through this interface.
  std::unique_ptr<SpeakerIdEnrollmentActivityBase> CreateSpeakerIdEnrollmentActivity(
      base::WeakPtr<SpeechInputController> speech_input_controller, LibvocariRuntime* runtime,
      UserInfoManager* user_info_manager, const InternalConfig& config,
      const SpeakerIdEnrollmentConfig& request, EnrollmentStatusCallback status) override;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTIVITY_DEFAULT_ACTIVITY_FACTORY_H_
