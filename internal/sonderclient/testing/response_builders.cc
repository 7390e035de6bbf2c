/*
 * Builds the service's response messages for tests, one function per kind of payload. Apart from
 * StatusResponse, the builders start from an in-progress response and attach their payload as a
 * protobuf extension, whose presence tells the kinds apart. Richer builders extend simpler ones:
 * SpeechOutputResponse goes through ClientOpOutputResponse, which goes through OutputResponse, and
 * the timepoint form of TtsResponse adds to the plain one. Several optional arguments have a value
 * that means "leave the field unset", such as an empty string or a negative number, so tests can
 * also produce messages that lack a field. The functions share no state and return the message by
 * value.
 */
#include "internal/sonderclient/testing/response_builders.h"

#include "internal/sonderclient/proto/arbiter.pb.h"
#include "internal/sonderclient/proto/enrollment_fetcher.pb.h"
#include "internal/sonderclient/proto/heartbeat.pb.h"
#include "internal/sonderclient/proto/home_automation.pb.h"
#include "internal/sonderclient/proto/lumo_recognizer.pb.h"
#include "internal/sonderclient/proto/recognizer.pb.h"
#include "internal/sonderclient/proto/synthesizer.pb.h"
#include "internal/sonderclient/proto/update_settings_ui.pb.h"
#include "internal/sonderclient/proto/vocari.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/tts_args.pb.h"
#include "shared/proto/typed_value.h"

