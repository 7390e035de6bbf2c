// Owns every activity, queues them by priority level (0 wins, 9 loses), starts them,
// hands the foreground to the best waiting one and pauses or stops the others.
//
// Levels and what they hold:
//   0 speaker-id enrollment   1 speech turns, user-initiated voiceless requests
//   2 TTS playback            3 voiceless ring-info during a call
//   4 call                    5 action run
//   6 other voiceless         7 alarm and timer ringing
//   8 home automation         9 settings-UI and zero-state requests
// Levels 1, 3 and 6 share one slot (concurrency group 0): while the front activity
// of one of them runs, no other of them starts. Only the front activity of a level
// starts, except at level 8 where every queued activity starts at once. Every activity
// except those of level 8 holds a wake lock named after it while it exists.
//
// Threading: all state lives on the activity thread, whose runner is given to the
// constructor; every operation runs there and nothing is locked. Answers of
// `BecomeForeground` and `Pause` may arrive on any thread and are posted back.
//
// Public operations may be called on any thread: off the activity thread they post
// themselves there with copies of their arguments, bound to the manager's weak
// pointer, so that calls arriving after shutdown do nothing. `SetAlarmTimerManager`,
// `SetSpeechProcessor` and `HasActiveSpeechActivity` run on the caller's thread.
//
// Destruction may happen on any thread. Every activity is aborted; the destructor on
// another thread waits until they have all reported done, or until the shutdown
// grace period has passed, after which the stragglers are logged and destroyed.
#ifndef INTERNAL_VOCARI_ACTIVITY_ACTIVITY_MANAGER_H_
#define INTERNAL_VOCARI_ACTIVITY_ACTIVITY_MANAGER_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/time.h"
#include "internal/vocari/action/action.h"
#include "internal/vocari/activity/activity.h"
#include "internal/vocari/activity/activity_manager_entry_points.h"
#include "internal/vocari/config/internal_config.h"

namespace speech {
namespace audio {
class AudioBuffer;
}  // namespace audio
}  // namespace speech

namespace vocari {
class HotwordUtils;
class TransportFactory;
}  // namespace vocari

namespace vocari_client {

namespace net {
class AddressTracker;
}  // namespace net

class ActionProcessor;
class ActivityFactory;
class AudioOutputManager;
class CallActivityBase;
class CommunicationManager;
class DisplayDelegate;
class LibvocariRuntime;
class LocalMessageChannel;
class PowerManager;
class ResourceManager;
class SonderClientConfigBuilder;
class SonderSessionFactory;
class SpeakerIdEnrollmentActivityBase;
class SpeechActivity;
class UserInfoManager;
class VocariInputBuilder;
struct SonderRequestResult;
struct SpeakerIdEnrollmentConfig;
struct SpeakerIdEnrollmentStatus;
struct SpeechActivityRequest;

class ActivityManager : public ActivityManagerEntryPoints, public Activity::Delegate {
 public:
  using DoneCallback = base::OnceCallback<void(bool)>;
  using SonderRequestCallback = base::RepeatingCallback<void(const SonderRequestResult&)>;
  using EnrollmentStatusCallback =
      base::RepeatingCallback<void(const SpeakerIdEnrollmentStatus&)>;

  static constexpr int32_t kLowestLevel = 9;
  // How long shutdown waits for aborted activities to report done.
  static constexpr base::TimeDelta kDefaultShutdownGracePeriod = base::TimeDelta::FromSeconds(5);

  // The manager the controller builds. Every pointer is borrowed and must outlive the
  // manager, except |activity_factory|. |local_message_channel| and |address_tracker|
  // are only handed to the session factory and may be null, like |display_delegate|
  // and |communication_manager|. |task_runner| is the activity thread's; off that
  // thread the builder set-up and the first `Reconfigure` are posted there, ahead of
  // any later task.
  ActivityManager(LibvocariRuntime* runtime, LocalMessageChannel* local_message_channel,
                  net::AddressTracker* address_tracker, ResourceManager* resource_manager,
                  const InternalConfig& config, AudioOutputManager* audio_output_manager,
                  UserInfoManager* user_info_manager, PowerManager* power_manager,
                  DisplayDelegate* display_delegate, CommunicationManager* communication_manager,
                  std::unique_ptr<ActivityFactory> activity_factory,
                  base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                  base::TimeDelta shutdown_grace_period = kDefaultShutdownGracePeriod);
  // The scheduling core alone, for the tests of concrete activities: it has no
  // factory, and its entry points must not be used.
  ActivityManager(base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                  PowerManager* power_manager,
                  base::TimeDelta shutdown_grace_period = kDefaultShutdownGracePeriod);
  ActivityManager(const ActivityManager&) = delete;
  ActivityManager& operator=(const ActivityManager&) = delete;
  ~ActivityManager() override;

