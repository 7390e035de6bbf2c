// Creates every concrete activity for the activity manager. Each operation returns the
// new activity, owned by the caller, and takes over what is passed by move. Borrowed
// pointers must outlive the activity; the manager owns all of them.
#ifndef INTERNAL_VOCARI_ACTIVITY_ACTIVITY_FACTORY_H_
#define INTERNAL_VOCARI_ACTIVITY_ACTIVITY_FACTORY_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "internal/vocari/action/action.h"
#include "internal/vocari/activity/activity.h"
#include "internal/vocari/activity/speech_activity.h"

namespace speech {
namespace sonder {
// Forward declarations are enough for this header, because it names these types only in
// declarations. Code that looks inside them needs their own headers.
class TtsServiceRequest;
}  // namespace sonder
}  // namespace speech

namespace vocari {
struct SonderClientConfig;
class TransportFactory;
}  // namespace vocari

namespace vocari_client {

namespace monitoring {
class MetricsManager;
}  // namespace monitoring

class ActionContext;
class ActionProcessor;
class ActivityManager;
class AudioOutputManager;
class CommunicationManager;
// Reaches the alarm activity as a weak pointer, so it may be gone by the time the alarm wants to
// use it.
class FiringEventObserver;
class LibvocariRuntime;
class ResourceManager;
class SonderClientConfigBuilder;
class SonderSessionFactory;
// Handed over only as a weak pointer, here and in each operation below. An activity must test it
// before each use, since it can become null between two tasks.
class SpeechInputController;
class TimeEvent;
class TtsQueueCache;
class UserInfoManager;
// Passed in a `unique_ptr`, whose destructor needs the full type. Callers and implementations must
// therefore include its header.
class VocariInputBuilder;
struct InternalConfig;
struct SonderRequestResult;
struct SpeakerIdEnrollmentConfig;
struct SpeakerIdEnrollmentStatus;
// Passed by value below. A declaration may do that with an incomplete type, but calling or
// implementing the operation needs the definition.
struct SpeechActivityRequest;

// An interface without state. The returned activity is not yet connected:
// `ActivityManager::AddActivity` sets its delegate, level and wake lock later. A notification sent
// from a constructor is therefore dropped, and work should wait for `Start`.
class ActivityFactory {
 public:
  using DoneCallback = base::OnceCallback<void(bool)>;
  using SonderRequestCallback = base::RepeatingCallback<void(const SonderRequestResult&)>;
  using EnrollmentStatusCallback =
      base::RepeatingCallback<void(const SpeakerIdEnrollmentStatus&)>;

  // Virtual because a concrete factory may be deleted through a pointer to this interface.
  virtual ~ActivityFactory() = default;

