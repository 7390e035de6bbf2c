// The events carried by the monitoring event bus (see monitoring.h): small records
// derived from `MonitoringEvent`. A publisher creates an event on the heap and hands
// it to `EventPublisher::Publish`; from then on the event is immutable and every
// subscriber of its type sees the same object as a const reference, on the
// subscriber's own task runner. Subscribers know the concrete type from the list they
// subscribed to; nothing but the destructor is virtual.
#ifndef INTERNAL_VOCARI_MONITORING_MONITORING_EVENT_H_
#define INTERNAL_VOCARI_MONITORING_MONITORING_EVENT_H_

#include <cstdint>
#include <ostream>
#include <string>

#include "base/time/time.h"
#include "contrib/internal/kiln/recognition_result.h"
#include "internal/vocari/scheduler/time_event_type.h"

namespace vocari_client {
namespace monitoring {

class MonitoringEvent {
 public:
  MonitoringEvent();
  MonitoringEvent(const MonitoringEvent&) = delete;
  MonitoringEvent& operator=(const MonitoringEvent&) = delete;
  virtual ~MonitoringEvent();

  // The publisher's name, written by `EventPublisher::Publish`; empty before.
  std::string source_name;
  // Wall-clock time at construction; tests set chosen times.
  base::Time creation_time;

  void set_creation_time_for_testing(base::Time time) { creation_time = time; }
};

// The speech pipeline and the conversation turn.
class SpeechProcessorEvent : public MonitoringEvent {
 public:
  enum Type : int32_t {
    STARTED = 0,
    STOPPED = 1,
    CANCELLED = 2,
    CANCELLED_BY_BARGE_IN = 3,
    CONVERSATION_TURN_STARTED = 4,
    HOTWORD_TIMEOUT = 5,
    SONDER_CONNECTION_UP = 6,
    SONDER_CONNECTION_RETRY = 7,
    RECOGNIZING_SPEECH = 8,
    SPEECH_RECOGNITION = 9,
    FINAL_SPEECH_RECOGNITION = 10,
    WAITING_ON_SERVER = 11,
    TTS_RECEIVE_START = 12,
    TTS_RECEIVE_END = 13,
    VOCARI_OUTPUT_RECEIVED = 14,
    RESPONDING = 15,
    RESPONDING_WITH_ERROR = 16,
    FINISHED_RESPONDING = 17,
    CONVERSATION_TURN_FINISHED = 18,
    MULTI_HOTWORD_ELECTION_LOSS = 19,
    FINISHED_WITHOUT_RESPONDING = 20,
    RAW_LOGS_SEND_START = 21,
    RAW_LOGS_SEND_END = 22,
    SONDER_ERROR = 23,
    COMMUNICATION_ERROR = 24,
    TIMEOUT_ERROR = 25,
    AUDIO_CAPTURE_ERROR = 26,
    CONVERSATION_KEY = 27,
    EVENT_ID = 28,
    EXPERIMENT_ID = 29,
    OPENED_MIC = 30,
    SPEECH_ENDPOINTED = 31,
    HOTWORD_MISTRIGGER = 32,
    DEVICE_NOT_SELECTED = 33,
  };

  // Where an activity marks the event before publishing it.
  static constexpr int32_t kOriginVoicelessActivity = 1;
  static constexpr int32_t kOriginSpeechRecognitionActivity = 2;

  SpeechProcessorEvent(Type type, std::string text, std::string second_text,
                       std::string third_text, int32_t first_value, int32_t second_value,
                       int32_t third_value, int32_t fourth_value);
  // A recognition: empty texts, values 0, 1, 0, 0.
  SpeechProcessorEvent(Type type, const vocari::RecognitionResult& recognition_result);
  ~SpeechProcessorEvent() override;

  Type type;
  std::string text;
  std::string second_text;  // Left empty by every publisher.
  std::string third_text;   // Left empty by every publisher.
  // By type: the turn resolution, an error code or a session value.
  int32_t first_value;
  // 1 unless the publisher says otherwise (a flag for CONVERSATION_TURN_STARTED and
  // OPENED_MIC).
  int32_t second_value;
  // Session values of CONVERSATION_TURN_STARTED, else 0.
  int32_t third_value;
  int32_t fourth_value;
  vocari::RecognitionResult recognition_result;
  // 0 unless an activity marked the event (see the constants above).
  int32_t origin = 0;
};

// The type's name ("CONVERSATION_TURN_STARTED"); nothing for a value outside 0 to 33.
std::ostream& operator<<(std::ostream& out, SpeechProcessorEvent::Type type);

// A change of the device's state (notifications, holds, resource packs, TTS).
class DeviceStateEvent : public MonitoringEvent {
 public:
  explicit DeviceStateEvent(int32_t type);
  ~DeviceStateEvent() override;

  int32_t type;
};

// A time event was added, started or stopped ringing, or was removed.
class TimeEventSchedulerEvent : public MonitoringEvent {
 public:
  enum Type : int32_t {
    ADDED = 0,
    RINGING_STARTED = 1,
    RINGING_ENDED = 2,
    REMOVED = 3,
    FLAGGED_ALARM_ADDED = 4,
  };

  // |id| becomes the printed time-event type, "-" and |time_event_id| ("ALARM-abc");
  // a type outside the known ones prints nothing, leaving "-abc".
  TimeEventSchedulerEvent(int32_t type, TimeEventType time_event_type,
                          const std::string& time_event_id);
  ~TimeEventSchedulerEvent() override;

  std::string id;
  int32_t type;
  TimeEventType time_event_type;
};

// The speaker identification of the user session changed.
class UserSessionEvent : public MonitoringEvent {
 public:
  enum Type : int32_t { SPEAKER_IDENTIFIED = 0, SPEAKER_CLEARED = 1 };

  UserSessionEvent(int32_t type, std::string user_id);
  ~UserSessionEvent() override;

  int32_t type;
  std::string user_id;
};

// Playback and loopback notifications of the audio streams.
class AudioStreamingEvent : public MonitoringEvent {
 public:
  enum Type : int32_t { PLAYBACK_DONE = 0, LOOPBACK_HAS_AUDIO = 1, LOOPBACK_STOPPING = 2 };

  explicit AudioStreamingEvent(int32_t type);
  ~AudioStreamingEvent() override;

  int32_t type;
};

// Progress of a TTS output's playback.
class TtsEndpointEvent : public MonitoringEvent {
 public:
  enum Type : int32_t { PLAYBACK_STARTED = 0, PLAYBACK_PROGRESS = 1, PLAYBACK_FINISHED = 2 };

  TtsEndpointEvent(int32_t type, int32_t index, int32_t count, std::string text);
  ~TtsEndpointEvent() override;

  int32_t type;
  int32_t index;  // The chunk within the response; 0 from the TTS player.
  int32_t count;  // Chunks of the response; 1 from the TTS player.
  std::string text;
};

// A display request or event forwarded to or from the host's display client.
class DisplayEvent : public MonitoringEvent {
 public:
  DisplayEvent(int32_t type, std::string text);
  ~DisplayEvent() override;

  int32_t type;
  std::string text;
};

// A valid device-action request, whether or not a handler took it.
class DeviceActionEvent : public MonitoringEvent {
 public:
  DeviceActionEvent(std::string action_type, std::string arguments);
  ~DeviceActionEvent() override;

  std::string action_type;
  std::string arguments;
};

// Published by the audio input processor; its payload belongs to the audio front end.
class AudioInputEvent : public MonitoringEvent {
 public:
  AudioInputEvent();
  ~AudioInputEvent() override;
};

}  // namespace monitoring
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_MONITORING_MONITORING_EVENT_H_