  // Configuration, registries and collaborators.
  void Reconfigure(const InternalConfig& config) override;
  void SetAlarmTimerManager(base::WeakPtr<FiringEventObserver> alarm_timer_manager);
  void SetSpeechProcessor(base::WeakPtr<SpeechInputController> speech_input_controller);
  void SetFiringEventObserver(base::WeakPtr<FiringEventObserver> observer) override;
  void SetSpeechInputController(base::WeakPtr<SpeechInputController> controller) override;
  void AddExtraExperimentIds(const std::vector<std::string>& ids) override;
  void RemoveExtraExperimentIds(const std::vector<std::string>& ids) override;
  void RegisterActionModule(ActionModule* module) override;
  void GetActionModuleContexts(
      const std::vector<std::string>& module_names,
      base::OnceCallback<void(const std::vector<ModuleContext>&)> done) override;
  TtsQueueCache* GetTtsQueueCache() override { return tts_queue_cache_.get(); }
  ConversationContext* GetConversationContext() override { return conversation_context_.get(); }

  // Speech.
  void HandleDetectedHotword(SpeechActivityRequest request);
  // Reads the weak pointers on the caller's thread (the activity thread).
  bool HasActiveSpeechActivity();
  void OnAsrAudioData(int32_t ignored, std::unique_ptr<speech::audio::AudioBuffer> buffer);
  void StopAllSpeechRecognitionActivities();
  void CancelSpeechRecognitionActivity() override;
  void ExecuteVoicelessRequest(const vocari::api::Interaction& interaction,
                               const std::string& description,
                               const vocari::VoicelessOptions& options,
                               DoneCallback done) override;
  void ExecuteVoicelessRequestWithClientDiscourseContext(
      const vocari::api::Interaction& interaction, const std::string& client_discourse_context,
      const std::string& description, const vocari::VoicelessOptions& options,
      DoneCallback done) override;
  void ExecuteScreenContextRequest(std::vector<std::string> requests) override;
  void StartSpeakerIdEnrollment(const SpeakerIdEnrollmentConfig& request,
                                EnrollmentStatusCallback status) override;
  // |done| must be set; it runs once, in every case.
  void StopSpeakerIdEnrollment(base::RepeatingClosure done) override;

  // TTS, alarms, calls, actions and Sonder requests.
  void StopAllTts() override;
  void SynthesizeAndPlayTts(const speech::sonder::TtsServiceRequest& request,
                            DoneCallback done) override;
  void PlayAudioAsTts(const std::string& audio, DoneCallback done) override;
  void StartAlarmSound(const TimeEvent& event) override;
  void CancelTimerAlarmActivity() override;
  void ExecuteAction(const std::string& action_name, std::unique_ptr<ActionContext> context,
                     ActionDoneCallback done) override;
  void ExecuteHomeAutomationRequest(const InternalConfig& config,
                                    base::OnceCallback<void(const std::string&)> done,
                                    const std::vector<std::string>& access_tokens,
                                    const std::string& request) override;
  // A call already running is ended first (through its `EndCall`).
  void StartCall(base::OnceClosure start_callback);
  void EndCall(base::OnceClosure done);
  // The controller's forms: |done| receives true once the call has started or ended.
  void StartCall(base::OnceCallback<void(bool)> done) override;
  void EndCall(base::OnceCallback<void(bool)> done) override;
  // |kind|: 0 get settings UI, 1 update settings UI.
  void ExecuteSettingsUiRequest(const std::string& request, const std::string& user_id,
                                int32_t kind, SonderRequestCallback result);
  void ExecuteZeroStateRequest(const std::string& request, const std::string& user_id,
                               SonderRequestCallback result);
  // The controller's forms: |done| receives the one result of the request.
  void ExecuteSettingsUiRequest(const std::string& request, const std::string& user_id,
                                bool is_update,
                                base::OnceCallback<void(const SonderRequestResult&)> done) override;
  void ExecuteZeroStateRequest(const std::string& request, const std::string& user_id,
                               base::OnceCallback<void(const SonderRequestResult&)> done) override;