  // |action_name| is only borrowed for the call; an activity that needs it in `Start` must keep a
  // copy. |context| and |done| belong to the activity from here on.
  virtual std::unique_ptr<Activity> CreateExecuteActionActivity(
      ActionProcessor* action_processor, const std::string& action_name,
      std::unique_ptr<ActionContext> context, ActionDoneCallback done) = 0;
  // The manager starts all activities on its home-automation level at once, so several of these
  // may be running together and must not rely on being alone. They also hold no wake lock.
  virtual std::unique_ptr<Activity> CreateHomeAutomationActivity(
      const InternalConfig& config, vocari::TransportFactory* transport_factory,
      base::OnceCallback<void(const std::string&)> result,
      const std::vector<std::string>& access_tokens, const std::string& request) = 0;
  // The activity must derive from `SpeechActivity`.
  virtual std::unique_ptr<SpeechActivity> CreateSpeechRecognitionActivity(
      base::WeakPtr<SpeechInputController> speech_input_controller,
      SonderClientConfigBuilder* config_builder, SpeechActivityRequest request,
      std::unique_ptr<VocariInputBuilder> input_builder, AudioOutputManager* audio_output_manager,
      LibvocariRuntime* runtime, TtsQueueCache* tts_queue_cache,
      UserInfoManager* user_info_manager, SonderSessionFactory* session_factory) = 0;
  // |default_ring_duration_ms| points into the manager's configuration.
  virtual std::unique_ptr<Activity> CreateAlarmActivity(
      const TimeEvent& event, const int64_t* default_ring_duration_ms,
      ResourceManager* resource_manager, AudioOutputManager* audio_output_manager,
      LibvocariRuntime* runtime, base::WeakPtr<SpeechInputController> speech_input_controller,
      base::WeakPtr<FiringEventObserver> alarm_timer_manager,
      base::scoped_refptr<base::SequencedTaskRunner> task_runner) = 0;
  // The configuration and the request come by reference and may end with the call, whereas the
  // activity starts in a later task. It has to copy what it needs from them.
  virtual std::unique_ptr<Activity> CreateStreamingTtsActivity(
      const InternalConfig& config, const vocari::SonderClientConfig& client_config,
      const speech::sonder::TtsServiceRequest& tts_request,
      vocari::TransportFactory* transport_factory, AudioOutputManager* audio_output_manager,
      monitoring::MetricsManager* metrics_manager, ResourceManager* resource_manager,
      DoneCallback done) = 0;
  // Takes |audio| directly and gets neither a transport factory nor a client configuration, unlike
  // the streaming variant.
  virtual std::unique_ptr<Activity> CreateTtsActivity(const std::string& audio,
                                                      AudioOutputManager* audio_output_manager,
                                                      LibvocariRuntime* runtime,
                                                      DoneCallback done) = 0;
  // |input_builder| may be null; |start_notification| and |done| may be empty.
  virtual std::unique_ptr<Activity> CreateUserInitiatedVoicelessActivity(
      base::WeakPtr<SpeechInputController> speech_input_controller, SpeechActivityRequest request,
      SonderClientConfigBuilder* config_builder, const std::string& application_id_override,
      const std::string& trigger_application_id_override,
      std::unique_ptr<VocariInputBuilder> input_builder, const std::string& client_discourse_context,
      const std::vector<std::string>& extra_requests, monitoring::MetricsManager* metrics_manager,
      TtsQueueCache* tts_queue_cache, SonderSessionFactory* session_factory,
      ActivityManager* activity_manager, base::OnceClosure start_notification,
      DoneCallback done) = 0;
  // |tts_queue_cache| is null when the request may not speak.
  virtual std::unique_ptr<Activity> CreateVoicelessActivity(
      base::WeakPtr<SpeechInputController> speech_input_controller, SpeechActivityRequest request,
      SonderClientConfigBuilder* config_builder, const std::string& application_id_override,
      const std::string& trigger_application_id_override,
      std::unique_ptr<VocariInputBuilder> input_builder,
      const std::vector<std::string>& extra_requests, TtsQueueCache* tts_queue_cache,
      SonderSessionFactory* session_factory, ActivityManager* activity_manager,
      base::OnceClosure start_notification, DoneCallback done) = 0;
  // The call activity runs |start_callback| when it first becomes foreground.
  virtual std::unique_ptr<CallActivityBase> CreateCallActivity(
      CommunicationManager* communication_manager, base::OnceClosure start_callback) = 0;
  // |kind|: 0 get settings UI, 1 update settings UI, 2 zero state.
  virtual std::unique_ptr<Activity> CreateSonderRequestActivity(
      const vocari::SonderClientConfig& client_config, vocari::TransportFactory* transport_factory,
      const std::string& request, int32_t kind, SonderRequestCallback result) = 0;
  // |status| is repeating, so progress can be reported many times during one enrollment. The end
  // of the activity is a separate matter and still has to be told to the manager with
  // `ReportDone`.
  virtual std::unique_ptr<SpeakerIdEnrollmentActivityBase> CreateSpeakerIdEnrollmentActivity(
      base::WeakPtr<SpeechInputController> speech_input_controller, LibvocariRuntime* runtime,
      UserInfoManager* user_info_manager, const InternalConfig& config,
      const SpeakerIdEnrollmentConfig& request, EnrollmentStatusCallback status) = 0;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTIVITY_ACTIVITY_FACTORY_H_
