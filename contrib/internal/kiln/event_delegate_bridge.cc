/*
 * Turns the library's listener calls and the show-text action into calls of one host C function.
 * Every event leaves through SendEvent, which copies the text and marks the thread for the length
 * of the call; SendBoolEvent, SendIntEvent and BuildMediaJson only prepare the text before it. The
 * listener pointer never changes after construction, and the only state that does is the
 * per-thread depth counter. Calls run synchronously on the thread that reports the change, so a
 * slow listener holds up that thread.
 */
#include "contrib/internal/kiln/event_delegate_bridge.h"

#include <string.h>

#include <utility>

#include "base/json/json_writer.h"
#include "base/logging.h"
#include "base/values.h"
#include "contrib/internal/kiln/proto/show_text_args.pb.h"
#include "contrib/internal/kiln/show_text_action.h"

namespace vocari_client {
namespace kiln {
namespace {

constexpr char kModuleName[] = "kiln_delegate";
constexpr char kShowTextAction[] = "ui.SHOW_TEXT";
constexpr char kShowTextArgsKey[] = "show_text_args";

// The "alert_type" numbers are part of what the host parses: a ringing alarm arrives as
// {"alert_type": 0}, a timer as {"alert_type": 1}. Renumbering them changes the interface.
constexpr int kAlarm = 0;

// How deep the thread is in listener calls: a listener may cause another event on its
// own thread.
thread_local int listener_depth = 0;
constexpr int kTimer = 1;

// The event-payload form: keys in byte order, ", " and ": " as separators.
std::string Write(const base::Value& value) {
  return base::JSONWriter::WriteWithOptions(value, base::JSONWriter::OPTIONS_SPACED);
}

}  // namespace

EventDelegateBridge::EventDelegateBridge(KilnEventListener listener) : listener_(listener) {}

EventDelegateBridge::~EventDelegateBridge() = default;

void EventDelegateBridge::SendEvent(int event_code, const char* json) const {
  // Tested before the copy is made, since without a listener nobody would free it.
  if (!listener_)
    return;
  // The host releases the text with free(), so the copy has to come from strdup and not from new.
  // A null is passed on as null because strdup must not be given one.
  char* text = json ? strdup(json) : nullptr;
  // A counter and not a flag: if the listener causes a second event on this thread, the depth goes
  // 1, 2, 1, and InListenerCall stays true until the outer call has returned too.
  ++listener_depth;
  listener_(event_code, text);
  --listener_depth;
}

// static
bool EventDelegateBridge::InListenerCall() { return listener_depth > 0; }

void EventDelegateBridge::SendBoolEvent(int event_code, const char* key, bool value) const {
  // SendEvent would stop here as well; testing first saves building the dictionary and its text.
  if (!listener_)
    return;
  base::Value event(base::Value::Type::DICTIONARY);
  event.SetBoolKey(key, value);
  // The temporary string lives until the end of this statement, which covers the whole listener
  // call, and the host gets a copy anyway.
  SendEvent(event_code, Write(event).c_str());
}

void EventDelegateBridge::SendIntEvent(int event_code, const char* key, int value) const {
  if (!listener_)
    return;
  base::Value event(base::Value::Type::DICTIONARY);
  event.SetIntKey(key, value);
  SendEvent(event_code, Write(event).c_str());
}

// static
std::string EventDelegateBridge::BuildMediaJson(const vocari::MediaStatus& status) {
  const vocari::MediaMetadata& m = status.metadata;
  base::Value metadata(base::Value::Type::DICTIONARY);
  // Empty strings are left out, so the host sees a missing key and not "". The "metadata" object
  // itself is always written, even as {}.
  if (!m.album.empty()) metadata.SetStringKey("album", m.album);
  if (!m.album_art.empty()) metadata.SetStringKey("album_art", m.album_art);
  if (!m.artist.empty()) metadata.SetStringKey("artist", m.artist);
  if (!m.title.empty()) metadata.SetStringKey("title", m.title);
  base::Value media(base::Value::Type::DICTIONARY);
  // JSON numbers, as the host's parsers read them: doubles.
  if (m.duration_ms != 0) {
    // Milliseconds can exceed an int: 2^40 is written as 1099511627776. The position depends on
    // the duration too, so a status with duration 0 and position 777 carries neither number, while
    // duration 180000 with position 0 carries both.
    metadata.SetDoubleKey("duration_ms", static_cast<double>(m.duration_ms));
    media.SetDoubleKey("position_ms", static_cast<double>(status.position_ms));
  }
  // Moves the dictionary away, so every metadata key has to be set before this step.
  media.SetKey("metadata", std::move(metadata));
  media.SetIntKey("track_type", status.track_type);
  return Write(media);
}

// ---- ActionModule ---------------------------------------------------------------------

std::vector<ModuleContext> EventDelegateBridge::GetModuleContexts() { return {}; }

std::string EventDelegateBridge::GetName() { return kModuleName; }

std::vector<ActionDescriptor> EventDelegateBridge::GetSupportedActions() {
  return {ActionDescriptor(kShowTextAction, 1, "", "", false)};
}

// Null means refused: another action name, arguments that are absent or don't parse, or arguments
// without a text.
std::unique_ptr<Action> EventDelegateBridge::CreateAction(const std::string& action_name,
                                                          const ActionContext& context) {
  if (action_name != kShowTextAction)
    return nullptr;
  vocari::api::client_op::ShowTextArgs args;
  if (!GetActionArgs(context, kShowTextArgsKey, &args))
    return nullptr;
  // Asks whether the field was set, so arguments that hold only a kind or a flag are refused.
  if (!args.has_text())
    return nullptr;
  // The action gets a plain pointer to this bridge to send its event through, so the bridge must
  // outlive it.
  return std::make_unique<ShowTextAction>(args.text(), this);
}

// ---- DeviceStateListener --------------------------------------------------------------

void EventDelegateBridge::OnStartFinished() { SendEvent(VOCARI_EVENT_START_FINISHED, nullptr); }
void EventDelegateBridge::OnSignedInStateChanged(bool signed_in) {}
// Alarms and timers share the same two event codes; only "alert_type" tells them apart.
void EventDelegateBridge::OnAlarmStartedRinging() {
  SendIntEvent(VOCARI_EVENT_ALERT_STARTED, "alert_type", kAlarm);
}
void EventDelegateBridge::OnAlarmStoppedRinging() {
  SendIntEvent(VOCARI_EVENT_ALERT_FINISHED, "alert_type", kAlarm);
}
void EventDelegateBridge::OnTimerStartedRinging() {
  SendIntEvent(VOCARI_EVENT_ALERT_STARTED, "alert_type", kTimer);
}
void EventDelegateBridge::OnTimerStoppedRinging() {
  SendIntEvent(VOCARI_EVENT_ALERT_FINISHED, "alert_type", kTimer);
}
void EventDelegateBridge::OnNotificationSet() {}
void EventDelegateBridge::OnNotificationsCleared() {}
void EventDelegateBridge::OnHoldStarted() {}
void EventDelegateBridge::OnHoldEnded() {}
void EventDelegateBridge::OnTtsActivityStarted() {}
void EventDelegateBridge::OnTtsActivityFinished() {}
void EventDelegateBridge::OnMicMutedChange(bool muted) {
  SendBoolEvent(VOCARI_EVENT_MIC_MUTED_CHANGED, "is_muted", muted);
}
void EventDelegateBridge::OnStopTopInteractionRequested() {}

// ---- ConversationStateListener --------------------------------------------------------

void EventDelegateBridge::OnConversationTurnStarted(bool spoken) {
  // The host is not told whether the turn was spoken.
  SendEvent(VOCARI_EVENT_CONVERSATION_TURN_STARTED, nullptr);
}

void EventDelegateBridge::OnConversationTurnFinished(int32_t resolution) {
  // Resolutions 2 and 6 send only their own event, without a "turn finished", so a host has three
  // events that can end a turn. Unlisted values such as 9 or -1 send nothing.
  switch (resolution) {
    case 0:  // Finished normally.
    case 3:  // Cancelled.
    case 4:  // Cancelled by barge-in.
      SendBoolEvent(VOCARI_EVENT_CONVERSATION_TURN_FINISHED, "with_follow_on_turn", false);
      break;
    case 1:  // A follow-on turn opens the microphone again.
      SendBoolEvent(VOCARI_EVENT_CONVERSATION_TURN_FINISHED, "with_follow_on_turn", true);
      break;
    case 2:  // Timed out or mistriggered.
      SendEvent(VOCARI_EVENT_CONVERSATION_TURN_TIMEOUT, nullptr);
      break;
    case 5:  // No response.
    case 7:  // Another device answers.
      // The order is part of the behaviour: the host learns that there is no response before it
      // hears that the turn is finished.
      SendEvent(VOCARI_EVENT_NO_RESPONSE, nullptr);
      SendBoolEvent(VOCARI_EVENT_CONVERSATION_TURN_FINISHED, "with_follow_on_turn", false);
      break;
    case 6:  // Ended by an error.
      SendEvent(VOCARI_EVENT_CONVERSATION_TURN_ERROR, nullptr);
      break;
    default:
      break;
  }
}

void EventDelegateBridge::OnRecognitionStateChanged(int32_t state,
                                                    const vocari::RecognitionResult& result) {
  // Only states 2 and 3 reach the host. The listener is tested for state 3 alone, because only
  // that one builds a text.
  if (state == 2) {
    SendEvent(VOCARI_EVENT_SPEECH_ENDPOINTED, nullptr);
  } else if (state == 3 && listener_) {
    base::Value event(base::Value::Type::DICTIONARY);
    event.SetStringKey("text", result.text);
    SendEvent(VOCARI_EVENT_FINAL_RECOGNITION_RESULT, Write(event).c_str());
  }
}

void EventDelegateBridge::OnRespondingStarted(bool is_error_response) {
  SendBoolEvent(VOCARI_EVENT_RESPONDING_STARTED, "is_error_response", is_error_response);
}

void EventDelegateBridge::OnRespondingFinished() {
  SendEvent(VOCARI_EVENT_RESPONDING_FINISHED, nullptr);
}

// ---- PlaybackStateListener ------------------------------------------------------------

void EventDelegateBridge::OnPlaybackStateChanged(const vocari::MediaStatus& status) {
  switch (status.state) {
    case vocari::IDLE:
      SendEvent(VOCARI_EVENT_MEDIA_IDLE, nullptr);
      break;
    case vocari::NEW_TRACK:
      // The argument would be built before SendEvent could test the listener, hence the test here.
      // Idle and error carry no text and need none.
      if (listener_) SendEvent(VOCARI_EVENT_MEDIA_NEW_TRACK, BuildMediaJson(status).c_str());
      break;
    case vocari::PLAYING:
      if (listener_) SendEvent(VOCARI_EVENT_MEDIA_PLAYING, BuildMediaJson(status).c_str());
      break;
    case vocari::PAUSED:
      if (listener_) SendEvent(VOCARI_EVENT_MEDIA_PAUSED, BuildMediaJson(status).c_str());
      break;
    case vocari::ERROR:
      SendEvent(VOCARI_EVENT_MEDIA_ERROR, nullptr);
      break;
    default:
      break;
  }
}

// ---- KilnDeviceActionHandler ----------------------------------------------------------

KilnDeviceActionHandler::KilnDeviceActionHandler(EventDelegateBridge* bridge) : bridge_(bridge) {}

KilnDeviceActionHandler::~KilnDeviceActionHandler() = default;

std::string KilnDeviceActionHandler::GetHandlerContext() { return ""; }

void KilnDeviceActionHandler::HandleDeviceAction(const std::string& payload) {
  // The payload is not parsed. An empty one arrives as an empty text, not as null.
  bridge_->SendEvent(VOCARI_EVENT_DEVICE_ACTION, payload.c_str());
}

}  // namespace kiln
}  // namespace vocari_client