  // Activity::Delegate, on the activity thread.
  void RequestedForeground(Activity* activity) override;
  void BackgroundUiUnblocked(Activity* activity) override;
  void Done(Activity* activity) override;

 private:
  friend class ActivityManagerTestPeer;

  using ActivityQueue = std::deque<std::unique_ptr<Activity>>;

  void AddActivity(int32_t level, std::unique_ptr<Activity> activity);
  void UpdateForegroundAndBackgroundActivities();
  std::set<int32_t> GetBusyConcurrencyGroups();
  Activity* FindActivityWaitingForForeground();
  void SendDelayedForegroundToActivities();
  void AbortActivity(Activity* activity);
  void StopActivityIfRunning(Activity* activity, StopReason reason);
  void StopAllActivitiesAtLevel(int32_t level, StopReason reason);
  void AddUserInitiatedActivity(std::unique_ptr<Activity> activity);
  void ActivityPaused(Activity* activity, bool ok);
  void ActivityBecameForeground(Activity* activity, bool ok);
  void ShutdownOnActivityThread();

  // Answers carry the activity's weak pointer: one for an activity already removed
  // is dropped without touching it.
  void OnPauseAnswer(base::WeakPtr<Activity> activity, bool ok);
  void OnForegroundAnswer(base::WeakPtr<Activity> activity, bool ok);
  // Ends a shutdown whose activities did not all report done in time.
  void OnShutdownGracePeriodEnded();
  void FinishShutdown();

  bool OnActivityThread() const { return task_runner_->RunsTasksInCurrentSequence(); }
  // False after shutdown: posted calls that arrive then do nothing.
  bool Accepting() const { return !shutting_down_; }
  void InitializeSonderClientConfigBuilder();
  std::unique_ptr<VocariInputBuilder> CreateInputBuilder();
  void StartSonderRequest(const std::string& service_name, const std::string& request,
                          const std::string& user_id, int32_t kind, bool merge_header,
                          SonderRequestCallback result);

  // Posts operation |name| of |activity| to the activity thread.
  void PostToActivity(Activity* activity, const char* name, base::OnceClosure task);
  ActivityQueue& QueueAt(int32_t level) { return activities_[level]; }

  LibvocariRuntime* const runtime_ = nullptr;
  LocalMessageChannel* const local_message_channel_ = nullptr;
  net::AddressTracker* const address_tracker_ = nullptr;
  ResourceManager* const resource_manager_ = nullptr;
  AudioOutputManager* const audio_output_manager_ = nullptr;
  UserInfoManager* const user_info_manager_ = nullptr;
  DisplayDelegate* const display_delegate_ = nullptr;
  CommunicationManager* const communication_manager_ = nullptr;
  std::unique_ptr<ActivityFactory> activity_factory_;
  InternalConfig config_;
  std::unique_ptr<ActionProcessor> action_processor_;
  std::unique_ptr<ConversationContext> conversation_context_;
  std::unique_ptr<TtsQueueCache> tts_queue_cache_;
  std::unique_ptr<SonderClientConfigBuilder> sonder_client_config_builder_;
  std::unique_ptr<vocari::TransportFactory> transport_factory_;
  std::unique_ptr<SonderSessionFactory> session_factory_;
  // Recognition audio that nobody took, for the rate-limited error line: one counter
  // for the process.
  static unsigned dropped_audio_log_counter_;
  // Reads the hotword model's id; tests replace it through the peer.
  std::unique_ptr<vocari::HotwordUtils> hotword_utils_;
  base::WeakPtr<SpeechActivity> speech_activity_;
  base::WeakPtr<SpeakerIdEnrollmentActivityBase> speaker_id_enrollment_activity_;
  base::WeakPtr<CallActivityBase> call_activity_;
  base::WeakPtr<FiringEventObserver> alarm_timer_manager_;
  base::WeakPtr<SpeechInputController> speech_input_controller_;

  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  PowerManager* const power_manager_;
  const base::TimeDelta shutdown_grace_period_;
  Activity* foreground_activity_ = nullptr;
  std::map<int32_t, ActivityQueue> activities_;
  bool shutting_down_ = false;
  base::WaitableEvent shutdown_event_;
  base::WeakPtrFactory<ActivityManager> weak_factory_{this};
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTIVITY_ACTIVITY_MANAGER_H_
