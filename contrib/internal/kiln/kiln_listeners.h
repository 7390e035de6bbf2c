// The listener interfaces through which the manager reports to the host: the
// device-state listener, the conversation-state listener, the media manager's
// playback-state listener and the device-action handler. The host (or the C layer's
// bridge, or the display bridge) implements them; the library only calls them.
//
// Listeners are borrowed and must outlive the manager; a device-action handler is
// owned by the manager from its registration on. The manager calls the two state
// listeners on its own thread, in the order they were added; the playback-state
// listener on the media manager's thread; a device-action handler on the activity
// thread. The operations keep their fixed slot order, destructor placed as the
// tables have it.
#ifndef CONTRIB_INTERNAL_KILN_KILN_LISTENERS_H_
#define CONTRIB_INTERNAL_KILN_KILN_LISTENERS_H_

#include <cstdint>
#include <string>

#include "contrib/internal/kiln/media_status.h"
#include "contrib/internal/kiln/recognition_result.h"

namespace vocari_client {

class DeviceStateListener {
 public:
  // The boot-up check-in after Start succeeded.
  virtual void OnStartFinished() = 0;
  // True while at least one user has tokens.
  virtual void OnSignedInStateChanged(bool signed_in) = 0;
  virtual void OnAlarmStartedRinging() = 0;
  virtual void OnAlarmStoppedRinging() = 0;
  virtual void OnTimerStartedRinging() = 0;
  virtual void OnTimerStoppedRinging() = 0;
  virtual void OnNotificationSet() = 0;
  virtual void OnNotificationsCleared() = 0;
  virtual void OnHoldStarted() = 0;
  virtual void OnHoldEnded() = 0;
  // A locally requested speech output started / finished playing.
  virtual void OnTtsActivityStarted() = 0;
  virtual void OnTtsActivityFinished() = 0;
  virtual void OnMicMutedChange(bool muted) = 0;
  // The manager asks the host to stop its top interaction.
  virtual void OnStopTopInteractionRequested() = 0;
  virtual ~DeviceStateListener() = default;
};

class ConversationStateListener {
 public:
  // |spoken|: the turn comes from the speech-recognition activity.
  virtual void OnConversationTurnStarted(bool spoken) = 0;
  // |resolution| 0 to 7: normal, follow-on, timeout or mistrigger, cancelled,
  // barge-in, no response, error, not selected.
  virtual void OnConversationTurnFinished(int32_t resolution) = 0;
  // |state| 0 started, 1 partial result, 2 end of speech, 3 final result.
  virtual void OnRecognitionStateChanged(int32_t state,
                                         const vocari::RecognitionResult& result) = 0;
  virtual void OnRespondingStarted(bool is_error_response) = 0;
  virtual void OnRespondingFinished() = 0;
  virtual ~ConversationStateListener() = default;
};

class PlaybackStateListener {
 public:
  // Playback states: 0 idle, 1 new track, 2 playing, 3 paused, 4 error.
  virtual void OnPlaybackStateChanged(const vocari::MediaStatus& status) = 0;
  virtual ~PlaybackStateListener() = default;
};

class DeviceActionHandler {
 public:
  virtual ~DeviceActionHandler() = default;
  // The handler's context text, sent to the service with every request.
  virtual std::string GetHandlerContext() = 0;
  // The payload of a device action addressed to this handler's action type.
  virtual void HandleDeviceAction(const std::string& payload) = 0;
};

}  // namespace vocari_client

#endif  // CONTRIB_INTERNAL_KILN_KILN_LISTENERS_H_
