// The library's side of the host's display client. The host hands the library one
// DisplayConnection; the library answers with one DisplayDelegate, and from then on
// both sides exchange serialized display protocol messages. Components of the
// library also push their state to the display through the delegate (the timer
// module its timer list).
//
// The delegate lives on the task runner it was created with; operations called
// from another thread re-post themselves there. The manager owns it.
#ifndef INTERNAL_VOCARI_DISPLAY_DISPLAY_DELEGATE_H_
#define INTERNAL_VOCARI_DISPLAY_DISPLAY_DELEGATE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/task/sequenced_task_runner.h"

namespace vocari {
namespace api {
class ConversationDelta;
class ConversationParams;
class DeviceCapabilities;
class Interaction;
namespace params {
class DeviceProperties;
}  // namespace params
}  // namespace api
namespace display {
class VocariEvent_AlarmsUpdateEvent;
class VocariEvent_TimersUpdateEvent;
}  // namespace display
}  // namespace vocari

namespace vocari_client {

class DisplayDelegate;
class DisplayForwardingModule;
class ErasedAudioInputObserver;
struct InternalConfig;

// Implemented by the host; never owned by the library.
class DisplayConnection {
 public:
  virtual void SetDelegate(DisplayDelegate* delegate) = 0;
  // One serialized `vocari.display.VocariEvent` per call.
  virtual void OnVocariEvent(const std::string& serialized_event) = 0;

 protected:
  virtual ~DisplayConnection() = default;
};

class DisplayDelegate {
 public:
  // One request-log link of a feedback report: its two texts.
  using FeedbackLink = std::pair<std::string, std::string>;

  // One serialized `vocari.display.DisplayRequest`.
  virtual void OnDisplayRequest(const std::string& serialized_request) = 0;
  virtual ~DisplayDelegate() = default;
  // Owned by the delegate.
  virtual DisplayForwardingModule* GetForwardingModule() = 0;
  // The speech level reporter, a member of the delegate.
  virtual ErasedAudioInputObserver* GetErasedAudioInputObserver() = 0;
  virtual bool SupportsPlatformFeedback() = 0;
  virtual bool GetCapabilityFlag2() = 0;
  virtual bool IsPersistentDisplayEnabled() = 0;
  // Merge the delegate's entries into |out|.
  virtual void GetDeviceCapabilities(vocari::api::DeviceCapabilities* out) = 0;
  virtual void GetDeviceProperties(vocari::api::params::DeviceProperties* out) = 0;
  virtual void ExecuteClientOp(const vocari::api::Interaction& interaction,
                               const vocari::api::ConversationParams& params,
                               base::OnceCallback<void(bool)> done) = 0;
  virtual void SendServerResult(const vocari::api::ConversationDelta& delta) = 0;
  virtual void SendPlatformFeedback(const std::string& uuid, const std::string& description,
                                    const std::vector<FeedbackLink>& log_links,
                                    const std::string& access_token,
                                    const std::string& extra_text,
                                    const std::string& country_code,
                                    const std::vector<std::string>& conversation,
                                    bool upload_to_staging, bool flag,
                                    int32_t interaction_id) = 0;
  // May be called from any thread.
  virtual void SendTimersUpdate(const vocari::display::VocariEvent_TimersUpdateEvent& event) = 0;
  virtual void SendAlarmsUpdate(const vocari::display::VocariEvent_AlarmsUpdateEvent& event) = 0;
  virtual void SendSpeechLevelEvent(float level_db) = 0;
  virtual void OnNewAuthTokens(
      const std::vector<std::pair<std::string, std::string>>& tokens) = 0;
  virtual void SendConfigUpdate(const InternalConfig& config) = 0;

 protected:
  explicit DisplayDelegate(base::scoped_refptr<base::SequencedTaskRunner> task_runner)
      : task_runner_(std::move(task_runner)) {}

  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_DISPLAY_DISPLAY_DELEGATE_H_
