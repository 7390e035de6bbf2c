// The activity manager's construction and its public operations. Each operation
// called off the activity thread posts itself there, bound to the manager's weak
// pointer, and returns; on the activity thread it does its work at once.
#include <string>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/callback_helpers.h"
#include "base/hash/md5.h"
#include "base/location.h"
#include "base/logging.h"
#include "internal/sonderclient/proto/synthesizer.pb.h"
#include "internal/sonderclient/sonder_client_config.h"
#include "internal/sonderclient/transport/grpc_transport_factory.h"
#include "internal/sonderclient/transport/transport.h"
#include "internal/vocari/action/action_processor.h"
#include "internal/vocari/action/conversation_context.h"
#include "internal/vocari/action/tts/tts_queue.h"
#include "internal/vocari/activity/activity_factory.h"
#include "internal/vocari/activity/activity_manager.h"

#include <memory>
#include "internal/vocari/activity/speech/sonder_client_config_builder.h"
#include "internal/vocari/activity/speech/sonder_session_factory.h"
#include "internal/vocari/activity/speech/vocari_input_builder.h"
#include "internal/vocari/activity/speech_activity.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/controller/glint_api_delegate.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "internal/vocari/controller/vocari_manager_internal.h"
#include "internal/vocari/resources/resource_manager.h"
#include "internal/vocari/scheduler/time_event.h"
#include "internal/vocari/speech/speech_activity_request.h"
#include "internal/vocari/utils/hotword_utils.h"
#include "shared/utils/log_helpers.h"
#include "shared/utils/voiceless_options.h"
#include "speech/audio/base/audio_buffer.h"

// Re-posts the running operation to the activity thread with the given bound
// arguments when called elsewhere; drops it after shutdown.
#define REPOST_TO_ACTIVITY_THREAD(name, ...)                                           \
  do {                                                                                 \
    if (!OnActivityThread()) {                                                         \
      task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION(name),                   \
                             base::BindOnce(__VA_ARGS__));                             \
      return;                                                                          \
    }                                                                                  \
    if (!Accepting()) return;                                                          \
  } while (0)

