/*
 * Builds the event records and the text forms of their types. Constructors only store what they
 * are given, without checking type values against the enums; the time-event record is the
 * exception in that it also composes an id string. Creation time is set by the base constructor,
 * so it marks when the event was built and not when it was published. The source name stays empty
 * until the publisher fills it in.
 */
#include "internal/vocari/monitoring/monitoring_event.h"

#include <sstream>
#include <utility>

namespace vocari_client {
namespace monitoring {

MonitoringEvent::MonitoringEvent() : creation_time(base::Time::Now()) {}
// Virtual in the class, because the holder deletes events through a base pointer and derived
// events own strings that must be released too.
MonitoringEvent::~MonitoringEvent() = default;

// Parameters share the members' names: inside the parentheses each name means the parameter, so
// the moves empty the arguments and not the members. The recognition result is default-constructed
// and the origin stays 0.
SpeechProcessorEvent::SpeechProcessorEvent(Type type, std::string text, std::string second_text,
                                           std::string third_text, int32_t first_value,
                                           int32_t second_value, int32_t third_value,
                                           int32_t fourth_value)
    : type(type),
      text(std::move(text)),
      second_text(std::move(second_text)),
      third_text(std::move(third_text)),
      first_value(first_value),
      second_value(second_value),
      third_value(third_value),
      fourth_value(fourth_value) {}

// Keeps its own copy of the recognition result, so the caller's object need not outlive the event.
// The values match those PublishSpeechEvent passes for a bare event.
SpeechProcessorEvent::SpeechProcessorEvent(Type type,
                                           const vocari::RecognitionResult& recognition_result)
    : type(type),
      first_value(0),
      second_value(1),
      third_value(0),
      fourth_value(0),
      recognition_result(recognition_result) {}

SpeechProcessorEvent::~SpeechProcessorEvent() = default;

std::ostream& operator<<(std::ostream& out, SpeechProcessorEvent::Type type) {
  // Indexed by the enum's numeric value, so the order must follow the enum without gaps. A new
  // type 34 needs its name appended as entry 34; inserting it earlier would shift every later
  // name.
  static const char* const kNames[] = {
      "STARTED",
      "STOPPED",
      "CANCELLED",
      "CANCELLED_BY_BARGE_IN",
      "CONVERSATION_TURN_STARTED",
      "HOTWORD_TIMEOUT",
      "SONDER_CONNECTION_UP",
      "SONDER_CONNECTION_RETRY",
      "RECOGNIZING_SPEECH",
      "SPEECH_RECOGNITION",
      "FINAL_SPEECH_RECOGNITION",
      "WAITING_ON_SERVER",
      "TTS_RECEIVE_START",
      "TTS_RECEIVE_END",
      "VOCARI_OUTPUT_RECEIVED",
      "RESPONDING",
      "RESPONDING_WITH_ERROR",
      "FINISHED_RESPONDING",
      "CONVERSATION_TURN_FINISHED",
      "MULTI_HOTWORD_ELECTION_LOSS",
      "FINISHED_WITHOUT_RESPONDING",
      "RAW_LOGS_SEND_START",
      "RAW_LOGS_SEND_END",
      "SONDER_ERROR",
      "COMMUNICATION_ERROR",
      "TIMEOUT_ERROR",
      "AUDIO_CAPTURE_ERROR",
      "CONVERSATION_KEY",
      "EVENT_ID",
      "EXPERIMENT_ID",
      "OPENED_MIC",
      "SPEECH_ENDPOINTED",
      "HOTWORD_MISTRIGGER",
      "DEVICE_NOT_SELECTED",
  };
  const int32_t value = static_cast<int32_t>(type);
  // An event type can be cast from any int32_t, so both ends are checked: 33 prints the last name,
  // while 34 and -1 print nothing and leave the stream otherwise untouched.
  if (value >= 0 && value < static_cast<int32_t>(sizeof(kNames) / sizeof(kNames[0]))) {
    out << kNames[value];
  }
  return out;
}

DeviceStateEvent::DeviceStateEvent(int32_t type) : type(type) {}
DeviceStateEvent::~DeviceStateEvent() = default;

namespace {

std::string TimeEventSchedulerEventId(TimeEventType time_event_type,
                                      const std::string& time_event_id) {
  // A stream is used so that the type goes through its own printing operator and appears as a
  // name, not a number: type 3 with "t1" gives "TIMER-t1".
  std::ostringstream id;
  id << time_event_type << "-" << time_event_id;
  return id.str();
}

}  // namespace

// The id is built from the parameters, so it does not depend on members that are initialized after
// it. The bare event id is not stored separately; it survives only as the part after the type and
// hyphen.
TimeEventSchedulerEvent::TimeEventSchedulerEvent(int32_t type, TimeEventType time_event_type,
                                                 const std::string& time_event_id)
    : id(TimeEventSchedulerEventId(time_event_type, time_event_id)),
      type(type),
      time_event_type(time_event_type) {}
TimeEventSchedulerEvent::~TimeEventSchedulerEvent() = default;

UserSessionEvent::UserSessionEvent(int32_t type, std::string user_id)
    : type(type), user_id(std::move(user_id)) {}
UserSessionEvent::~UserSessionEvent() = default;

AudioStreamingEvent::AudioStreamingEvent(int32_t type) : type(type) {}
AudioStreamingEvent::~AudioStreamingEvent() = default;

TtsEndpointEvent::TtsEndpointEvent(int32_t type, int32_t index, int32_t count, std::string text)
    : type(type), index(index), count(count), text(std::move(text)) {}
TtsEndpointEvent::~TtsEndpointEvent() = default;

DisplayEvent::DisplayEvent(int32_t type, std::string text) : type(type), text(std::move(text)) {}
DisplayEvent::~DisplayEvent() = default;

// Both parameters are strings, so swapping them at a call site compiles without complaint; the
// action type comes first.
DeviceActionEvent::DeviceActionEvent(std::string action_type, std::string arguments)
    : action_type(std::move(action_type)), arguments(std::move(arguments)) {}
DeviceActionEvent::~DeviceActionEvent() = default;

// Adds no fields, yet needs its own class: the class selects the subscriber list the event travels
// on.
AudioInputEvent::AudioInputEvent() = default;
AudioInputEvent::~AudioInputEvent() = default;

}  // namespace monitoring
}  // namespace vocari_client
