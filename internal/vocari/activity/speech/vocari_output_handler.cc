/*
 * Takes speech outputs in order of arrival and turns each one into a queue of actions, handling
 * one output at a time. OnVocariOutput stores an output and SwitchToNextVocariOutputIfReady starts
 * it. When its actions end, OnActionQueueFinished either advances the index and starts the next
 * output or reports a failure through the error callback. Cancel stops the work and may play an
 * error clip, whose stream then keeps the handler unfinished until playback ends. These paths end
 * in RunDoneCallbackIfDone, which fires the done callback once neither an action queue nor an
 * audio stream is left and the outputs are used up or cancelled.
 */
#include "internal/vocari/activity/speech/vocari_output_handler.h"

#include <set>
#include <sstream>
#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/threading/thread_task_runner_handle.h"
#include "contrib/platform/file_provider.h"
#include "internal/net/status/connection_status_checker.h"
#include "internal/vocari/action/action_processor.h"
#include "internal/vocari/action/action_queue.h"
#include "internal/vocari/action/tts/tts_queue.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/audio_output/audio_output_stream_owner.h"
#include "internal/vocari/audio_output/output_stream_types.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "internal/vocari/resources/resource_manager.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/mic_args.pb.h"
#include "shared/proto/request_params_util.h"
#include "shared/proto/speech_output_util.h"
#include "shared/utils/bind_to_task_runner.h"
#include "shared/utils/log_helpers.h"