namespace vocari {
namespace test {

namespace sonder = speech::sonder;

namespace {

sonder::SonderResponse InProgress() {
  sonder::SonderResponse response;
  response.set_status(sonder::SONDER_STATUS_IN_PROGRESS);
  return response;
}

}  // namespace

// |error_code| is dropped for every status but DONE_ERROR, so a success response never has the
// field set, whatever the caller passes.
sonder::SonderResponse StatusResponse(sonder::SonderStatus status, int32_t error_code) {
  sonder::SonderResponse response;
  response.set_status(status);
  if (status == sonder::SONDER_STATUS_DONE_ERROR) response.set_error_code(error_code);
  return response;
}

// |event_type| is cast without a check, so it must be a number that EndpointerEvent::EventType
// defines.
sonder::SonderResponse EndpointerResponse(int event_type) {
  sonder::SonderResponse response = InProgress();
  response.MutableExtension(sonder::recognizer_event)
      ->mutable_endpointer_event()
      ->set_event_type(static_cast<lumo::EndpointerEvent::EventType>(event_type));
  return response;
}

// An empty |parts| still yields a partial result, with an end time and no parts. The parts keep
// the order of the vector.
sonder::SonderResponse IntermediateResponse(const std::vector<PartialText>& parts,
                                            int64_t end_time_us, const std::string& event_id) {
  sonder::SonderResponse response = InProgress();
  sonder::RecognizerEvent* event = response.MutableExtension(sonder::recognizer_event);
  lumo::RecognitionEvent* recognition = event->mutable_recognition_event();
  recognition->set_event_type(lumo::RecognitionEvent::INTERMEDIATE_RECOGNITION);
  lumo::PartialResult* partial = recognition->mutable_partial();
  for (const PartialText& text : parts) {
    lumo::PartialPart* part = partial->add_part();
    part->set_text(text.text);
    // A negative stability leaves the field unset, while 0 is written: stabilities 0.9 and -1 give
    // one part with the field and one without it.
    if (text.stability >= 0) part->set_stability(text.stability);
  }
  partial->set_end_time_usec(end_time_us);
  if (!event_id.empty()) event->set_text_3(event_id);
  return response;
}

// The result and its end time are present even for an empty |text|; only the hypothesis is left
// out, which gives a final recognition with nothing recognized.
sonder::SonderResponse FinalResponse(const std::string& text, int64_t end_time_us,
                                     const std::string& event_id, float language_confidence) {
  sonder::SonderResponse response = InProgress();
  sonder::RecognizerEvent* event = response.MutableExtension(sonder::recognizer_event);
  lumo::RecognitionEvent* recognition = event->mutable_recognition_event();
  recognition->set_event_type(lumo::RecognitionEvent::FINAL_RECOGNITION);
  lumo::RecognitionResult* result = recognition->mutable_combined_result();
  result->set_end_time_usec(end_time_us);
  if (!text.empty()) result->add_hypothesis()->set_text(text);
  if (!event_id.empty()) event->set_text_3(event_id);
  // Any negative confidence means no language decision at all; 0 still creates one that holds 0.
  if (language_confidence >= 0) event->mutable_language_decision()->set_value_1(language_confidence);
  return response;
}

// Empty audio leaves the audio field unset, but the end flag is written even when false.
// TtsResponse("", true) is thus a bare end marker without sound.
sonder::SonderResponse TtsResponse(const std::string& audio, bool end_of_data) {
  sonder::SonderResponse response = InProgress();
  sonder::TtsServiceEvent* event = response.MutableExtension(sonder::tts_service_event);
  if (!audio.empty()) event->set_audio_data(audio);
  event->set_end_of_data(end_of_data);
  return response;
}

sonder::SonderResponse TtsResponse(const std::string& audio, bool end_of_data,
                                   const TtsTimepointSpec& timepoint) {
  sonder::SonderResponse response = TtsResponse(audio, end_of_data);
  // The extension already exists from the call above, so this returns the same event and keeps its
  // audio and end flag.
  sonder::TtsTimepoint* point =
      response.MutableExtension(sonder::tts_service_event)->mutable_timepoint();
  point->set_time_seconds(timepoint.time_seconds);
  // A kind outside the enum is left unset instead of being forced into the setter, which accepts
  // only defined values.
  if (sonder::TimepointKind_IsValid(timepoint.kind)) {
    point->set_kind(static_cast<sonder::TimepointKind>(timepoint.kind));
  }
  point->mutable_position()->set_text(timepoint.text);
  return response;
}

sonder::SonderResponse HeartbeatResponse(int32_t sequence_number, int64_t timestamp_ms) {
  sonder::SonderResponse response = InProgress();
  sonder::SonderHeartbeatResponse* heartbeat =
      response.MutableExtension(sonder::sonder_heartbeat_response);
  heartbeat->set_sequence_number(sequence_number);
  heartbeat->set_timestamp_ms(timestamp_ms);
  return response;
}

// Each name gets an interaction of its own with a single operation: {"a", "b"} gives two
// interactions in that order. The conversation delta is created inside the loop, so an empty list
// gives an output without one.
sonder::SonderResponse OutputResponse(const std::vector<std::string>& client_op_names,
                                      bool has_more_output) {
  sonder::SonderResponse response = InProgress();
  sonder::VocariOutput* output = response.MutableExtension(sonder::vocari_output);
  for (const std::string& name : client_op_names) {
    output->mutable_conversation_delta()
        ->add_interactions()
        ->mutable_vocari_interaction()
        ->mutable_client_op()
        ->set_name(name);
  }
  output->set_has_more_output(has_more_output);
  return response;
}

sonder::SonderResponse ClientOpOutputResponse(const std::string& name, const std::string& key,
                                              const google::protobuf::MessageLite& args) {
  // The empty list supplies an output with no interactions and has_more_output false; the one
  // interaction added below is then the only one.
  sonder::SonderResponse response = OutputResponse({}, false);
  vocari::api::Interaction* interaction =
      response.MutableExtension(sonder::vocari_output)->mutable_conversation_delta()->add_interactions();
  // Unlike the interactions of OutputResponse, this one carries an id, fixed at 1, so two
  // responses built here share it.
  interaction->set_interaction_id(1);
  vocari::api::ClientOp* op = interaction->mutable_vocari_interaction()->mutable_client_op();
  op->set_name(name);
  vocari::AppendTypedValue(key, args, op->mutable_args()->mutable_entries());
  return response;
}

// The text travels as the typed argument of a "tts.OUTPUT" operation, not as audio; sound needs a
// separate TtsResponse.
sonder::SonderResponse SpeechOutputResponse(const std::string& text) {
  vocari::api::client_op::SpeechOutputArgs speech;
  speech.set_text(text);
  return ClientOpOutputResponse("tts.OUTPUT", "speech_output_args", speech);
}

// The decision is written for both outcomes, so a rejection is an explicit false and not a missing
// field. An empty |ducking_id| stays unset.
sonder::SonderResponse DecisionResponse(bool selected, const std::string& ducking_id) {
  sonder::SonderResponse response = InProgress();
  sonder::DeviceSelectionDecision* decision =
      response.MutableExtension(sonder::device_selection_decision);
  decision->set_device_selected(selected);
  if (!ducking_id.empty()) decision->set_ducking_id(ducking_id);
  return response;
}

// Carries no recognition, speech or output, only the automation extension with a fixed text.
sonder::SonderResponse AutomationOnlyResponse() {
  sonder::SonderResponse response = InProgress();
  response.MutableExtension(sonder::explicit_automation_response)->set_field_3("automation");
  return response;
}

// The extension is created before anything is filled in, so a default |contents| without samples
// or flags still gives a reply, though an empty one. The has_ flags decide whether a field is
// present, independently of its value.
sonder::SonderResponse EnrollmentFetchResponse(const EnrollmentReplySpec& contents) {
  sonder::SonderResponse response = InProgress();
  sonder::EnrollmentFetcherResponse* reply =
      response.MutableExtension(sonder::enrollment_fetcher_response);
  for (const EnrollmentSampleSpec& sample : contents.samples) {
    sonder::EnrollmentAudio* audio = reply->add_audio_samples();
    audio->set_utt_id(sample.id);
    audio->set_audio(sample.audio);
    audio->set_age(sample.age);
  }
  // Without has_debug_info the other debug_ values are ignored.
  if (contents.has_debug_info) {
    sonder::DebugInfo* debug = reply->mutable_debug_info();
    debug->set_speaker_id_enabled(contents.debug_speaker_id_enabled);
    debug->set_has_recent_audio(contents.debug_has_recent_audio);
    debug->set_has_search_audio(contents.debug_has_search_audio);
    debug->set_error_message(contents.debug_error_message);
    // Separate flag for presence, so that "newer data: false" and "not stated" can both be built;
    // the four debug fields above are always written.
    if (contents.debug_has_newer_data_set) debug->set_has_newer_data(contents.debug_has_newer_data);
  }
  if (contents.has_data_version) reply->set_enrollment_marker(contents.data_version);
  if (contents.has_speaker_id_enabled) reply->set_speaker_id_enabled(contents.speaker_id_enabled);
  return response;
}

// Confirmation is shown by presence alone: the mutable_ call creates an empty update_result.
// Unconfirmed, the reply extension is still there but lacks that submessage.
sonder::SonderResponse SettingsUpdateResponse(bool confirmed) {
  sonder::SonderResponse response = InProgress();
  vocari::ui::UpdateSettingsUiResponse* reply =
      response.MutableExtension(vocari::ui::update_settings_ui_response);
  if (confirmed) reply->mutable_update_result();
  return response;
}

}  // namespace test
}  // namespace vocari
