// Delivers the library's events to the host through the one C listener function
// the host registered: an event code and an optional JSON text. Each text is a
// separate heap copy made with strdup; the host owns it and releases it with
// free(). The library never touches a text again once handed over.
//
// It has four faces, in this order: the "kiln_delegate" action module (the
// "ui.SHOW_TEXT" operation becomes event 15), and the device-state,
// conversation-state and playback-state listeners, whose calls become events 0 to
// 20. `KilnDeviceActionHandler` hands device-action payloads to it as event 14.
//
// Owned by the C interface handle, which keeps it alive until everything that can
// send events is gone; others hold plain pointers. Holds no state besides the
// listener and takes no lock: events come from the manager thread, the activity
// thread and the media thread, and the host's listener must accept that.
#ifndef CONTRIB_INTERNAL_KILN_EVENT_DELEGATE_BRIDGE_H_
#define CONTRIB_INTERNAL_KILN_EVENT_DELEGATE_BRIDGE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "contrib/internal/kiln/kiln_listeners.h"
#include "contrib/internal/kiln/media_status.h"
#include "contrib/internal/kiln/recognition_result.h"
#include "contrib/internal/kiln/vocari_embedder.h"
#include "internal/vocari/action/action.h"

extern "C" {
// |json| is null or a NUL-terminated text the listener must free().
typedef vocari_event_listener KilnEventListener;
}

namespace vocari_client {
namespace kiln {

class EventDelegateBridge : public ActionModule,
                            public DeviceStateListener,
                            public ConversationStateListener,
                            public PlaybackStateListener {
 public:
  // |listener| may be null: then nothing is ever sent, and no text is built.
  explicit EventDelegateBridge(KilnEventListener listener);
  EventDelegateBridge(const EventDelegateBridge&) = delete;
  EventDelegateBridge& operator=(const EventDelegateBridge&) = delete;
  ~EventDelegateBridge() override;

  bool HasListener() const { return listener_ != nullptr; }

  // Calls the listener once with |event_code| and a strdup copy of |json| (null
  // stays null). Does nothing, and copies nothing, without a listener.
  void SendEvent(int event_code, const char* json) const;
  // True while the calling thread is inside a call of a host listener made by
  // SendEvent (of any bridge).
  static bool InListenerCall();

  // The payload of events 17 to 19.
  static std::string BuildMediaJson(const vocari::MediaStatus& status);

  // ActionModule ("kiln_delegate"):
  std::vector<ModuleContext> GetModuleContexts() override;
  std::string GetName() override;
  std::vector<ActionDescriptor> GetSupportedActions() override;
  // A ShowTextAction for "ui.SHOW_TEXT" whose "show_text_args" argument parses and
  // sets a text; null otherwise.
  std::unique_ptr<Action> CreateAction(const std::string& action_name,
                                       const ActionContext& context) override;

  // DeviceStateListener: events 0, 10, 11 and 13; the other slots send nothing.
  void OnStartFinished() override;
  void OnSignedInStateChanged(bool signed_in) override;
  void OnAlarmStartedRinging() override;
  void OnAlarmStoppedRinging() override;
  void OnTimerStartedRinging() override;
  void OnTimerStoppedRinging() override;
  void OnNotificationSet() override;
  void OnNotificationsCleared() override;
  void OnHoldStarted() override;
  void OnHoldEnded() override;
  void OnTtsActivityStarted() override;
  void OnTtsActivityFinished() override;
  void OnMicMutedChange(bool muted) override;
  void OnStopTopInteractionRequested() override;

  // ConversationStateListener: events 1 to 3, 5 to 9 and 12.
  void OnConversationTurnStarted(bool spoken) override;
  void OnConversationTurnFinished(int32_t resolution) override;
  void OnRecognitionStateChanged(int32_t state,
                                 const vocari::RecognitionResult& result) override;
  void OnRespondingStarted(bool is_error_response) override;
  void OnRespondingFinished() override;

  // PlaybackStateListener: events 16 to 20.
  void OnPlaybackStateChanged(const vocari::MediaStatus& status) override;

 private:
  // Sends |event_code| with one member |key| = |value| written as JSON.
  void SendBoolEvent(int event_code, const char* key, bool value) const;
  void SendIntEvent(int event_code, const char* key, int value) const;

  const KilnEventListener listener_;
};

// The C interface's device-action handler: no context of its own; every payload goes
// to the host unchanged as event 14. The bridge must outlive it.
class KilnDeviceActionHandler : public DeviceActionHandler {
 public:
  explicit KilnDeviceActionHandler(EventDelegateBridge* bridge);
  KilnDeviceActionHandler(const KilnDeviceActionHandler&) = delete;
  KilnDeviceActionHandler& operator=(const KilnDeviceActionHandler&) = delete;
  ~KilnDeviceActionHandler() override;

  std::string GetHandlerContext() override;
  void HandleDeviceAction(const std::string& payload) override;

 private:
  EventDelegateBridge* const bridge_;
};

}  // namespace kiln
}  // namespace vocari_client

#endif  // CONTRIB_INTERNAL_KILN_EVENT_DELEGATE_BRIDGE_H_