namespace vocari_client {

namespace {

using monitoring::SpeechProcessorEvent;

// Interactions of |delta| that carry a service-side client operation named |name|.
int32_t CountClientOps(const vocari::api::ConversationDelta& delta, const std::string& name) {
  int32_t count = 0;
  for (const vocari::api::Interaction& interaction : delta.interactions()) {
    if (interaction.has_vocari_interaction() &&
        interaction.vocari_interaction().has_client_op() &&
        interaction.vocari_interaction().client_op().name() == name) {
      ++count;
    }
  }
  return count;
}

}  // namespace

// Writes the enumerator's name for logs; a value outside the listed cases writes nothing and
// leaves the stream usable.
std::ostream& operator<<(std::ostream& out, ActionResolution resolution) {
  switch (resolution) {
    case ActionResolution::COMPLETE_TURN: return out << "COMPLETE_TURN";
    case ActionResolution::RECONNECT: return out << "RECONNECT";
    case ActionResolution::REOPEN_MIC: return out << "REOPEN_MIC";
    case ActionResolution::REOPEN_MAGIC_MIC: return out << "REOPEN_MAGIC_MIC";
  }
  return out;
}

// The pointers are held raw, so their objects must outlive the handler's use of them. The runtime
// must not be null, as it is dereferenced here to create the publisher. A null tts_queue is
// allowed and means TTS is not permitted for this interaction.
VocariOutputHandler::VocariOutputHandler(std::string interaction_name, LibvocariRuntime* runtime,
                                         ResourceManager* resource_manager,
                                         ActionProcessor* action_processor,
                                         AudioOutputManager* audio_output_manager,
                                         TtsQueue* tts_queue, bool error_tts_enabled,
                                         DoneCallback done_callback,
                                         ErrorCallback error_callback)
    : interaction_name_(std::move(interaction_name)),
      runtime_(runtime),
      resource_manager_(resource_manager),
      action_processor_(action_processor),
      audio_output_manager_(audio_output_manager),
      done_callback_(std::move(done_callback)),
      error_callback_(std::move(error_callback)),
      tts_queue_(tts_queue),
      error_tts_enabled_(error_tts_enabled),
      speech_event_publisher_(runtime->GetMetricsManager()->CreatePublisher<SpeechProcessorEvent>(
          "VocariOutputHandler")) {}

VocariOutputHandler::~VocariOutputHandler() {
  // Invalidated first, so that a callback set off by tearing down the queue or the stream finds a
  // dead weak pointer instead of a half-destroyed handler.
  weak_factory_.InvalidateWeakPtrs();
  action_queue_ = nullptr;
  audio_output_stream_.reset();
}

void VocariOutputHandler::OnVocariOutput(const speech::sonder::VocariOutput& output,
                                         const std::string& user_id) {
  if (is_cancelled_)
    return;
  LOG(INFO) << "Received one vocari output.";
  user_id_ = user_id;
  vocari_output_queue_.push_back(output);
  // The last output is the one without more_output. The flag has to be set before the calls below,
  // since the TTS queue is told about it and the switch uses it to recognise the final output.
  if (!output.has_more_output())
    has_received_all_vocari_output_ = true;
  if (tts_queue_) {
    tts_queue_->AddExpectedTts(CountClientOps(output.conversation_delta(), "tts.OUTPUT"),
                               has_received_all_vocari_output_);
  }
  // If an earlier output is still being handled this returns without starting the new one, which
  // stays queued until OnActionQueueFinished moves on to it.
  SwitchToNextVocariOutputIfReady();
}

void VocariOutputHandler::OnExchangeEnded() {
  if (has_received_all_vocari_output_ || is_cancelled_)
    return;
  LOG(WARNING) << "The exchange ended before the last VocariOutput; finishing with "
               << vocari_output_queue_.size() << " output(s)";
  has_received_all_vocari_output_ = true;
}

void VocariOutputHandler::SwitchToNextVocariOutputIfReady() {
  LOG(INFO) << "Switch to next VocariOutput if ready { vocari_output_queue_.size(): "
            << vocari_output_queue_.size()
            << ", current_vocari_output_idx_: " << current_vocari_output_idx_ << " }";
  // The index advances only after an output's actions have succeeded, so an index past the end
  // means that nothing is in progress. With one output queued and handled, the index is 1 and the
  // size is 1, and the handler is done if no more output is expected.
  if (current_vocari_output_idx_ >= vocari_output_queue_.size()) {
    RunDoneCallbackIfDone();
    return;
  }
  if (busy_handling_vocari_output_)
    return;

  // Works on a copy held by the handler, so the delta reference used below does not depend on the
  // queue's storage when further outputs are appended.
  vocari_output_ = std::make_unique<speech::sonder::VocariOutput>(
      vocari_output_queue_[current_vocari_output_idx_]);
  const vocari::api::ConversationDelta& delta = vocari_output_->conversation_delta();
  UpdateActionResolution(delta);
  if (delta.conversation_terminated())
    has_conversation_terminated_ = true;
  for (const vocari::api::Interaction& interaction : delta.interactions()) {
    // Starts at zero for each interaction, so one without a vocari_interaction cannot inherit the
    // previous reason. The flags set below are not cleared by later outputs.
    int32_t reason = 0;
    if (interaction.has_vocari_interaction())
      reason = interaction.vocari_interaction().response_for_invalid_request().reason();
    if (reason == vocari::api::ResponseForInvalidRequest::HOTWORD_TIMEOUT)
      has_hotword_timeout_ = true;
    else if (reason == vocari::api::ResponseForInvalidRequest::HOTWORD_MISTRIGGERED)
      has_hotword_mistriggered_ = true;
  }
  if (delta.has_conversation_params())
    vocari::PickEventId(delta.conversation_params(), &event_id_);
  // The first non-empty conversation key is kept; later outputs do not replace it.
  if (vocari_output_->has_conversation_delta() && conversation_key_.empty())
    conversation_key_ = delta.conversation_key();
  // Stays set until OnActionQueueFinished clears it, which keeps a newly arrived output from
  // replacing vocari_output_ and action_queue_ midway.
  busy_handling_vocari_output_ = true;

  // True only when the output being started is the final one, so the identifiers are published
  // after the earlier outputs had their chance to supply them. With three outputs queued and the
  // last received, it holds at index 2, as 3 == 2 + 1, but not at index 0 or 1.
  if ((is_cancelled_ || has_received_all_vocari_output_) &&
      vocari_output_queue_.size() == current_vocari_output_idx_ + 1) {
    if (!event_id_.empty())
      Publish(SpeechProcessorEvent::EVENT_ID, event_id_);
    if (!conversation_key_.empty())
      Publish(SpeechProcessorEvent::CONVERSATION_KEY, conversation_key_);
  }

  const std::string text = vocari::CollectSpeechOutputText(delta);
  if (!text.empty()) {
    LOG(INFO) << "Received TTS message text '" << (vocari::IsPiiLoggingEnabled() ? text : "[Redacted PII]")
              << "'";
    Publish(SpeechProcessorEvent::VOCARI_OUTPUT_RECEIVED, text);
  }

  const int32_t tts_count = CountClientOps(delta, "tts.OUTPUT");
  if (tts_queue_) {
    tts_queue_->SetExpectedTtsCount(tts_count);
  } else if (tts_count > 0) {
    LOG(WARNING) << "TTS not allowed for this interaction, discarding " << tts_count
                 << " TTS messages";
  }

  // The member owns the queue and the processor gets only a raw pointer to it. A non-null
  // action_queue_ also marks work in progress for IsDone. The finish callback is bound to a weak
  // pointer, so it does nothing once the handler is gone.
  action_queue_ = ActionQueue::Create(delta);
  action_processor_->ProcessInteractions(delta, user_id_, event_id_, interaction_name_,
                                         action_queue_.get());
  LOG(INFO) << "ActionQueue: { " << action_queue_->ToString() << " }";
  action_queue_->Start(
      base::BindOnce(&VocariOutputHandler::OnActionQueueFinished, weak_factory_.GetWeakPtr()));
}

// Reopening the microphone takes precedence over reconnecting when a delta asks for both. A delta
// that asks for neither leaves the resolution from an earlier output in place, so the result is
// the latest explicit request across the outputs.
void VocariOutputHandler::UpdateActionResolution(const vocari::api::ConversationDelta& delta) {
  std::unique_ptr<vocari::api::client_op::MicBehaviorArgs> mic = GetMicBehaviorArgs(delta);
  if (mic && mic->mic_behavior() == vocari::api::client_op::MicBehaviorArgs::REOPEN_MIC) {
    action_resolution_ = mic->mic_reopen_type() == vocari::api::client_op::MicBehaviorArgs::MAGIC_MIC
                             ? ActionResolution::REOPEN_MAGIC_MIC
                             : ActionResolution::REOPEN_MIC;
    return;
  }
  if (mic && mic->mic_behavior() == vocari::api::client_op::MicBehaviorArgs::MUTE_BY_VOICE) {
    LOG(ERROR) << "Mic Mute by voice is no longer supported";
    // Returns before the reconnect check, so a delta with this mic behavior leaves the resolution
    // unchanged even if it also carries client.RECONNECT.
    return;
  }
  if (CountClientOps(delta, "client.RECONNECT") > 0)
    action_resolution_ = ActionResolution::RECONNECT;
}

void VocariOutputHandler::OnActionQueueFinished(const std::vector<ActionResult>& results) {
  LOG(INFO) << "Finished executing ActionQueue.";
  // Both must be cleared before the next switch: a set busy flag would stop it from starting an
  // output, and a remaining queue would keep IsDone false.
  action_queue_ = nullptr;
  busy_handling_vocari_output_ = false;

  // A set collapses repeated statuses, which lets the size test below tell a pure cancellation
  // from a mix. Results OK, CANCELLED, CANCELLED, UNIMPLEMENTED give {CANCELLED, UNIMPLEMENTED},
  // then {CANCELLED} after the erase, so the error callback runs with false. Any other status
  // beside CANCELLED makes it run with true.
  std::set<int32_t> failures;
  for (const ActionResult& result : results) {
    if (result.status != OK && result.status != IGNORE)
      failures.insert(result.status);
  }
  if (failures.erase(UNIMPLEMENTED) > 0)
    LOG(WARNING) << "Ignoring kUnimplemented action error!";

  if (failures.empty() && !is_cancelled_) {
    // On failure the index stays put, so the remaining outputs are not started and the handler is
    // not done until it is cancelled.
    ++current_vocari_output_idx_;
    SwitchToNextVocariOutputIfReady();
  } else if (!error_callback_) {
    LOG(WARNING) << "Received error, but error callback already called";
  } else if (!is_cancelled_) {
    const bool only_cancelled = failures.size() == 1 && *failures.begin() == CANCELLED;
    if (only_cancelled)
      LOG(INFO) << "Skipping TTS due to kCancelled result from an action";
    else
      LOG(INFO) << "Reporting error due to failed action(s)";
    // The session answers by cancelling this handler, which may run the done callback
    // and the session's completion; nothing below touches members that it frees.
    std::move(error_callback_).Run(!only_cancelled);
  }
  RunDoneCallbackIfDone();
}

// Takes effect at most once, and not at all after the done callback has run. The error clip needs
// report_error, error TTS enabled and a TTS queue; otherwise only the CANCELLED event is
// published.
void VocariOutputHandler::Cancel(bool report_error) {
  if (is_cancelled_ || !done_callback_)
    return;
  // Set before the action queue is interrupted, so that its finish callback neither starts the
  // next output nor reports the interruption as an error.
  is_cancelled_ = true;
  if (tts_queue_)
    tts_queue_->Reset();
  if (action_queue_)
    action_queue_->Interrupt();
  // Has to precede PlayErrorClip, which stores the clip's stream in this same member.
  audio_output_stream_.reset();

  if (error_tts_enabled_ && report_error && tts_queue_) {
    Publish(SpeechProcessorEvent::RESPONDING_WITH_ERROR, "");
    PlayErrorClip();
  } else {
    Publish(SpeechProcessorEvent::CANCELLED, "");
  }
  // Runs the callback now only if nothing is pending. An interrupted queue that has not finished
  // yet delays it to OnActionQueueFinished, and a playing clip delays it to OnErrorTtsFinished.
  RunDoneCallbackIfDone();
}

void VocariOutputHandler::PlayErrorClip() {
  // Stays negative if the status matches no case below, which skips the resource lookup and
  // playback.
  int resource_id = -1;
  switch (runtime_->GetConnectionStatus()) {
    case net::ConnectionStatus::WIFI_NOT_CONFIGURED:
      LOG(ERROR) << "Failed because device does not have wifi configured";
      resource_id = vocari::FileProvider::kWifiNeedsSetupError;
      break;
    case net::ConnectionStatus::DISCONNECTED_FROM_WIFI:
      LOG(ERROR) << "Failed because device is not connected to the network";
      resource_id = vocari::FileProvider::kWifiNotConnectedError;
      break;
    case net::ConnectionStatus::DISCONNECTED_FROM_INTERNET:
      LOG(ERROR) << "Failed because device is not connected to internet";
      resource_id = vocari::FileProvider::kNetworkCannotReachServerError;
      break;
    case net::ConnectionStatus::WIFI_ERROR:
      LOG(ERROR) << "Failed because device failed to connect to wifi";
      resource_id = vocari::FileProvider::kWifiCannotConnectError;
      break;
    case net::ConnectionStatus::CONNECTING:
      LOG(ERROR) << "Failed because device is still connecting to internet";
      resource_id = vocari::FileProvider::kNetworkConnectingError;
      break;
    // An unknown status gets the same general clip as a working connection, since neither points
    // to a network cause.
    case net::ConnectionStatus::UNKNOWN:
    case net::ConnectionStatus::CONNECTED:
      LOG(WARNING) << "Failed with a general speech recognition error";
      resource_id = vocari::FileProvider::kGeneralError;
      break;
  }
  std::string clip;
  if (resource_id < 0 || !resource_manager_->GetResource(resource_id, &clip) || clip.empty()) {
    // Handing an empty clip to a stream would leave the turn waiting on a stream that
    // may never finish; without a clip the error is only reported.
    LOG(WARNING) << "No error clip for resource " << resource_id << "; nothing to play";
    // Closes the RESPONDING_WITH_ERROR event that Cancel published. No stream exists on this path,
    // so Cancel's own check completes the handler.
    Publish(SpeechProcessorEvent::FINISHED_RESPONDING, "");
    return;
  }
  tts_queue_->EnsureAudioFocus(audio_output_manager_);
  audio_output_stream_ = audio_output_manager_->CreateStream(
      OutputStreamOptions(OutputStreamType::TTS, vocari::STREAM_OPUS_IN_OGG));
  // The weak pointer is a plain argument of the lambda, not a bound method's receiver, so it has
  // to be tested by hand. The completed flag is ignored: a clip that was cut short ends the turn
  // just like one played to its end.
  audio_output_stream_->Play(
      std::move(clip),
      BindToCurrentTaskRunner(base::BindOnce(
          [](base::WeakPtr<VocariOutputHandler> handler, bool /*completed*/) {
            if (handler)
              handler->OnErrorTtsFinished();
          },
          weak_factory_.GetWeakPtr())));
}

void VocariOutputHandler::OnErrorTtsFinished() {
  LOG(INFO) << "Finished playing error TTS";
  // Released before the done check, because IsDone returns false while a stream exists.
  audio_output_stream_.reset();
  Publish(SpeechProcessorEvent::FINISHED_RESPONDING, "");
  RunDoneCallbackIfDone();
}

bool VocariOutputHandler::HasReceivedAllVocariOutput() const {
  return is_cancelled_ || has_received_all_vocari_output_;
}

bool VocariOutputHandler::HasVocariOutput() const {
  return is_cancelled_ || vocari_output_ != nullptr;
}

// Cancelling counts as finished, whatever is still queued. Otherwise the last output must have
// arrived and the index must have reached the queue's size, which also holds for an empty queue,
// as 0 == 0.
bool VocariOutputHandler::HasFinishedHandlingAllVocariOutput() const {
  return is_cancelled_ || (has_received_all_vocari_output_ &&
                           current_vocari_output_idx_ == vocari_output_queue_.size());
}

bool VocariOutputHandler::IsDone() const {
  LOG(INFO) << "Checking if done: action_queue: " << action_queue_.get()
            << " audio_output_stream: " << audio_output_stream_.get()
            << " HasFinishedHandlingAllVocariOutput: " << HasFinishedHandlingAllVocariOutput()
            << " vocari_output_ is null: " << (vocari_output_ == nullptr);
  // Tested before the cancelled state, so even a cancelled handler waits for its interrupted
  // actions and its error clip.
  if (action_queue_ || audio_output_stream_)
    return false;
  if (HasFinishedHandlingAllVocariOutput())
    return true;
  // Before the first output has been started there is nothing to wait for, so the handler counts
  // as done.
  return vocari_output_ == nullptr;
}

void VocariOutputHandler::RunDoneCallbackIfDone() {
  // Moving the callback out empties it, so it runs at most once however many paths reach this
  // point. Cancel relies on the emptied callback to tell that the handler has already finished.
  if (done_callback_ && IsDone())
    std::move(done_callback_).Run();
}

std::string VocariOutputHandler::ToString() const {
  std::ostringstream out;
  out << "vocari_output: " << (vocari_output_ != nullptr);
  if (action_queue_)
    out << " action_queue: { " << action_queue_->ToString() << " }";
  else
    out << " action_queue: nullptr";
  out << " allow_tts: " << (tts_queue_ ? "true" : "false")
      << " audio_output_stream: " << audio_output_stream_.get()
      << " is_cancelled: " << is_cancelled_
      << " current_vocari_output_idx: " << current_vocari_output_idx_
      << " has_received_all_vocari_output: " << has_received_all_vocari_output_
      << " current action resolution is COMPLETE_TURN? "
      << (action_resolution_ == ActionResolution::COMPLETE_TURN)
      << " has_conversation_terminated: " << has_conversation_terminated_
      << " has_hotword_timeout: " << has_hotword_timeout_
      << " has_hotword_mistriggered: " << has_hotword_mistriggered_
      << " event_id: " << (vocari::IsPiiLoggingEnabled() ? event_id_ : "[Redacted PII]")
      << " conversation_key: " << (vocari::IsPiiLoggingEnabled() ? conversation_key_ : "[Redacted PII]")
      << " busy_handling_vocari_output: " << busy_handling_vocari_output_;
  return out.str();
}

// The type is cast without a check, so callers must pass a SpeechProcessorEvent::Type value. The
// remaining event arguments are the same for every event sent from here.
void VocariOutputHandler::Publish(int32_t type, const std::string& text) {
  speech_event_publisher_->Publish(std::make_unique<SpeechProcessorEvent>(
      static_cast<SpeechProcessorEvent::Type>(type), text, "", "", 0, 1, 0, 0));
}

}  // namespace vocari_client
