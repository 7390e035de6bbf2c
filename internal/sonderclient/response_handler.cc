/*
 * Turns each service response into tasks posted for the delegate. Serialized bytes are
 * size-checked and parsed, then the response's status decides whether the exchange goes on, ends,
 * or fails. Payloads of a response in progress go to one handler per kind, and these share the
 * state that outlives a single response: collected speech, the last heartbeat offset and the flag
 * that recognition is complete. Finishing sets a done flag that makes later responses and errors
 * be dropped, and the connection-closed notice may be requested only after that.
 */
#include "internal/sonderclient/response_handler.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "internal/sonderclient/proto/arbiter.pb.h"
#include "internal/sonderclient/proto/heartbeat.pb.h"
#include "internal/sonderclient/proto/home_automation.pb.h"
#include "internal/sonderclient/proto/lumo_recognizer.pb.h"
#include "internal/sonderclient/proto/recognizer.pb.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/saturating_math.h"
#include "internal/sonderclient/proto/synthesizer.pb.h"
#include "internal/sonderclient/proto/vocari.pb.h"
#include "shared/utils/log_helpers.h"

namespace vocari {

namespace {

namespace sonder = speech::sonder;
using Delegate = SonderClient::Delegate;

constexpr double kStableThreshold = 0.9;

}  // namespace

ResponseHandler::ResponseHandler(base::WeakPtr<Delegate> delegate, const base::Clock* clock,
                                 size_t max_answer_bytes)
    : task_runner_(base::SequencedTaskRunner::GetCurrentDefault()),
      delegate_(std::move(delegate)),
      clock_(clock ? clock : base::DefaultClock::GetInstance()),
      max_answer_bytes_(max_answer_bytes) {
  // Tests the member, because the parameter was moved from in the initializer list.
  CHECK(delegate_) << "delegate_";
}

ResponseHandler::~ResponseHandler() = default;

// Returns true when the bytes parsed, not when they had an effect: once the handler is done,
// HandleResponse ignores a valid response and this still returns true.
bool ResponseHandler::HandleSerializedResponse(const void* data, size_t size) {
  // Must come before the parse, which takes its length as an int: the limit of 4194304 bytes fits,
  // so the cast below cannot truncate or go negative.
  if (size > kMaxSerializedResponseBytes) {
    LOG(ERROR) << "Sonder response refused: " << size << " bytes exceed the limit of "
               << kMaxSerializedResponseBytes;
    return false;
  }
  sonder::SonderResponse response;
  // A null pointer is acceptable only with size zero; empty input goes on to the parser.
  if (size > 0 && !data) return false;
  if (!response.ParseFromArray(data, static_cast<int>(size))) {
    LOG(ERROR) << "Sonder response refused: not a response (" << size << " bytes)";
    return false;
  }
  HandleResponse(response);
  return true;
}

// Every response that arrives before the handler is done is first forwarded whole through
// OnSonderMessage, and only then taken apart. The task runner is sequenced, so the delegate sees
// the raw message before the specific callbacks derived from it.
void ResponseHandler::HandleResponse(const sonder::SonderResponse& response) {
  if (is_done_) return;
  if (IsPiiLoggingEnabled()) {
    for (const std::string& line : response.debug_lines()) LOG(INFO) << "SonderDBG: " << line;
  }
  // Binding stores a copy of the response. That matters because HandleSerializedResponse passes a
  // local that is gone by the time the task runs.
  task_runner_->PostTask(FROM_HERE,
                         base::BindOnce(&Delegate::OnSonderMessage, delegate_, response));
  switch (static_cast<int>(response.status())) {
    case sonder::SONDER_STATUS_IN_PROGRESS:
      ProcessInProgressResponse(response);
      break;
    case sonder::SONDER_STATUS_DONE_SUCCESS:
      LOG(INFO) << "Sonder response: DONE_SUCCESS";
      task_runner_->PostTask(FROM_HERE, base::BindOnce(&Delegate::OnSonderDoneSuccess, delegate_));
      Stop();
      break;
    case sonder::SONDER_STATUS_DONE_ERROR:
      LOG(WARNING) << "Sonder response: DONE_ERROR: " << response.error_code();
      task_runner_->PostTask(FROM_HERE, base::BindOnce(&Delegate::OnSonderError, delegate_,
                                                       static_cast<int>(response.error_code())));
      Stop();
      break;
    // Treated as a failure of the exchange: the delegate gets OnCommunicationError with an empty
    // code, and the handler stops.
    case sonder::SONDER_STATUS_NOT_STARTED:
      HandleCommunicationError("", "Unexpected SONDER_STATUS_NOT_STARTED message");
      break;
    // An unrecognized status is only logged. The handler stays active, so the next response is
    // processed normally.
    default:
      LOG(WARNING) << "Unexpected Sonder response status: " << static_cast<int>(response.status());
      break;
  }
}

// Logs every error, even after the handler is done, but posts at most one: the Stop at the end
// makes any later call return early. An error that follows DONE_SUCCESS or DONE_ERROR is therefore
// logged and not delivered.
void ResponseHandler::HandleCommunicationError(const std::string& error_code,
                                               const std::string& message) {
  LOG(WARNING) << "Sonder communication error: " << message << ", Sonder error code= "
               << error_code;
  if (is_done_) return;
  task_runner_->PostTask(FROM_HERE, base::BindOnce(&Delegate::OnCommunicationError, delegate_,
                                                   error_code, message));
  Stop();
}

// One-way switch: nothing resets the flag, so a handler serves a single exchange. Tasks posted
// earlier are not cancelled and still reach a living delegate.
void ResponseHandler::Stop() {
  if (is_done_) return;
  is_done_ = true;
  LOG(INFO) << "Stopping ResponseHandler";
}

void ResponseHandler::NotifyOnConnectionClosed() {
  // Calling this before Stop, or before a final status or an error has stopped the handler, is
  // fatal.
  CHECK(is_done_) << "is_done_";
  if (connection_closed_notified_) return;
  connection_closed_notified_ = true;
  task_runner_->PostTask(FROM_HERE, base::BindOnce(&Delegate::OnConnectionClosed, delegate_));
}

// One response may carry several payloads, so these are independent checks rather than a chain,
// and callbacks are posted in the order of the checks. The known flag affects nothing but the
// warnings about unrecognized content.
void ResponseHandler::ProcessInProgressResponse(const sonder::SonderResponse& response) {
  bool known = false;
  if (response.HasExtension(sonder::tts_service_event)) {
    ProcessTtsEvent(response.GetExtension(sonder::tts_service_event));
    known = true;
  }
  if (response.HasExtension(sonder::sonder_heartbeat_response)) {
    ProcessHeartbeat(response);
    known = true;
  }
  if (response.HasExtension(sonder::recognizer_event)) {
    const sonder::RecognizerEvent& event = response.GetExtension(sonder::recognizer_event);
    // Recognition goes before the endpointer: if this event holds a final result, the flag it sets
    // causes an endpointer event in the same message to be dropped with a warning.
    if (event.has_recognition_event()) {
      ProcessRecognitionEvent(event);
      known = true;
    }
    if (event.has_endpointer_event()) {
      ProcessEndpointerEvent(event);
    } else if (!known) {
      LOG(WARNING) << "No known event found in Sonder RecognizerEvent";
    }
    known = true;
  }
  if (response.HasExtension(sonder::vocari_output)) {
    LOG(INFO) << "Sonder response: vocari output";
    task_runner_->PostTask(FROM_HERE,
                           base::BindOnce(&Delegate::OnVocariOutput, delegate_,
                                          response.GetExtension(sonder::vocari_output)));
    known = true;
  }
  if (response.HasExtension(sonder::device_selection_decision)) {
    const sonder::DeviceSelectionDecision& decision =
        response.GetExtension(sonder::device_selection_decision);
    LOG(INFO) << "Sonder response: device selection decision: " << decision.device_selected();
    task_runner_->PostTask(
        FROM_HERE, base::BindOnce(&Delegate::OnDeviceSelectionDecision, delegate_, decision));
  } else if (!known && !response.HasExtension(sonder::explicit_automation_response)) {
    LOG(WARNING) << "No known event found in in-progress Sonder response";
  }
}

void ResponseHandler::ProcessTtsEvent(const sonder::TtsServiceEvent& event) {
  LOG(INFO) << "Sonder response: TTS event, end_of_data = "
            << (event.end_of_data() ? "true" : "false")
            << ", data size = " << (event.has_audio_data() ? event.audio_data().size() : 0);
  // The answer is collected until its end of data, which a broken or hostile
  // stream may never send: what one answer holds is capped.
  const size_t added = (event.has_audio_data() ? event.audio_data().size() : 0) +
                       (event.has_timepoint() ? sizeof(TtsResult::Timepoint) +
                                                    event.timepoint().position().text().size()
                                              : 0);
  // Compares by subtraction so that the sum cannot wrap around; the first test guarantees that the
  // subtraction itself does not go below zero. With a limit of 100 and 90 bytes pending, 10 more
  // pass (90 > 90 is false) and 20 more are refused (90 > 80).
  if (added > max_answer_bytes_ || pending_tts_bytes_ > max_answer_bytes_ - added) {
    LOG(ERROR) << "Sonder answer refused: it exceeds the limit of " << max_answer_bytes_
               << " bytes";
    // The buffer and its byte count are always reset together; otherwise the next answer would be
    // measured against a stale total.
    pending_tts_ = TtsResult();
    pending_tts_bytes_ = 0;
    HandleCommunicationError("RESOURCE_EXHAUSTED", "The spoken answer is too large.");
    return;
  }
  pending_tts_bytes_ += added;
  if (event.has_audio_data()) pending_tts_.audio.append(event.audio_data());
  if (event.has_timepoint()) pending_tts_.timepoints.push_back(TimepointFromSonder(event.timepoint()));
  // Timepoints that arrive before any audio stay in the buffer, and no callback is posted until
  // there is audio, even if the event marks the end of data.
  if (pending_tts_.audio.empty()) return;
  if (event.end_of_data()) {
    VLOG(2) << "processTtsEvent: TTS download is complete for one chunk, "
            << pending_tts_.audio.size();
    // The task gets its own copy of the result, so clearing the buffer right afterwards does not
    // affect what the delegate receives.
    task_runner_->PostTask(FROM_HERE,
                           base::BindOnce(&Delegate::OnCompleteTtsResult, delegate_, pending_tts_));
    pending_tts_.audio.clear();
    pending_tts_.timepoints.clear();
    pending_tts_bytes_ = 0;
  } else {
    VLOG(2) << "processTtsEvent: Partial TTS download, " << pending_tts_.audio.size();
    // Signals progress only; the audio itself is handed over with the complete result.
    task_runner_->PostTask(FROM_HERE, base::BindOnce(&Delegate::OnPartialTtsResult, delegate_));
  }
}

// Measures how far the local clock is ahead of the service's timestamp and logs how that offset
// changed since the last heartbeat. For example, local 10000 against 9400 gives 600, and later
// 15050 against 14400 gives 650, so the drift is 50. The stored offset starts at zero, so the
// first heartbeat logs its whole offset as drift. The delegate is not called from here.
void ResponseHandler::ProcessHeartbeat(const sonder::SonderResponse& response) {
  const sonder::SonderHeartbeatResponse& heartbeat =
      response.GetExtension(sonder::sonder_heartbeat_response);
  // The service's timestamp is outside input: offset and drift saturate rather than
  // overflow for values near the int64 limits.
  const int64_t now_ms = clock_->Now().ToUnixMillis();
  const int64_t offset = SaturatingSub(now_ms, heartbeat.timestamp_ms());
  const int64_t previous = last_heartbeat_offset_ms_;
  last_heartbeat_offset_ms_ = offset;
  LOG(INFO) << "Sonder Response: heartbeat" << ", seq #" << heartbeat.sequence_number()
            << ", timestamp_ms: " << heartbeat.timestamp_ms()
            << ", drift_ms: " << SaturatingSub(offset, previous);
}

void ResponseHandler::ProcessRecognitionEvent(const sonder::RecognizerEvent& event) {
  const int type = static_cast<int>(event.recognition_event().event_type());
  // After the final result, further recognition events of either kind are dropped, so the delegate
  // gets at most one final result and no intermediate one posted after it.
  if (recognition_completed_) {
    LOG(WARNING) << "Sonder recognition event after completed recognition: " << type;
    return;
  }
  switch (type) {
    case lumo::RecognitionEvent::FINAL_RECOGNITION:
      ProcessFinalRecognition(event);
      break;
    case lumo::RecognitionEvent::INTERMEDIATE_RECOGNITION:
      ProcessIntermediateRecognition(event);
      break;
    default:
      LOG(WARNING) << "Unknown recognition event: " << type;
      break;
  }
}

// Splits the partial transcript into a stable beginning and an unstable remainder; text always
// equals the two joined. An event without parts still posts a result, with empty text.
void ResponseHandler::ProcessIntermediateRecognition(const sonder::RecognizerEvent& event) {
  LOG(INFO) << "Sonder response: intermediate recognition";
  RecognitionResult result;
  const lumo::RecognitionEvent& recognition = event.recognition_event();
  if (recognition.has_partial()) {
    // Once one part falls short, all later parts count as unstable, whatever their own stability,
    // which keeps stable_text an unbroken prefix. Parts "turn " at 0.95, "on " at 0.5 and "lights"
    // at 0.95 give "turn " and "on lights". A part with no stability value also ends the stable
    // prefix.
    bool unstable_seen = false;
    for (const lumo::PartialPart& part : recognition.partial().part()) {
      result.text += part.text();
      if (!unstable_seen && part.has_stability() && part.stability() >= kStableThreshold) {
        result.stable_text += part.text();
      } else {
        unstable_seen = true;
        result.unstable_text += part.text();
      }
    }
  }
  if (!result.text.empty() && IsPiiLoggingEnabled()) {
    LOG(INFO) << "Intermediate Recognition: '" << result.text << "', '" << result.stable_text
              << "', '" << result.unstable_text << "'";
  }
  result.event_text = event.text_3();
  task_runner_->PostTask(FROM_HERE, base::BindOnce(&Delegate::OnIntermediateRecognitionResult,
                                                   delegate_, std::move(result)));
}

void ResponseHandler::ProcessFinalRecognition(const sonder::RecognizerEvent& event) {
  LOG(INFO) << "Sonder response: final recognition";
  if (recognition_completed_) return;
  recognition_completed_ = true;
  RecognitionResult result;
  const lumo::RecognitionEvent& recognition = event.recognition_event();
  // Only the first hypothesis is used; with none, the text stays empty.
  if (recognition.has_combined_result() && recognition.combined_result().hypothesis_size() > 0) {
    result.text = recognition.combined_result().hypothesis(0).text();
  }
  // Empty text is logged but still delivered, so the delegate learns that recognition has ended.
  if (result.text.empty()) {
    LOG(WARNING) << "FinalRecognition returned empty text";
  } else if (IsPiiLoggingEnabled()) {
    LOG(INFO) << "FinalRecognition: '" << result.text << "'";
  }
  result.event_text = event.text_3();
  result.event_value = event.language_decision().value_1();
  task_runner_->PostTask(FROM_HERE, base::BindOnce(&Delegate::OnFinalRecognitionResult,
                                                   delegate_, std::move(result)));
}

void ResponseHandler::ProcessEndpointerEvent(const sonder::RecognizerEvent& event) {
  const int type = static_cast<int>(event.endpointer_event().event_type());
  if (recognition_completed_) {
    LOG(WARNING) << "Sonder endpointer event after completed recognition " << type;
    return;
  }
  switch (type) {
    case lumo::EndpointerEvent::START_OF_SPEECH:
      LOG(INFO) << "Sonder response: endpointer event: onSpeechStart";
      task_runner_->PostTask(FROM_HERE, base::BindOnce(&Delegate::OnSpeechStart, delegate_));
      break;
    // Both end-of-speech types lead to the same callback. Repeats are not filtered: each such
    // event before the final result posts another OnSpeechEnd.
    case lumo::EndpointerEvent::END_OF_SPEECH:
    case lumo::EndpointerEvent::END_OF_SPEECH_3:
      LOG(INFO) << "Sonder response: endpointer event: onSpeechEnd";
      task_runner_->PostTask(FROM_HERE, base::BindOnce(&Delegate::OnSpeechEnd, delegate_));
      break;
    default:
      LOG(WARNING) << "Unknown endpointer event: " << type;
      break;
  }
}

}  // namespace vocari
