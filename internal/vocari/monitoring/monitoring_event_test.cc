/*
 * Pins down the printed type names, the constructor defaults and the composed time-event ids. The
 * events are built directly, without a publisher or a bus, so the source name is expected to be
 * empty. Values outside the enums are covered as well, since the constructors and printers accept
 * them.
 */
#include "internal/vocari/monitoring/monitoring_event.h"

#include <sstream>
#include <string>

#include "gtest/gtest.h"

namespace vocari_client {
namespace monitoring {
namespace {

// The enum has a fixed underlying type, so casting any int32_t to it is well defined, including
// values with no enumerator.
std::string Print(int32_t value) {
  std::ostringstream out;
  out << static_cast<SpeechProcessorEvent::Type>(value);
  return out.str();
}

TEST(SpeechProcessorEventTest, TypeNames) {
  // A second, independent copy of the names in enum order; reordering or dropping an entry in the
  // printer's table makes the comparison fail at that value.
  const char* const kNames[] = {
      "STARTED", "STOPPED", "CANCELLED", "CANCELLED_BY_BARGE_IN",
      "CONVERSATION_TURN_STARTED", "HOTWORD_TIMEOUT", "SONDER_CONNECTION_UP",
      "SONDER_CONNECTION_RETRY", "RECOGNIZING_SPEECH", "SPEECH_RECOGNITION",
      "FINAL_SPEECH_RECOGNITION", "WAITING_ON_SERVER", "TTS_RECEIVE_START",
      "TTS_RECEIVE_END", "VOCARI_OUTPUT_RECEIVED", "RESPONDING", "RESPONDING_WITH_ERROR",
      "FINISHED_RESPONDING", "CONVERSATION_TURN_FINISHED", "MULTI_HOTWORD_ELECTION_LOSS",
      "FINISHED_WITHOUT_RESPONDING", "RAW_LOGS_SEND_START", "RAW_LOGS_SEND_END",
      "SONDER_ERROR", "COMMUNICATION_ERROR", "TIMEOUT_ERROR", "AUDIO_CAPTURE_ERROR",
      "CONVERSATION_KEY", "EVENT_ID", "EXPERIMENT_ID", "OPENED_MIC", "SPEECH_ENDPOINTED",
      "HOTWORD_MISTRIGGER", "DEVICE_NOT_SELECTED",
  };
  static_assert(sizeof(kNames) / sizeof(kNames[0]) == 34, "one name per type");
  for (int32_t value = 0; value < 34; ++value) EXPECT_EQ(Print(value), kNames[value]) << value;
  // 34 is the first value past the table and -1 the first below it, so an off-by-one at either
  // bound shows up here.
  for (int32_t value : {34, -1, 1000}) EXPECT_EQ(Print(value), "") << value;
}

TEST(SpeechProcessorEventTest, RecognitionConstructorDefaults) {
  vocari::RecognitionResult result;
  result.text = "what time is it";
  // Differs from the default of 1.0 that a later test expects, so finding 0.5 in the event proves
  // the result was copied. The value is exact in binary, which allows plain equality.
  result.event_value = 0.5f;
  // Bracketing the construction with two clock readings checks the timestamp without a fake clock.
  const base::Time before = base::Time::Now();
  SpeechProcessorEvent event(SpeechProcessorEvent::FINAL_SPEECH_RECOGNITION, result);
  const base::Time after = base::Time::Now();

  EXPECT_EQ(event.type, SpeechProcessorEvent::FINAL_SPEECH_RECOGNITION);
  // The concatenation is empty only if all three texts are.
  EXPECT_EQ(event.text + event.second_text + event.third_text, "");
  EXPECT_EQ(event.first_value, 0);
  EXPECT_EQ(event.second_value, 1);
  EXPECT_EQ(event.third_value, 0);
  EXPECT_EQ(event.fourth_value, 0);
  EXPECT_EQ(event.origin, 0);
  EXPECT_EQ(event.recognition_result.text, "what time is it");
  EXPECT_EQ(event.recognition_result.event_value, 0.5f);
  EXPECT_EQ(event.source_name, "");
  EXPECT_TRUE(before <= event.creation_time && event.creation_time <= after);
}

TEST(SpeechProcessorEventTest, FullConstructorKeepsPositions) {
  // Four different numbers, so two swapped arguments or members would be noticed.
  SpeechProcessorEvent event(SpeechProcessorEvent::SONDER_ERROR, "boom", "", "", 14, 1, 2, 3);
  EXPECT_EQ(event.text, "boom");
  EXPECT_EQ(event.first_value, 14);
  EXPECT_EQ(event.second_value, 1);
  EXPECT_EQ(event.third_value, 2);
  EXPECT_EQ(event.fourth_value, 3);
  // This constructor takes no recognition result, so the member must hold its type's own default.
  EXPECT_EQ(event.recognition_result.event_value, 1.0f);
}

TEST(TimeEventSchedulerEventTest, IdIsPrintedTypeHyphenAndEventId) {
  // The type is a plain integer so that 7 and -2, which have no printed name, can be tried; their
  // ids start with the hyphen. An empty event id leaves the hyphen at the end.
  struct Case {
    int32_t time_event_type;
    const char* time_event_id;
    const char* id;
  } cases[] = {
      {1, "abc", "ALARM-abc"},
      {3, "t1", "TIMER-t1"},
      {2, "HOLD", "HOLD-HOLD"},
      {4, "", "GENERIC_ACTION-"},
      {0, "x", "NONE-x"},
      {7, "abc", "-abc"},
      {-2, "abc", "-abc"},
  };
  for (const Case& c : cases) {
    TimeEventSchedulerEvent event(TimeEventSchedulerEvent::ADDED,
                                  static_cast<TimeEventType>(c.time_event_type), c.time_event_id);
    EXPECT_EQ(event.id, c.id);
    // An unknown type is stored unchanged even though it prints as nothing.
    EXPECT_EQ(static_cast<int32_t>(event.time_event_type), c.time_event_type);
    EXPECT_EQ(event.type, 0);
  }
}

}  // namespace
}  // namespace monitoring
}  // namespace vocari_client