namespace vocari_client {
namespace {

// Queue keys for AddActivity and StopAllActivitiesAtLevel, where a lower number wins. They must
// agree with the level table in the header, because the rules for shared slots, level 8 and wake
// locks are stated there by number.
constexpr int32_t kEnrollmentLevel = 0;
constexpr int32_t kSpeechLevel = 1;
constexpr int32_t kTtsLevel = 2;
constexpr int32_t kRingInfoLevel = 3;
constexpr int32_t kCallLevel = 4;
constexpr int32_t kActionLevel = 5;
constexpr int32_t kVoicelessLevel = 6;
constexpr int32_t kAlarmLevel = 7;
constexpr int32_t kHomeAutomationLevel = 8;
constexpr int32_t kSonderRequestLevel = 9;

// The state that StartSpeakerIdEnrollment reports when it refuses to start during a call.
constexpr int32_t kEnrollmentFailure = 7;
// Continues the numbering of request kinds after 0 (get settings UI) and 1 (update settings UI).
// All three go through StartSonderRequest, so a new kind must not reuse these values.
constexpr int32_t kZeroStateKind = 2;

// Adapts a repeating closure to the one-shot closure the factory takes. The voiceless operation
// binds its argument to this function, which leaves the caller's options unchanged.
void RunStartFunction(base::RepeatingClosure start) { start.Run(); }

}  // namespace

unsigned ActivityManager::dropped_audio_log_counter_ = 0;

// Builds the collaborators in dependency order: the session factory receives raw pointers to the
// action processor, the conversation context and the transport factory, so those three must exist
// first. They are also declared before it in the class, so it is destroyed before they are.
ActivityManager::ActivityManager(LibvocariRuntime* runtime,
                                 LocalMessageChannel* local_message_channel,
                                 net::AddressTracker* address_tracker,
                                 ResourceManager* resource_manager, const InternalConfig& config,
                                 AudioOutputManager* audio_output_manager,
                                 UserInfoManager* user_info_manager, PowerManager* power_manager,
                                 DisplayDelegate* display_delegate,
                                 CommunicationManager* communication_manager,
                                 std::unique_ptr<ActivityFactory> activity_factory,
                                 base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                                 base::TimeDelta shutdown_grace_period)
    : runtime_(runtime),
      local_message_channel_(local_message_channel),
      address_tracker_(address_tracker),
      resource_manager_(resource_manager),
      audio_output_manager_(audio_output_manager),
      user_info_manager_(user_info_manager),
      display_delegate_(display_delegate),
      communication_manager_(communication_manager),
      activity_factory_(std::move(activity_factory)),
      hotword_utils_(std::make_unique<vocari::HotwordUtils>()),
      task_runner_(std::move(task_runner)),
      power_manager_(power_manager),
      shutdown_grace_period_(shutdown_grace_period) {
  CHECK(task_runner_);
  CHECK(runtime_);
  // A manager built here has a factory. The null checks on the factory in the operations below
  // serve the other constructor, which supplies none.
  CHECK(activity_factory_);
  action_processor_ = ActionProcessor::Create(runtime_->GetMetricsManager());
  conversation_context_ = std::make_unique<ConversationContext>();
  tts_queue_cache_ = std::make_unique<TtsQueueCache>();
  // Must come after the conversation context, whose pointer the builder receives, and before
  // Reconfigure, which returns early while there is no builder. Off the activity thread both calls
  // are posted, and the sequenced runner keeps them in this order.
  InitializeSonderClientConfigBuilder();
  // A local stand-in of the speech service may be reached in plaintext; the factory
  // accepts only a loopback address for that and never sends it a token.
  vocari::GrpcTransportSettings transport_settings;
  if (config.allow_loopback_plaintext)
    transport_settings.plaintext_test_target = config.sonder_grpc_server_uri;
  transport_factory_ = vocari::CreateGrpcTransportFactory(transport_settings);
  session_factory_ = std::make_unique<SonderSessionFactory>(
      runtime_, local_message_channel_, address_tracker_, resource_manager_,
      action_processor_.get(), audio_output_manager_, user_info_manager_,
      conversation_context_.get(), transport_factory_.get());
  // Passes the caller's config on, because config_ is still default-constructed at this point and
  // is filled by this call. Off the activity thread that happens in a posted task, which holds its
  // own copy.
  Reconfigure(config);
}

void ActivityManager::InitializeSonderClientConfigBuilder() {
  // Elsewhere than on the activity thread the macro posts this same method and returns from it.
  // The posted run then passes the thread check and carries on below. The weak pointer turns the
  // task into a no-op once the manager is gone.
  REPOST_TO_ACTIVITY_THREAD("InitializeSonderClientConfigBuilder",
                            &ActivityManager::InitializeSonderClientConfigBuilder,
                            weak_factory_.GetWeakPtr());
  sonder_client_config_builder_ = std::make_unique<SonderClientConfigBuilder>(
      runtime_->GetMetricsManager(), user_info_manager_, conversation_context_.get());
}

void ActivityManager::Reconfigure(const InternalConfig& config) {
  // Binding copies the config, so the caller's object may be changed or destroyed as soon as this
  // returns.
  REPOST_TO_ACTIVITY_THREAD("Reconfigure", &ActivityManager::Reconfigure,
                            weak_factory_.GetWeakPtr(), config);
  if (!sonder_client_config_builder_) return;  // The scheduling core alone.
  // Kept as a member because later operations read it when they create input builders and
  // activities. A new config therefore reaches requests created afterwards through this field.
  config_ = config;
  sonder_client_config_builder_->SetManagerConfig(config_);
  std::string hotword_model;
  // A missing resource manager and a failed lookup are treated alike. The path is cleared in case
  // the failed call had written to it, and the steps below still run, so the id of a previous
  // model does not stay in the builder.
  if (!resource_manager_ || !resource_manager_->GetHotwordModel(&hotword_model))
    hotword_model.clear();
  // Without hotword utilities the id is empty, and it is still handed to the builder.
  const std::string model_id = hotword_utils_ ? hotword_utils_->GetModelId(hotword_model) : "";
  LOG(INFO) << "Hotword model id: " << model_id;
  sonder_client_config_builder_->SetHotwordModelId(model_id);
}

void ActivityManager::SetAlarmTimerManager(base::WeakPtr<FiringEventObserver> alarm_timer_manager) {
  alarm_timer_manager_ = std::move(alarm_timer_manager);
}

void ActivityManager::SetSpeechProcessor(
    base::WeakPtr<SpeechInputController> speech_input_controller) {
  speech_input_controller_ = std::move(speech_input_controller);
}

void ActivityManager::SetFiringEventObserver(base::WeakPtr<FiringEventObserver> observer) {
  // Both names set the same member. Neither posts, so the new observer is in place when the call
  // returns; alarms created later receive it.
  SetAlarmTimerManager(std::move(observer));
}

void ActivityManager::SetSpeechInputController(base::WeakPtr<SpeechInputController> controller) {
  SetSpeechProcessor(std::move(controller));
}

void ActivityManager::AddExtraExperimentIds(const std::vector<std::string>& ids) {
  // The ids are copied into the task. Additions and removals posted from one thread keep their
  // order on the runner, so adding and then removing an id ends with it removed.
  REPOST_TO_ACTIVITY_THREAD("AddExtraExperimentIds", &ActivityManager::AddExtraExperimentIds,
                            weak_factory_.GetWeakPtr(), ids);
  if (sonder_client_config_builder_) sonder_client_config_builder_->AddExtraExperimentIds(ids);
}

void ActivityManager::RemoveExtraExperimentIds(const std::vector<std::string>& ids) {
  REPOST_TO_ACTIVITY_THREAD("RemoveExtraExperimentIds",
                            &ActivityManager::RemoveExtraExperimentIds,
                            weak_factory_.GetWeakPtr(), ids);
  if (sonder_client_config_builder_) sonder_client_config_builder_->RemoveExtraExperimentIds(ids);
}

void ActivityManager::RegisterActionModule(ActionModule* module) {
  // The raw pointer travels in the posted task, so the module must stay alive until that task has
  // run and for as long as the processor uses it. Modules posted from one thread are registered in
  // the order of the calls.
  REPOST_TO_ACTIVITY_THREAD("RegisterActionModule", &ActivityManager::RegisterActionModule,
                            weak_factory_.GetWeakPtr(), module);
  if (action_processor_ && module) action_processor_->RegisterModule(module);
}

void ActivityManager::GetActionModuleContexts(
    const std::vector<std::string>& module_names,
    base::OnceCallback<void(const std::vector<ModuleContext>&)> done) {
  REPOST_TO_ACTIVITY_THREAD("GetActionModuleContexts",
                            &ActivityManager::GetActionModuleContexts,
                            weak_factory_.GetWeakPtr(), module_names, std::move(done));
  // Running a null OnceCallback is a fatal error, so a caller that passes none ends here.
  if (!done) return;
  // The callback runs on the activity thread, whichever thread asked. Without a processor it still
  // runs, with an empty list, so the caller is not left waiting.
  std::move(done).Run(action_processor_ ? action_processor_->GetModuleContexts(module_names)
                                        : std::vector<ModuleContext>());
}

// Gives a request its own builder, made from config_ as it stands now. The other arguments are
// borrowed pointers to objects of the manager or its owner. Call it on the activity thread, where
// config_ is written.
std::unique_ptr<VocariInputBuilder> ActivityManager::CreateInputBuilder() {
  return std::make_unique<VocariInputBuilder>(config_, action_processor_.get(),
                                              conversation_context_.get(), audio_output_manager_,
                                              display_delegate_, runtime_);
}

// Routes a hotword either to the running enrollment or to a new speech activity. The request is
// moved into the posted task, so off the activity thread this call uses it up.
void ActivityManager::HandleDetectedHotword(SpeechActivityRequest request) {
  REPOST_TO_ACTIVITY_THREAD("HandleDetectedHotword", &ActivityManager::HandleDetectedHotword,
                            weak_factory_.GetWeakPtr(), std::move(request));
  if (!activity_factory_) return;
  if (speaker_id_enrollment_activity_) {
    // During an enrollment every hotword belongs to it.
    speaker_id_enrollment_activity_->HandleDetectedHotword(std::move(request));
    return;
  }
  std::unique_ptr<VocariInputBuilder> input_builder = CreateInputBuilder();
  // The builder gets a copy. The request itself is moved into the factory call below, so this line
  // has to come first.
  input_builder->SetSpeechActivityRequest(request);
  std::unique_ptr<SpeechActivity> activity = activity_factory_->CreateSpeechRecognitionActivity(
      speech_input_controller_, sonder_client_config_builder_.get(), std::move(request),
      std::move(input_builder), audio_output_manager_, runtime_, tts_queue_cache_.get(),
      user_info_manager_, session_factory_.get());
  if (!activity) return;
  // Taken before ownership moves into the queue, after which the local pointer is empty. It
  // replaces the pointer to an earlier turn, so from here on recognition audio and screen context
  // go to the newest activity, even if an older one is still queued.
  speech_activity_ = activity->GetSpeechWeakPtr();
  AddUserInitiatedActivity(std::move(activity));
}

bool ActivityManager::HasActiveSpeechActivity() {
  // A weak pointer tests false once its activity is destroyed, so nothing has to reset these
  // members. Of the operations here, HandleDetectedHotword alone sets speech_activity_; a
  // voiceless request on the speech level does not make this true.
  return speech_activity_ || speaker_id_enrollment_activity_;
}

void ActivityManager::OnAsrAudioData(int32_t ignored,
                                     std::unique_ptr<speech::audio::AudioBuffer> buffer) {
  // The buffer's ownership moves into the task. If the manager is gone before the task runs, the
  // buffer is freed together with it.
  REPOST_TO_ACTIVITY_THREAD("OnAsrAudioData", &ActivityManager::OnAsrAudioData,
                            weak_factory_.GetWeakPtr(), ignored, std::move(buffer));
  // Enrollment is asked first, the same precedence HandleDetectedHotword uses, so hotword and
  // audio reach the same activity. Swapping the branches would send enrollment audio to an older
  // speech turn that still exists.
  if (speaker_id_enrollment_activity_) {
    speaker_id_enrollment_activity_->HandleAsrAudioData(std::move(buffer));
  } else if (speech_activity_) {
    speech_activity_->OnAsrAudioData(std::move(buffer));
  } else if (vocari::ShouldLogEveryN(&dropped_audio_log_counter_, 50)) {
    LOG(ERROR) << "Got audio data when there's no active speech activity";
  }
}

// Stops the whole speech level, including queued turns and user-initiated voiceless requests,
// which share that level. CancelSpeechRecognitionActivity stops just the front one.
void ActivityManager::StopAllSpeechRecognitionActivities() {
  REPOST_TO_ACTIVITY_THREAD("StopAllSpeechRecognitionActivities",
                            &ActivityManager::StopAllSpeechRecognitionActivities,
                            weak_factory_.GetWeakPtr());
  StopAllActivitiesAtLevel(kSpeechLevel, StopReason::OTHER);
}

void ActivityManager::CancelSpeechRecognitionActivity() {
  REPOST_TO_ACTIVITY_THREAD("CancelSpeechRecognitionActivity",
                            &ActivityManager::CancelSpeechRecognitionActivity,
                            weak_factory_.GetWeakPtr());
  // Uses find because indexing the map, as QueueAt does, would insert an empty queue for a level
  // that has not been used. The empty check is needed as well, since front() on an empty deque is
  // undefined.
  auto it = activities_.find(kSpeechLevel);
  if (it != activities_.end() && !it->second.empty())
    StopActivityIfRunning(it->second.front().get(), StopReason::OTHER);
}

void ActivityManager::ExecuteVoicelessRequest(const vocari::api::Interaction& interaction,
                                              const std::string& description,
                                              const vocari::VoicelessOptions& options,
                                              DoneCallback done) {
  // No thread check is needed here: the called form posts itself if necessary, so the request
  // crosses threads once.
  ExecuteVoicelessRequestWithClientDiscourseContext(interaction, std::string(), description,
                                                    options, std::move(done));
}

// Turns an interaction into an activity in three steps: choose the level and whether speech is
// allowed, fill the builder and the request from the options, then create the user-initiated or
// the background kind. Callers may be on any thread, since the interaction, the strings and the
// options are copied into the task.
void ActivityManager::ExecuteVoicelessRequestWithClientDiscourseContext(
    const vocari::api::Interaction& interaction, const std::string& client_discourse_context,
    const std::string& description, const vocari::VoicelessOptions& options, DoneCallback done) {
  REPOST_TO_ACTIVITY_THREAD("ExecuteVoicelessRequestWithClientDiscourseContext",
                            &ActivityManager::ExecuteVoicelessRequestWithClientDiscourseContext,
                            weak_factory_.GetWeakPtr(), interaction, client_discourse_context,
                            description, options, std::move(done));
  if (!activity_factory_) return;
  const std::string name = GetInteractionName(interaction);
  // A user-initiated request may speak regardless of the config; for others the interaction and
  // the config decide.
  const bool allow_tts = options.user_initiated || IsTtsAllowedForInteraction(interaction, config_);
  int32_t level = kVoicelessLevel;
  // Ring info gets ahead of the call on level 4 when three things hold: a call is active, speech
  // is allowed and the interaction is ring info. With all three a background request gets level 3;
  // if one is missing it gets level 6. User-initiated requests do not use this value.
  if (call_activity_ && allow_tts && IsRingInfoInteraction(interaction)) level = kRingInfoLevel;

  LOG(INFO) << "Opening voiceless connection, interaction='" << name << "', description='"
            << description << "', allow_tts=" << (allow_tts ? 1 : 0)
            << ", is_user_initiated=" << (options.user_initiated ? 1 : 0)
            << ", force_guest_mode=" << (options.force_guest_mode ? 1 : 0);

  if (runtime_->HasGlintApiDelegate()) {
    // The metric takes a 32-bit number, so the name's hash is cut to its low 32 bits and then read
    // as signed. For example, a hash of 0x00000001FFFFFFFF becomes 0xFFFFFFFF and is reported as
    // -1.
    const uint32_t hash = static_cast<uint32_t>(base::MD5Prefix64(name));
    runtime_->GetGlintApiDelegate()->RecordMetric(
        options.user_initiated ? "Glint.Vocari.Voiceless.UserInitiated"
                               : "Glint.Vocari.Voiceless.NonUserInitiated",
        1, static_cast<int32_t>(hash));
  }

  std::unique_ptr<VocariInputBuilder> input_builder = CreateInputBuilder();
  input_builder->SetInteraction(interaction, options.conversation_token,
                                options.conversation_state);
  // Modes 1 and 2 pass through and other values become 0; a mode of 5, for example, is sent as 0.
  input_builder->SetDevicePropertiesMode(options.mode == 1 || options.mode == 2 ? options.mode
                                                                               : 0);

  SpeechActivityRequest request;
  request.service_name = "vocari-voiceless";
  request.force_guest_mode = options.force_guest_mode;
  request.impersonation_id_info = options.extra_text1;
  // Assigned only when given, so that otherwise the request keeps its own default user id.
  if (!options.extra_text2.empty()) request.user_id = options.extra_text2;
  // The score means something only together with the speaker it belongs to, so both are set or
  // neither is.
  if (!options.speaker.empty()) {
    request.face_id_user_id = options.speaker;
    request.face_id_score = options.speaker_score;
  }

  base::OnceClosure start_notification;
  // Despite its name, on_done is passed as the start notification; completion is reported through
  // the separate done argument. With no closure set the notification stays null, because binding a
  // null one would fail when run.
  if (options.on_done) start_notification = base::BindOnce(&RunStartFunction, options.on_done);

  // This kind goes through AddUserInitiatedActivity instead of a level chosen here. It gets the
  // TTS cache unconditionally, which fits allow_tts being true whenever user_initiated is.
  if (options.user_initiated) {
    request.trigger_kind = options.kind;
    std::unique_ptr<Activity> activity = activity_factory_->CreateUserInitiatedVoicelessActivity(
        speech_input_controller_, std::move(request), sonder_client_config_builder_.get(),
        std::string(), options.activity_label, std::move(input_builder),
        client_discourse_context, std::vector<std::string>(), runtime_->GetMetricsManager(),
        tts_queue_cache_.get(), session_factory_.get(), this, std::move(start_notification),
        std::move(done));
    if (activity) AddUserInitiatedActivity(std::move(activity));
    return;
  }
  // Without permission to speak, the activity gets a null TTS cache; this is how allow_tts takes
  // effect on a background request.
  std::unique_ptr<Activity> activity = activity_factory_->CreateVoicelessActivity(
      speech_input_controller_, std::move(request), sonder_client_config_builder_.get(),
      std::string(), options.activity_label, std::move(input_builder), std::vector<std::string>(),
      allow_tts ? tts_queue_cache_.get() : nullptr, session_factory_.get(), this,
      std::move(start_notification), std::move(done));
  if (activity) AddActivity(level, std::move(activity));
}

void ActivityManager::ExecuteScreenContextRequest(std::vector<std::string> requests) {
  REPOST_TO_ACTIVITY_THREAD("ExecuteScreenContextRequest",
                            &ActivityManager::ExecuteScreenContextRequest,
                            weak_factory_.GetWeakPtr(), std::move(requests));
  if (!activity_factory_) return;
  // A running speech turn takes the requests itself, so no second activity competes with it for
  // the speech level.
  if (speech_activity_) {
    LOG(INFO) << "Using active speech activity to send screen context request";
    speech_activity_->SendScreenContextRequests(requests);
    return;
  }
  SpeechActivityRequest request;
  request.service_name = "penna";
  // The null argument is the input builder: the content of this request is the list of context
  // requests. Nobody waits for the outcome, so the start and done callbacks are empty.
  std::unique_ptr<Activity> activity = activity_factory_->CreateUserInitiatedVoicelessActivity(
      speech_input_controller_, std::move(request), sonder_client_config_builder_.get(),
      "screen-search", std::string(), nullptr, std::string(), requests,
      runtime_->GetMetricsManager(), tts_queue_cache_.get(), session_factory_.get(), this,
      base::OnceClosure(), DoneCallback());
  if (activity) AddUserInitiatedActivity(std::move(activity));
}

// Refuses during a call, otherwise clears the way and queues the enrollment on the highest level.
// The status callback is repeating because it serves for progress as well as for the refusal.
void ActivityManager::StartSpeakerIdEnrollment(const SpeakerIdEnrollmentConfig& request,
                                               EnrollmentStatusCallback status) {
  REPOST_TO_ACTIVITY_THREAD("StartSpeakerIdEnrollment",
                            &ActivityManager::StartSpeakerIdEnrollment,
                            weak_factory_.GetWeakPtr(), request, status);
  if (!activity_factory_) return;
  if (call_activity_) {
    // The refusal is reported at once on the activity thread, before anything has been stopped, so
    // the call and other activities are untouched. The counts are -1 because no utterances were
    // requested or recorded.
    LOG(INFO) << "Cannot start speaker id enrollment due to on-going call.";
    SpeakerIdEnrollmentStatus failure;
    failure.state = kEnrollmentFailure;
    failure.error_code = 0;
    failure.total_utterances = -1;
    failure.recorded_utterances = -1;
    failure.reserved = 0;
    if (status) status.Run(failure);
    return;
  }
  LOG(INFO) << "Starting speaker id enrollment";
  // Already on the activity thread, so this runs at once and does not post. The earlier enrollment
  // is told to stop before the weak pointer below is replaced; afterwards StopSpeakerIdEnrollment
  // could no longer detect it through that pointer.
  StopSpeakerIdEnrollment(base::DoNothing());
  // Whatever holds the foreground is stopped, whichever level it is on, so that the enrollment
  // does not have to wait for it to finish.
  if (foreground_activity_) StopActivityIfRunning(foreground_activity_, StopReason::OTHER);
  std::unique_ptr<SpeakerIdEnrollmentActivityBase> activity =
      activity_factory_->CreateSpeakerIdEnrollmentActivity(
          speech_input_controller_, runtime_, user_info_manager_, config_, request, status);
  // If the factory returns nothing, the earlier enrollment and the foreground activity have
  // already been stopped and stay so.
  if (!activity) return;
  // Set before the move into the queue. From this point hotwords and recognition audio are routed
  // to the enrollment.
  speaker_id_enrollment_activity_ = activity->GetWeakPtr();
  AddActivity(kEnrollmentLevel, std::move(activity));
}

void ActivityManager::StopSpeakerIdEnrollment(base::RepeatingClosure done) {
  REPOST_TO_ACTIVITY_THREAD("StopSpeakerIdEnrollment", &ActivityManager::StopSpeakerIdEnrollment,
                            weak_factory_.GetWeakPtr(), std::move(done));
  // With no enrollment alive there is nothing to stop, and the callback still runs below.
  if (speaker_id_enrollment_activity_) {
    LOG(INFO) << "Stopping existing activity";
    StopAllActivitiesAtLevel(kEnrollmentLevel, StopReason::OTHER);
  }
  // Runs on the activity thread after the stop request has been made. Nothing here waits for the
  // activity to report done, so the callback must not assume that it has been destroyed.
  if (done) done.Run();
}

void ActivityManager::StopAllTts() {
  REPOST_TO_ACTIVITY_THREAD("StopAllTts", &ActivityManager::StopAllTts,
                            weak_factory_.GetWeakPtr());
  // Stops the queued and playing activities first and then cancels the output streams of the TTS
  // type. The second step also covers speech that is playing without an activity on this level.
  StopAllActivitiesAtLevel(kTtsLevel, StopReason::OTHER);
  if (audio_output_manager_) audio_output_manager_->CancelStreams(vocari::OutputStreamType::TTS);
}

void ActivityManager::SynthesizeAndPlayTts(const speech::sonder::TtsServiceRequest& tts_request,
                                           DoneCallback done) {
  REPOST_TO_ACTIVITY_THREAD("SynthesizeAndPlayTts", &ActivityManager::SynthesizeAndPlayTts,
                            weak_factory_.GetWeakPtr(), tts_request, std::move(done));
  if (!activity_factory_) return;
  SpeechActivityRequest request;
  request.service_name = "synthesizer";
  vocari::SonderClientConfig client_config;
  // Builds a config for this one request, so current experiment ids and settings apply. The
  // builder needs no null check: the constructor that supplies the factory also sets up the
  // builder ahead of later tasks.
  sonder_client_config_builder_->Build(&client_config, std::string(), std::string(), request,
                                       nullptr);
  std::unique_ptr<Activity> activity = activity_factory_->CreateStreamingTtsActivity(
      config_, client_config, tts_request, transport_factory_.get(), audio_output_manager_,
      runtime_->GetMetricsManager(), resource_manager_, std::move(done));
  // One already queued or playing is not stopped: the new one waits behind it.
  if (activity) AddActivity(kTtsLevel, std::move(activity));
}

void ActivityManager::PlayAudioAsTts(const std::string& audio, DoneCallback done) {
  REPOST_TO_ACTIVITY_THREAD("PlayAudioAsTts", &ActivityManager::PlayAudioAsTts,
                            weak_factory_.GetWeakPtr(), audio, std::move(done));
  if (!activity_factory_) return;
  // Unlike SynthesizeAndPlayTts, which queues behind earlier speech, ready-made audio replaces
  // what is on the level. The stop must precede AddActivity, or it would hit the new activity too.
  StopAllActivitiesAtLevel(kTtsLevel, StopReason::OTHER);
  std::unique_ptr<Activity> activity = activity_factory_->CreateTtsActivity(
      audio, audio_output_manager_, runtime_, std::move(done));
  if (activity) AddActivity(kTtsLevel, std::move(activity));
}

void ActivityManager::StartAlarmSound(const TimeEvent& event) {
  REPOST_TO_ACTIVITY_THREAD("StartAlarmSound", &ActivityManager::StartAlarmSound,
                            weak_factory_.GetWeakPtr(), event);
  if (!activity_factory_) return;
  // A ringing alarm or timer gives way to the new one.
  StopAllActivitiesAtLevel(kAlarmLevel, StopReason::PREEMPTED);
  // The builder owns its own copy of the event, so requests built while the alarm rings can refer
  // to it. It is set after the old alarm has been told to stop and replaces the old alarm's event.
  sonder_client_config_builder_->SetActiveTimeEvent(std::make_unique<TimeEvent>(event));
  // The ring duration is passed as a pointer into config_. Reconfigure assigns to that same
  // object, so the address stays valid as long as the manager lives, though the value behind it
  // can change.
  std::unique_ptr<Activity> activity = activity_factory_->CreateAlarmActivity(
      event, &config_.default_ring_duration_ms, resource_manager_, audio_output_manager_,
      runtime_, speech_input_controller_, alarm_timer_manager_, task_runner_);
  if (activity) AddActivity(kAlarmLevel, std::move(activity));
}

void ActivityManager::CancelTimerAlarmActivity() {
  REPOST_TO_ACTIVITY_THREAD("CancelTimerAlarmActivity",
                            &ActivityManager::CancelTimerAlarmActivity,
                            weak_factory_.GetWeakPtr());
  // Cleared first and unconditionally, so requests built from now on no longer mention the event,
  // even if no alarm activity is queued.
  if (sonder_client_config_builder_) sonder_client_config_builder_->SetActiveTimeEvent(nullptr);
  auto it = activities_.find(kAlarmLevel);
  if (it != activities_.end() && !it->second.empty())
    StopActivityIfRunning(it->second.front().get(), StopReason::OTHER);
}

void ActivityManager::ExecuteAction(const std::string& action_name,
                                    std::unique_ptr<ActionContext> context,
                                    ActionDoneCallback done) {
  // The context is moved because it has a single owner, while done is copied into the task. In the
  // posted run both are handed to the activity.
  REPOST_TO_ACTIVITY_THREAD("ExecuteAction", &ActivityManager::ExecuteAction,
                            weak_factory_.GetWeakPtr(), action_name, std::move(context), done);
  if (!activity_factory_) return;
  std::unique_ptr<Activity> activity = activity_factory_->CreateExecuteActionActivity(
      action_processor_.get(), action_name, std::move(context), std::move(done));
  if (activity) AddActivity(kActionLevel, std::move(activity));
}

void ActivityManager::ExecuteHomeAutomationRequest(
    const InternalConfig& config, base::OnceCallback<void(const std::string&)> done,
    const std::vector<std::string>& access_tokens, const std::string& request) {
  // Uses the config given with the request, not config_, so a Reconfigure that runs before this
  // task does not alter it.
  REPOST_TO_ACTIVITY_THREAD("ExecuteHomeAutomationRequest",
                            &ActivityManager::ExecuteHomeAutomationRequest,
                            weak_factory_.GetWeakPtr(), config, std::move(done), access_tokens,
                            request);
  if (!activity_factory_) return;
  std::unique_ptr<Activity> activity = activity_factory_->CreateHomeAutomationActivity(
      config, transport_factory_.get(), std::move(done), access_tokens, request);
  if (activity) AddActivity(kHomeAutomationLevel, std::move(activity));
}

void ActivityManager::StartCall(base::OnceClosure start_callback) {
  // StartCall is overloaded, so its address alone is ambiguous; the cast picks the form that takes
  // a closure. The same is done for EndCall and the two Sonder request forms.
  REPOST_TO_ACTIVITY_THREAD(
      "StartCall", static_cast<void (ActivityManager::*)(base::OnceClosure)>(&ActivityManager::StartCall),
      weak_factory_.GetWeakPtr(), std::move(start_callback));
  if (!activity_factory_) return;
  if (call_activity_) {
    // A call activity ignores Stop: left queued, it would hold its level until shutdown.
    LOG(WARNING) << "Starting a call while another is active; ending the earlier one.";
    call_activity_->EndCall(base::DoNothing());
    // Dropped at once, because the old activity may live on until it reports done. If the factory
    // then returns nothing, the manager has no current call and a later EndCall takes its no-call
    // path.
    call_activity_ = base::WeakPtr<CallActivityBase>();
  }
  std::unique_ptr<CallActivityBase> activity =
      activity_factory_->CreateCallActivity(communication_manager_, std::move(start_callback));
  if (!activity) return;
  // While this pointer is alive, enrollments are refused and ring info may use level 3.
  call_activity_ = activity->GetWeakPtr();
  AddActivity(kCallLevel, std::move(activity));
}

void ActivityManager::EndCall(base::OnceClosure done) {
  REPOST_TO_ACTIVITY_THREAD(
      "EndCall", static_cast<void (ActivityManager::*)(base::OnceClosure)>(&ActivityManager::EndCall),
      weak_factory_.GetWeakPtr(), std::move(done));
  if (!call_activity_) {
    LOG(ERROR) << "Tried to stop call without an active call.";
    // A missing call still completes the request, so a caller that waits for the end of the call
    // is released.
    if (done) std::move(done).Run();
    return;
  }
  // The member is cleared before the activity is asked to end. If that call leads back into the
  // manager, or a second EndCall follows, no active call is found and the same activity is not
  // ended twice.
  base::WeakPtr<CallActivityBase> call = call_activity_;
  call_activity_ = base::WeakPtr<CallActivityBase>();
  // The activity gets a closure it can run without a null check, even when the caller gave none.
  call->EndCall(done ? std::move(done) : base::OnceClosure(base::DoNothing()));
}

void ActivityManager::StartCall(base::OnceCallback<void(bool)> done) {
  // Binding true turns the callback into a plain closure, so this calls the closure form and not
  // itself. Both arms have that type, and a null callback becomes one that does nothing. The value
  // is fixed: whoever runs the closure cannot report false.
  StartCall(done ? base::BindOnce(std::move(done), true) : base::OnceClosure(base::DoNothing()));
}

void ActivityManager::EndCall(base::OnceCallback<void(bool)> done) {
  // Works as in StartCall. The closure form also runs its callback when no call is active, so the
  // caller receives true in that case too.
  EndCall(done ? base::BindOnce(std::move(done), true) : base::OnceClosure(base::DoNothing()));
}

// Shared by the settings and zero-state operations. It has no thread check of its own: call it
// after REPOST_TO_ACTIVITY_THREAD, since it uses the config builder and the queues.
void ActivityManager::StartSonderRequest(const std::string& service_name,
                                         const std::string& request, const std::string& user_id,
                                         int32_t kind, bool merge_header,
                                         SonderRequestCallback result) {
  if (!activity_factory_) return;
  SpeechActivityRequest speech_request;
  speech_request.service_name = service_name;
  speech_request.user_id = user_id;
  vocari::SonderClientConfig client_config;
  sonder_client_config_builder_->Build(&client_config, std::string(), std::string(),
                                       speech_request, nullptr);
  // Has to follow Build, which fills the config and could overwrite the flag. When merge_header is
  // false, the value Build chose is left as it is.
  if (merge_header) client_config.should_merge_header_and_first_request = true;
  std::unique_ptr<Activity> activity = activity_factory_->CreateSonderRequestActivity(
      client_config, transport_factory_.get(), request, kind, std::move(result));
  // Settings and zero-state requests share this level, and its front activity alone may start, so
  // they run one after another.
  if (activity) AddActivity(kSonderRequestLevel, std::move(activity));
}

void ActivityManager::ExecuteSettingsUiRequest(const std::string& request,
                                               const std::string& user_id, int32_t kind,
                                               SonderRequestCallback result) {
  using SettingsUiRequest = void (ActivityManager::*)(const std::string&, const std::string&,
                                                      int32_t, SonderRequestCallback);
  REPOST_TO_ACTIVITY_THREAD("ExecuteSettingsUiRequest",
                            static_cast<SettingsUiRequest>(&ActivityManager::ExecuteSettingsUiRequest),
                            weak_factory_.GetWeakPtr(), request, user_id, kind, result);
  // Asks for no merging of header and first request, unlike ExecuteZeroStateRequest below.
  StartSonderRequest("vocari-settings", request, user_id, kind, false, std::move(result));
}

void ActivityManager::ExecuteZeroStateRequest(const std::string& request,
                                              const std::string& user_id,
                                              SonderRequestCallback result) {
  using ZeroStateRequest = void (ActivityManager::*)(const std::string&, const std::string&,
                                                     SonderRequestCallback);
  REPOST_TO_ACTIVITY_THREAD("ExecuteZeroStateRequest",
                            static_cast<ZeroStateRequest>(&ActivityManager::ExecuteZeroStateRequest),
                            weak_factory_.GetWeakPtr(), request, user_id, result);
  StartSonderRequest("vocari-client-sync", request, user_id, kZeroStateKind, true,
                     std::move(result));
}

namespace {

// The request activities hand their result to a repeating callback; the controller's
// forms take a one-shot one, run at most once.
ActivityManager::SonderRequestCallback RunOnce(
    base::OnceCallback<void(const SonderRequestResult&)> done) {
  // A repeating callback can be copied but a OnceCallback cannot, so the one-shot callback lives
  // in a shared holder. Copies of the result, including the one bound into a posted task, share
  // that holder, and it is freed with the last of them.
  return base::BindRepeating(
      [](const std::shared_ptr<base::OnceCallback<void(const SonderRequestResult&)>>& held,
         const SonderRequestResult& result) {
        // Running the moved callback leaves the holder empty. If an activity reports twice, the
        // first result is delivered and the second finds a null callback and is ignored. A caller
        // that passed no callback ends up on the same path.
        if (*held) std::move(*held).Run(result);
      },
      std::make_shared<base::OnceCallback<void(const SonderRequestResult&)>>(std::move(done)));
}

}  // namespace

void ActivityManager::ExecuteSettingsUiRequest(
    const std::string& request, const std::string& user_id, bool is_update,
    base::OnceCallback<void(const SonderRequestResult&)> done) {
  // The integer kind and the repeating callback select the other overload: true becomes 1 (update)
  // and false becomes 0 (get). Wrapping happens on the caller's thread, while the callback itself
  // runs wherever the activity delivers its result.
  ExecuteSettingsUiRequest(request, user_id, is_update ? 1 : 0, RunOnce(std::move(done)));
}

void ActivityManager::ExecuteZeroStateRequest(
    const std::string& request, const std::string& user_id,
    base::OnceCallback<void(const SonderRequestResult&)> done) {
  // The wrapped callback has the repeating type, so this resolves to the form that posts and not
  // to itself.
  ExecuteZeroStateRequest(request, user_id, RunOnce(std::move(done)));
}

}  // namespace vocari_client
