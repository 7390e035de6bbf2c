// The display delegate: turns each display request of the host's display client into
// a manager, runtime, action or logging call and answers it with one request result,
// and keeps the display informed of what the library does (device states,
// recognition text, speech level, TTS progress, timers, users, configuration,
// feedback, server results) through the host's DisplayConnection.
//
// Created by DisplayDelegate::Create and owned by the manager. Lives on its task
// runner ("ActivityThread"): the posted request rows, CompleteExecution,
// SetCurrentVocariRequestId, the monitoring-bus subscribers, the listener operations
// and the Send operations run there (those that may be called elsewhere re-post
// themselves, bound to a weak pointer). OnDisplayRequest runs its other rows on the
// host's calling thread. Every completion of a manager or runtime call is bound to
// the runner and to a weak pointer, so a completion that arrives after the delegate
// is gone does nothing. The speech level reporter is fed on the audio thread.
#ifndef INTERNAL_VOCARI_DISPLAY_DISPLAY_DELEGATE_IMPL_H_
#define INTERNAL_VOCARI_DISPLAY_DISPLAY_DELEGATE_IMPL_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/memory/weak_ptr.h"
#include "base/time/clock.h"
#include "contrib/internal/kiln/kiln_listeners.h"
#include "internal/vocari/display/display_delegate.h"
#include "internal/vocari/display/speech_level_reporter.h"
#include "shared/proto/capabilities.pb.h"
#include "shared/proto/device_properties.pb.h"
#include "shared/proto/display_protocol.pb.h"

