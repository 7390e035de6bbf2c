// Test support: the speech service's responses as the client's tests need them.
// Each builder returns one IN_PROGRESS response carrying one event (unless it
// builds a status), ready for a ScriptedTransport or a GrpcStandin script. Only
// what the client reads is filled.
#ifndef INTERNAL_SONDERCLIENT_TESTING_RESPONSE_BUILDERS_H_
#define INTERNAL_SONDERCLIENT_TESTING_RESPONSE_BUILDERS_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "internal/sonderclient/proto/sonder.pb.h"

namespace vocari {
namespace test {

// A response with |status| and, for DONE_ERROR, |error_code|.
speech::sonder::SonderResponse StatusResponse(speech::sonder::SonderStatus status,
                                              int32_t error_code = 0);

// Endpointer event: 0 start of speech, 1 and 3 end of speech.
speech::sonder::SonderResponse EndpointerResponse(int event_type);

struct PartialText {
  std::string text;
  double stability = -1;  // Negative: no stability sent.
};
// Intermediate recognition from |parts|, with the partial result's end time and
// the recognizer event's id (field 3) when not empty.
speech::sonder::SonderResponse IntermediateResponse(const std::vector<PartialText>& parts,
                                                    int64_t end_time_us = 0,
                                                    const std::string& event_id = "");

// Final recognition in the combined result: one hypothesis |text|, none when empty.
// |language_confidence| below 0 leaves the language decision out.
speech::sonder::SonderResponse FinalResponse(const std::string& text, int64_t end_time_us = 0,
                                             const std::string& event_id = "",
                                             float language_confidence = -1.0f);

struct TtsTimepointSpec {
  double time_seconds = 0;
  int kind = 0;
  std::string text;
};
// A TTS chunk: audio (left out when |audio| is empty), end of data, and a
// timepoint when |timepoint| is given.
speech::sonder::SonderResponse TtsResponse(const std::string& audio, bool end_of_data);
speech::sonder::SonderResponse TtsResponse(const std::string& audio, bool end_of_data,
                                           const TtsTimepointSpec& timepoint);

speech::sonder::SonderResponse HeartbeatResponse(int32_t sequence_number, int64_t timestamp_ms);

// Conversation output whose interactions carry one client operation per name.
speech::sonder::SonderResponse OutputResponse(const std::vector<std::string>& client_op_names,
                                              bool has_more_output = false);

// An output of one interaction (id 1) whose client operation |name| carries |args|
// packed under |key|.
speech::sonder::SonderResponse ClientOpOutputResponse(const std::string& name,
                                                      const std::string& key,
                                                      const google::protobuf::MessageLite& args);

// The output that carries a spoken answer: one interaction whose "tts.OUTPUT"
// operation has speech arguments with |text|.
speech::sonder::SonderResponse SpeechOutputResponse(const std::string& text);

// Device-selection decision; |ducking_id| goes into field 5.
speech::sonder::SonderResponse DecisionResponse(bool selected, const std::string& ducking_id = "");

// A response carrying only an explicit automation response.
speech::sonder::SonderResponse AutomationOnlyResponse();

// Enrollment fetch replies.
struct EnrollmentSampleSpec {
  std::string id;
  std::string audio;
  int64_t age = 0;
};
struct EnrollmentReplySpec {
  std::vector<EnrollmentSampleSpec> samples;
  // The debug info (field 2) is sent when |has_debug_info|.
  bool has_debug_info = false;
  bool debug_speaker_id_enabled = false;
  bool debug_has_recent_audio = false;
  bool debug_has_search_audio = false;
  std::string debug_error_message;
  bool debug_has_newer_data_set = false;
  bool debug_has_newer_data = false;
  // Field 3, when |has_data_version|.
  bool has_data_version = false;
  std::string data_version;
  // Field 6, when |has_speaker_id_enabled|.
  bool has_speaker_id_enabled = false;
  bool speaker_id_enabled = false;
};
// A response carrying an enrollment fetch reply.
speech::sonder::SonderResponse EnrollmentFetchResponse(const EnrollmentReplySpec& contents);

// A settings update reply; its result (field 2) is present when |confirmed|.
speech::sonder::SonderResponse SettingsUpdateResponse(bool confirmed);

}  // namespace test
}  // namespace vocari

#endif  // INTERNAL_SONDERCLIENT_TESTING_RESPONSE_BUILDERS_H_