namespace vocari_client {

struct ActionResult;
struct SonderRequestResult;

namespace monitoring {
class SpeechProcessorEvent;
class Subscription;
class TtsEndpointEvent;
class UserSessionEvent;
}  // namespace monitoring

class DisplayDelegateImpl : public DisplayDelegate,
                            public ConversationStateListener,
                            public DeviceStateListener {
 public:
  using Status = vocari::display::VocariEvent::DisplayRequestResult::Status;

  // What DisplayDelegate::Create does, with the speech level reporter's clock given.
  static std::unique_ptr<DisplayDelegate, DisplayDelegateDeleter> CreateWithTickClock(
      base::scoped_refptr<base::SequencedTaskRunner> task_runner, LibvocariRuntime* runtime,
      DisplayConnection* connection, const base::TickClock* tick_clock);

  DisplayDelegateImpl(const DisplayDelegateImpl&) = delete;
  DisplayDelegateImpl& operator=(const DisplayDelegateImpl&) = delete;
  ~DisplayDelegateImpl() override;

  // DisplayDelegate:
  void OnDisplayRequest(const std::string& serialized_request) override;
  DisplayForwardingModule* GetForwardingModule() override;
  ErasedAudioInputObserver* GetErasedAudioInputObserver() override;
  bool SupportsPlatformFeedback() override;
  bool GetCapabilityFlag2() override;
  bool IsPersistentDisplayEnabled() override;
  void GetDeviceCapabilities(vocari::api::DeviceCapabilities* out) override;
  void GetDeviceProperties(vocari::api::params::DeviceProperties* out) override;
  void ExecuteClientOp(const vocari::api::Interaction& interaction,
                       const vocari::api::ConversationParams& params,
                       ExecutionCallback done) override;
  void SendServerResult(const vocari::api::ConversationDelta& delta) override;
  void SendPlatformFeedback(const std::string& uuid, const std::string& description,
                            const std::vector<FeedbackLink>& log_links,
                            const std::string& access_token, const std::string& extra_text,
                            const std::string& country_code,
                            const std::vector<std::string>& conversation, bool upload_to_staging,
                            bool flag, int32_t interaction_id) override;
  void SendTimersUpdate(const vocari::display::VocariEvent_TimersUpdateEvent& event) override;
  void SendAlarmsUpdate(const vocari::display::VocariEvent_AlarmsUpdateEvent& event) override;
  void SendSpeechLevelEvent(float level_db) override;
  void OnNewAuthTokens(const std::vector<std::pair<std::string, std::string>>& tokens) override;
  void SendConfigUpdate(const InternalConfig& config) override;

  // DeviceStateListener (any thread; re-posted):
  void OnStartFinished() override;
  void OnSignedInStateChanged(bool signed_in) override {}
  void OnAlarmStartedRinging() override {}
  void OnAlarmStoppedRinging() override {}
  void OnTimerStartedRinging() override {}
  void OnTimerStoppedRinging() override {}
  void OnNotificationSet() override {}
  void OnNotificationsCleared() override {}
  void OnHoldStarted() override {}
  void OnHoldEnded() override {}
  void OnTtsActivityStarted() override {}
  void OnTtsActivityFinished() override {}
  void OnMicMutedChange(bool muted) override;
  void OnStopTopInteractionRequested() override {}

  // ConversationStateListener (any thread; re-posted):
  void OnConversationTurnStarted(bool spoken) override {}
  void OnConversationTurnFinished(int32_t resolution) override;
  void OnRecognitionStateChanged(int32_t state, const vocari::RecognitionResult& result) override;
  void OnRespondingStarted(bool is_error_response) override;
  void OnRespondingFinished() override;

  // Any thread (re-posts). Runs the pending execution named by the request's
  // complete_execution_request and answers it.
  void CompleteExecution(const vocari::display::DisplayRequest& request);
  // Any thread (re-posts). The id stamped on events from now on.
  void SetCurrentVocariRequestId(const std::string& id);
  // Builds, serializes and sends one request result; any thread.
  void SendDisplayRequestResult(const std::string& request_id, Status status);

 private:
  using Request = vocari::display::DisplayRequest;
  using Event = vocari::display::VocariEvent;
  using DeviceState = vocari::display::VocariEvent::DeviceStateEvent::State;

  DisplayDelegateImpl(base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                      LibvocariRuntime* runtime, DisplayConnection* connection,
                      const base::TickClock* tick_clock);

  bool OnRunner() const;
  base::WeakPtr<DisplayDelegateImpl> GetWeakPtr();

  // Request rows.
  void HandlePostedRequest(const Request& request);
  void SetCapabilities(const Request& request);
  void SetDeviceProperties(const Request& request);
  void Reset(const Request& request);
  void StartVocariInteraction(const Request& request);
  void SendHttpRequest(const Request& request);
  void SetExperimentIds(const Request& request);
  void ExecuteLocalAction(const Request& request);
  void CallVocariBackend(const Request& request);
  void SendExplicitAutomationRequest(const Request& request);
  void LogToSheerlog(const Request& request);
  void PlayTts(const Request& request);
  Status ModifyUserSession(const Request& request);
  void UpdateSettings(const Request& request);
  void GetContact(const Request& request);
  Status ConfigUpdate(const Request& request);
  Status UploadFeedbackReport(const Request& request);

  // Replies, on the runner.
  void OnLocalActionDone(const std::string& request_id, const ActionResult& result);
  void OnExplicitAutomationReply(const std::string& reply);
  void OnTtsPlayed(const std::string& request_id, bool success);
  void OnSettingsReply(const std::string& request_id, bool contact,
                       const SonderRequestResult& result);

  // Events.
  void SendEvent(Event* event, bool stamped);
  void SendDeviceState(DeviceState state);
  void SendRecognitionEvent(Event::RecognitionEvent::ResultType type,
                            const vocari::RecognitionResult& result);
  void MaybeSendConnectionSetup();
  void OnSpeechProcessorEvent(const monitoring::SpeechProcessorEvent& event);
  void OnConversationTurnStartedEvent(const monitoring::SpeechProcessorEvent& event);
  void OnTtsEndpointEvent(const monitoring::TtsEndpointEvent& event);
  void OnUserSessionEvent(const monitoring::UserSessionEvent& event);

  LibvocariRuntime* const runtime_;
  DisplayConnection* const connection_;
  SpeechLevelReporter speech_level_reporter_;
  std::unique_ptr<monitoring::Subscription> speech_processor_subscription_;
  std::unique_ptr<monitoring::Subscription> tts_endpoint_subscription_;
  std::unique_ptr<monitoring::Subscription> user_session_subscription_;
  bool start_finished_ = false;
  bool connection_setup_sent_ = false;
  bool turn_active_ = false;
  std::string current_request_id_;
  std::string pending_request_id_;
  std::unique_ptr<DisplayForwardingModule> forwarding_module_;
  // Written on the runner, read by the manager and the feedback module elsewhere.
  std::atomic<bool> supports_platform_feedback_{false};
  std::atomic<bool> capability_flag2_{false};
  std::atomic<bool> persistent_display_enabled_{false};
  vocari::api::DeviceCapabilities capabilities_;
  vocari::api::params::DeviceProperties properties_;
  std::vector<std::string> experiment_ids_;
  std::vector<std::pair<std::string, std::string>> auth_tokens_;
  std::map<std::string, ExecutionCallback> pending_executions_;
  base::WeakPtrFactory<DisplayDelegateImpl> weak_ptr_factory_{this};
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_DISPLAY_DISPLAY_DELEGATE_IMPL_H_
