/*
 * Runs one spoken exchange with the speech service, from Start() to a single posted completion
 * notice to the delegate. Start() creates a client whose callbacks feed the output handler and the
 * TTS queue while a watchdog looks for silence. The turn then ends in one of two ways:
 * HandleFinalResultIfReady() when the answer is complete, or Stop() on cancellation, error or
 * time-out. Both set has_final_result_, which shuts out later results, and both lead to
 * CompleteExecutionIfPossible(), which waits for the output handler to be done. The state moves
 * from NEW to RUNNING, through STOPPING only for a stopped turn, to DONE.
 */
#include "internal/vocari/activity/speech/sonder_session.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/threading/thread_task_runner_handle.h"
#include "base/time/clock.h"
#include "internal/net/status/connection_status_checker.h"
#include "internal/sonderclient/longform_sonder_client.h"
#include "internal/sonderclient/proto/arbiter.pb.h"
#include "internal/sonderclient/proto/vocari.pb.h"
#include "internal/vocari/action/conversation_context.h"
#include "internal/vocari/action/tts/tts_queue.h"
#include "internal/vocari/activity/speech/multi_device_ducking.h"
#include "internal/vocari/activity/speech/vocari_output_handler.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/config/vocari_manager_delegate.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "internal/vocari/monitoring/event_logger.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "internal/vocari/users/user_info_manager.h"
#include "speech/audio/base/audio_buffer.h"

namespace vocari_client {

namespace {

using monitoring::SpeechProcessorEvent;

// The idle limit is 60,000,000 microseconds, that is 60 seconds. It is only tested on each 500 ms
// poll, so a silent turn ends up to about half a second after the limit.
constexpr base::TimeDelta kWatchdogPeriod = base::Milliseconds(500);
constexpr base::TimeDelta kNoActivityTimeout = base::Microseconds(60'000'000);

const char* StateName(SonderSession::State state) {
  switch (state) {
    case SonderSession::State::NEW: return "NEW";
    case SonderSession::State::RUNNING: return "RUNNING";
    case SonderSession::State::STOPPING: return "STOPPING";
    case SonderSession::State::DONE: return "DONE";
  }
  return "";
}

// The code's decimal value as strtol reads it: the leading number, 0 when there is
// none, clamped to the int32 range. |ok| says whether the whole text was a number.
int32_t ConvertErrorCode(const std::string& code, bool* ok) {
  // strtol sets errno on overflow but never clears it, so a value left by an earlier call would
  // make a good number look bad.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(code.c_str(), &end, 10);
  *ok = !code.empty() && end && *end == '\0' && errno == 0 && value >= INT32_MIN &&
        value <= INT32_MAX;
  // Where long has 64 bits, "3000000000" parses without an errno but is clamped to 2147483647 with
  // ok false. "12abc" gives 12, also with ok false.
  if (value < INT32_MIN)
    return INT32_MIN;
  if (value > INT32_MAX)
    return INT32_MAX;
  return static_cast<int32_t>(value);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, MicReopenResolution resolution) {
  switch (resolution) {
    case MicReopenResolution::DONT_REOPEN: return out << "DONT_REOPEN";
    case MicReopenResolution::MAGIC_MIC: return out << "MAGIC_MIC";
    case MicReopenResolution::OTHER: return out << "OTHER";
  }
  return out;
}

// Must run on a thread that has a task runner, because the completion notice is posted to that
// runner later. The raw pointers are used without ownership and have to outlive the session. A
// null tick_clock selects the default clock; a supplied one drives both the watchdog timer and the
// idle measurement.
SonderSession::SonderSession(Delegate* delegate, const std::string& interaction_name,
                             std::string name, LibvocariRuntime* runtime,
                             ResourceManager* resource_manager, ActionProcessor* action_processor,
                             AudioOutputManager* audio_output_manager,
                             UserInfoManager* user_info_manager, TtsQueue* tts_queue,
                             ConversationContext* conversation_context, bool error_tts_enabled,
                             vocari::TransportFactory* transport_factory,
                             MultiDeviceDucking* multi_device_ducking,
                             const base::TickClock* tick_clock)
    : delegate_(delegate),
      name_(std::move(name)),
      log_prefix_(name_ + ": "),
      runtime_(runtime),
      user_info_manager_(user_info_manager),
      tts_queue_(tts_queue),
      conversation_context_(conversation_context),
      transport_factory_(transport_factory),
      multi_device_ducking_(multi_device_ducking),
      tick_clock_(tick_clock ? tick_clock : base::DefaultTickClock::GetInstance()),
      watchdog_timer_(tick_clock_),
      task_runner_(base::ThreadTaskRunnerHandle::Get()) {
  // By the time the constructor body runs every member exists, so weak_factory_ can hand out the
  // pointers bound here.
  output_handler_ = std::make_unique<VocariOutputHandler>(
      interaction_name, runtime, resource_manager, action_processor, audio_output_manager,
      tts_queue, error_tts_enabled,
      base::BindOnce(&SonderSession::CompleteExecutionIfPossible, weak_factory_.GetWeakPtr()),
      base::BindOnce(
          [](base::WeakPtr<SonderSession> session, bool report_error) {
            // The weak pointer is an ordinary argument of the lambda, so it is not checked
            // automatically as it would be for a bound method. Resolution 0 records nothing: the
            // finished event then carries whatever was set earlier, or 0.
            if (session)
              session->Stop(SpeechProcessorEvent::CANCELLED, 0, report_error);
          },
          weak_factory_.GetWeakPtr()));
}

SonderSession::~SonderSession() {
  if (state_ == State::RUNNING || state_ == State::STOPPING)
    LOG(WARNING) << Prefix() << "Destroying SonderSession before DoneCallback has been run";
  // Comes before the members are torn down, so a callback made through a weak pointer while the
  // client or handler is being destroyed finds no session. A NotifyDone() task still in the queue
  // is dropped too.
  weak_factory_.InvalidateWeakPtrs();
  watchdog_timer_.Stop();
  client_.reset();
  output_handler_.reset();
  preamble_audio_.reset();
}

// Has to be called before Start(), which moves the buffer into the client; a buffer set afterwards
// never reaches it.
void SonderSession::SetPreambleAudio(std::unique_ptr<speech::audio::AudioBuffer> buffer) {
  preamble_audio_ = std::move(buffer);
}

// Returns the client, which the session keeps owning, so the pointer is valid only as long as the
// session. A null return means the turn has already been stopped through OnCommunicationError(),
// and its end is still reported through the delegate rather than by the return value.
vocari::SonderClientInterface* SonderSession::Start(const vocari::SonderClientConfig& config) {
  LOG(INFO) << Prefix() << "Starting SonderConnection";
  // Set ahead of the early failures below, because Stop() ignores a session that is not RUNNING
  // and those failures would then never end the turn.
  state_ = State::RUNNING;
  config_ = config;
  // The watchdog below polls the client's no-data time-out and ends the turn with
  // its own timeout event.
  config_.owner_watches_data_timeout = true;

  // The first index present wins: speaker, then face, then impersonation. With speaker -1 and face
  // 2 the result is 2. With none present the user is "Unknown", and that string also goes to the
  // output handler and into the completion notice.
  int32_t index = -1;
  if (config_.speaker_user_index >= 0) {
    index = config_.speaker_user_index;
  } else if (config_.face_id_auth_index >= 0) {
    index = config_.face_id_auth_index;
  } else if (config_.has_impersonation_id_info &&
             config_.impersonation_id_info.auth_index() != -1) {
    index = config_.impersonation_id_info.auth_index();
  }
  user_id_ = index >= 0 ? user_info_manager_->GetAuthTokenAt(index).user_id : "Unknown";
  runtime_->GetEventLogger()->UpdateDefaultUser(user_id_);

  // Published before the connection and token checks, so a turn that fails there still has its
  // start event ahead of its error event. The 1 or 0 before the trigger number tells whether that
  // number is a trigger_kind or a trigger_source.
  Publish(std::make_unique<SpeechProcessorEvent>(
      SpeechProcessorEvent::CONVERSATION_TURN_STARTED, config_.request_id, "", "",
      config_.speaker_user_index, config_.use_trigger_kind ? 1 : 0,
      config_.use_trigger_kind ? config_.trigger_kind : static_cast<int32_t>(config_.trigger_source),
      config_.face_id_auth_index));
  for (const std::string& experiment_id : config_.experiment_ids) {
    Publish(std::make_unique<SpeechProcessorEvent>(SpeechProcessorEvent::EXPERIMENT_ID,
                                                   experiment_id, "", "", 0, 1, 0, 0));
  }

  if (runtime_->GetConnectionStatus() != net::ConnectionStatus::CONNECTED) {
    OnCommunicationError("WifiDisconnected", "Start() called with Wi-Fi disconnected.");
    return nullptr;
  }
  // A missing token ends the turn only when authentication is required and auth_error is none of
  // 2, 5 and 6. With one of those values the client is created without a token.
  if (config_.access_tokens.empty() && config_.requires_auth && config_.auth_error != 2 &&
      config_.auth_error != 5 && config_.auth_error != 6) {
    OnCommunicationError("AuthTokenFail", "Auth manager could not fetch token");
    return nullptr;
  }

  if (config_.trigger_source == AsrTriggerSource::STORYBOOKS) {
    client_ = std::make_unique<vocari::LongformSonderClient>(
        weak_factory_.GetWeakPtr(), transport_factory_, config_, std::move(preamble_audio_),
        tick_clock_);
  } else {
    client_ = std::make_unique<vocari::SonderClient>(weak_factory_.GetWeakPtr(),
                                                     transport_factory_, config_,
                                                     std::move(preamble_audio_), tick_clock_);
  }
  // Starts the idle window. Without it the first poll would measure from whatever
  // last_activity_time_ held before the turn.
  Touch();
  // base::Unretained holds here because the timer is a member and the destructor stops it, so it
  // cannot fire on a destroyed session.
  watchdog_timer_.Start(FROM_HERE, kWatchdogPeriod,
                        base::BindRepeating(&SonderSession::CheckTimeouts, base::Unretained(this)));
  return client_.get();
}

// Returns whether there was a turn to cancel. A session that is already stopping answers true but
// keeps the event, resolution and error reporting of the first stop; the arguments are then
// ignored.
bool SonderSession::Cancel(bool report_error, bool ordinary) {
  if (state_ == State::NEW || state_ == State::DONE)
    return false;
  if (state_ == State::STOPPING)
    return true;
  if (ordinary) {
    LOG(INFO) << Prefix() << "SonderSession to cancelled state";
    Stop(SpeechProcessorEvent::CANCELLED, 3, report_error);
  } else {
    LOG(INFO) << Prefix() << "SonderSession cancelled by barge in state";
    Stop(SpeechProcessorEvent::CANCELLED_BY_BARGE_IN, 4, report_error);
  }
  return true;
}

// Two limits share one timeout event: the client's own no-data limit, checked first, and the time
// since the last Touch(). With the last activity at 10 s, the first poll at or after 70 s stops
// the turn. The message only goes to the log.
void SonderSession::CheckTimeouts() {
  std::string message;
  if (client_ && client_->HasDataTimedOut())
    message = "No data from Sonder";
  else if (tick_clock_->NowTicks() - last_activity_time_ >= kNoActivityTimeout)
    message = "No speech recognition data from vocari server";
  else
    return;
  LOG(ERROR) << Prefix() << "Sonder connection has timed out: " << message;
  Stop(SpeechProcessorEvent::TIMEOUT_ERROR, 6, true);
}

// Ends a running turn early. Only the first call counts, since the state leaves RUNNING before
// anything else is told; a nested call from the client, delegate or handler therefore returns at
// once. For the two error types the caller must have set error_code_ and error_message_
// beforehand, as they are read here.
void SonderSession::Stop(int32_t event_type, int32_t resolution, bool report_error) {
  if (state_ != State::RUNNING)
    return;
  has_final_result_ = true;
  state_ = State::STOPPING;
  watchdog_timer_.Stop();
  SetTurnResolution(resolution);
  if (event_type == SpeechProcessorEvent::SONDER_ERROR ||
      event_type == SpeechProcessorEvent::COMMUNICATION_ERROR) {
    runtime_->GetVocariManagerDelegate()->OnSessionNotification(error_code_);
    Publish(std::make_unique<SpeechProcessorEvent>(static_cast<SpeechProcessorEvent::Type>(event_type),
                                                   error_message_, "", "", error_code_, 1, 0, 0));
  } else {
    Publish(event_type);
  }
  Touch();
  NotifyAsrCompleteIfNeeded();
  if (client_)
    client_->Cancel();
  delegate_->OnStopping();
  output_handler_->Cancel(report_error);
  // The handler runs its done callback once: when it was already done before the
  // stop (its outputs handled while the session waited for announced speech), the
  // cancellation has nothing left to report and only this ends the turn.
  CompleteExecutionIfPossible();
}

void SonderSession::OnConnectionUp() {
  Touch();
  Publish(SpeechProcessorEvent::SONDER_CONNECTION_UP);
}

void SonderSession::OnConnectionRetry() {
  Touch();
  Publish(SpeechProcessorEvent::SONDER_CONNECTION_RETRY);
}

// Does not call Touch(), so a raw response by itself does not extend the idle window; the specific
// callbacks do that.
void SonderSession::OnSonderMessage(const speech::sonder::SonderResponse& /*response*/) {}

void SonderSession::OnSpeechStart() {
  Touch();
  Publish(SpeechProcessorEvent::RECOGNIZING_SPEECH);
}

void SonderSession::OnSpeechEnd() {
  Touch();
  NotifyAsrCompleteIfNeeded();
  Publish(SpeechProcessorEvent::SPEECH_ENDPOINTED);
  Publish(SpeechProcessorEvent::WAITING_ON_SERVER);
}

// Handles the election between devices that heard the same hotword, and only if the config asked
// for one. The winner attaches a ducking closure to its audio focus. The loser starts ducking and
// clears device_selected_, but the turn runs on until OnFinalRecognitionResult() sees the flag and
// stops it. Once output has been processed the flag stays set and the turn continues.
void SonderSession::OnDeviceSelectionDecision(
    const speech::sonder::DeviceSelectionDecision& decision) {
  Touch();
  if (!config_.has_device_selection_input)
    return;
  LOG(INFO) << Prefix() << "Multi hotword election winning state: " << decision.device_selected();
  if (decision.device_selected()) {
    AudioFocusHolder* focus = tts_queue_ ? tts_queue_->GetAudioFocus() : nullptr;
    if (multi_device_ducking_ && !decision.ducking_id().empty() && focus)
      focus->AddReleaseClosure(multi_device_ducking_->CreateDuckingSender(decision));
    return;
  }
  Publish(SpeechProcessorEvent::DEVICE_NOT_SELECTED);
  if (multi_device_ducking_ && !decision.ducking_id().empty())
    multi_device_ducking_->StartDucking(decision);
  if (output_handler_->HasVocariOutput())
    LOG(WARNING) << Prefix() << "Cannot change execution mode: VocariOutput has been processed.";
  else
    device_selected_ = false;
}

void SonderSession::OnFinalRecognitionResult(const vocari::RecognitionResult& result) {
  Touch();
  if (!device_selected_) {
    // The recognition result is not published for a device that lost, and the stop asks for no
    // error report.
    Stop(SpeechProcessorEvent::MULTI_HOTWORD_ELECTION_LOSS, 5, false);
    return;
  }
  NotifyAsrCompleteIfNeeded();
  Publish(std::make_unique<SpeechProcessorEvent>(SpeechProcessorEvent::FINAL_SPEECH_RECOGNITION,
                                                 result));
}

void SonderSession::OnIntermediateRecognitionResult(const vocari::RecognitionResult& result) {
  Touch();
  Publish(std::make_unique<SpeechProcessorEvent>(SpeechProcessorEvent::SPEECH_RECOGNITION, result));
}

void SonderSession::OnPartialTtsResult() {
  Touch();
  NotifyAsrCompleteIfNeeded();
  Publish(SpeechProcessorEvent::TTS_RECEIVE_START);
}

void SonderSession::OnCompleteTtsResult(const vocari::TtsResult& tts_result) {
  Touch();
  if (state_ == State::STOPPING)
    return;
  if (has_final_result_) {
    LOG(WARNING) << Prefix() << "Received TTS after processing final result";
    return;
  }
  NotifyAsrCompleteIfNeeded();
  if (tts_queue_) {
    const int32_t size = static_cast<int32_t>(tts_result.audio.size());
    // "RESOURCE_EXHAUSTED" is not a number, so ConvertErrorCode() yields 0 and a warning is
    // logged. The error event then carries code 0 and is told apart by its message.
    if (!tts_queue_->Push(tts_result.audio)) {
      // The queue said which cap the answer passed; the exchange ends as a failed one.
      OnCommunicationError("RESOURCE_EXHAUSTED", "The queued speech is too large.");
      return;
    }
    if (tts_queue_->IsAllTtsReceived()) {
      Publish(std::make_unique<SpeechProcessorEvent>(SpeechProcessorEvent::TTS_RECEIVE_END, "", "",
                                                     "", size, 1, 0, 0));
    }
    // Asked for once per session, after the queue has accepted its first audio.
    if (!foreground_requested_) {
      foreground_requested_ = true;
      delegate_->RequestForeground();
    }
  }
  HandleFinalResultIfReady(false);
}

void SonderSession::OnVocariOutput(const speech::sonder::VocariOutput& output) {
  Touch();
  if (state_ == State::STOPPING)
    return;
  if (has_final_result_) {
    LOG(WARNING) << Prefix() << "Received VocariOutput after processing final result";
    return;
  }
  if (output_handler_->HasReceivedAllVocariOutput()) {
    LOG(WARNING) << Prefix() << "Ignoring extra VocariOutput";
    return;
  }
  output_handler_->OnVocariOutput(output, user_id_);
  // A storybook turn may bring several outputs, so recognition is reported complete only after the
  // last of them. For other triggers the first output is enough.
  if (config_.trigger_source == AsrTriggerSource::STORYBOOKS) {
    if (output_handler_->HasReceivedAllVocariOutput()) {
      LOG(INFO) << Prefix()
                << "In storybooks flow and all vocari output are received, notifying asr "
                   "complete.";
      NotifyAsrCompleteIfNeeded();
    }
  } else {
    NotifyAsrCompleteIfNeeded();
  }
  conversation_context_->SetConversationDelta(
      std::make_unique<speech::sonder::VocariOutput>(output));
  // The handler's callbacks may have finished the turn already.
  base::WeakPtr<SonderSession> alive = weak_factory_.GetWeakPtr();
  HandleFinalResultIfReady(false);
  // alive is tested first because output_handler_ and delegate_ are members and must not be read
  // once the session is gone.
  if (alive && output_handler_->HasVocariOutput() &&
      output_handler_->GetActionResolution() != ActionResolution::COMPLETE_TURN) {
    delegate_->UnblockBackgroundUI();
  }
}

void SonderSession::OnSonderDoneSuccess() {
  NotifyAsrCompleteIfNeeded();
  HandleFinalResultIfReady(true);
}

void SonderSession::OnSonderError(int error_code) {
  LOG(ERROR) << Prefix() << "Detected Sonder error: " << error_code;
  // Cleared so that the error event cannot carry the text of an earlier communication error.
  error_message_.clear();
  error_code_ = error_code;
  Stop(SpeechProcessorEvent::SONDER_ERROR, 6, true);
}

// Maps the textual code to the number in the error event: 1 and 2 for the two names raised by
// Start(), otherwise the parsed decimal value.
void SonderSession::OnCommunicationError(const std::string& error_code,
                                         const std::string& message) {
  LOG(ERROR) << Prefix() << "Detected communication error: " << message
             << ", error code= " << error_code;
  error_message_ = message;
  if (error_code == "WifiDisconnected") {
    error_code_ = 1;
  } else if (error_code == "AuthTokenFail") {
    error_code_ = 2;
  } else {
    bool ok = false;
    error_code_ = ConvertErrorCode(error_code, &ok);
    if (!ok)
      LOG(WARNING) << Prefix() << "Cannot convert error code to int.";
  }
  // These three codes still stop the turn and publish the error event with their number, but the
  // output handler is told not to report an error.
  const bool report_error =
      error_code != "-74003" && error_code != "-74005" && error_code != "-83913";
  Stop(SpeechProcessorEvent::COMMUNICATION_ERROR, 6, report_error);
}

void SonderSession::OnConnectionClosed() {
  HandleFinalResultIfReady(true);
}

// Ends the turn normally once the exchange is over (is_done) or everything has arrived. With a
// queue, the queue decides what "everything" means; without one, the output handler does. It may
// be called repeatedly, for instance on success and again when the connection closes:
// has_final_result_ lets only the first ready call through, though Finish() is reached on each
// call with is_done.
void SonderSession::HandleFinalResultIfReady(bool is_done) {
  int32_t pushed = 0;
  if (tts_queue_) {
    if (is_done)
      tts_queue_->Finish();
    pushed = tts_queue_->GetPushedCount();
  }
  LOG(INFO) << Prefix() << "HandleFinalResultIfReady"
            << "  {is_done: " << is_done
            << ", HasReceivedAllVocariOutput: " << output_handler_->HasReceivedAllVocariOutput()
            << ", state_ is stopping: " << (state_ == State::STOPPING)
            << ", has_final_result_:" << has_final_result_ << "}";
  const bool all_received = tts_queue_ ? tts_queue_->IsAllTtsReceived()
                                       : output_handler_->HasReceivedAllVocariOutput();
  if ((!is_done && !all_received) || state_ == State::STOPPING || has_final_result_)
    return;
  has_final_result_ = true;
  watchdog_timer_.Stop();
  // With the watchdog stopped, a turn whose last output announced more than the
  // service sent would otherwise wait forever.
  if (is_done)
    output_handler_->OnExchangeEnded();
  if (!output_handler_->HasVocariOutput())
    LOG(WARNING) << Prefix() << "Received Sonder response without VocariOutput";
  const bool timeout = output_handler_->HasHotwordTimeout();
  const bool mistriggered = output_handler_->HasHotwordMistriggered();
  // Hotword outcomes are tested before the audio count, so a mistriggered turn without audio
  // records 2 rather than 5 and does not publish FINISHED_WITHOUT_RESPONDING.
  if (timeout || mistriggered) {
    SetTurnResolution(2);
  } else if (pushed == 0) {
    SetTurnResolution(5);
    Publish(SpeechProcessorEvent::FINISHED_WITHOUT_RESPONDING);
  }
  if (mistriggered)
    Publish(SpeechProcessorEvent::HOTWORD_MISTRIGGER);
  if (timeout)
    Publish(SpeechProcessorEvent::HOTWORD_TIMEOUT);
  NotifyAsrCompleteIfNeeded();
  CompleteExecutionIfPossible();
}

// Called from every path that might end the turn, including the handler's done callback; whichever
// call finds all conditions met closes it. A running turn needs both a finished handler and a
// final result, a stopping turn only the handler. Moving to DONE makes later calls return early,
// so the finished event and the notice go out once.
void SonderSession::CompleteExecutionIfPossible() {
  LOG(INFO) << Prefix() << "SonderSession is attempting to close. " << DebugString();
  if (state_ != State::RUNNING && state_ != State::STOPPING)
    return;
  if (!output_handler_->IsDone())
    return;
  if (state_ == State::RUNNING && !has_final_result_)
    return;
  MicReopenResolution mic = MicReopenResolution::DONT_REOPEN;
  // The microphone can reopen only after a turn that was not stopped. If resolution 5 was recorded
  // earlier, REOPEN_MIC still yields OTHER for the delegate, but the finished event keeps 5.
  if (state_ == State::RUNNING) {
    const ActionResolution resolution = output_handler_->GetActionResolution();
    if (resolution == ActionResolution::REOPEN_MAGIC_MIC) {
      mic = MicReopenResolution::MAGIC_MIC;
      SetTurnResolution(1);
    } else if (resolution == ActionResolution::REOPEN_MIC) {
      mic = MicReopenResolution::OTHER;
      SetTurnResolution(1);
    }
  }
  Publish(std::make_unique<SpeechProcessorEvent>(SpeechProcessorEvent::CONVERSATION_TURN_FINISHED,
                                                 "", "", "", turn_resolution_, 1, 0, 0));
  // Has to be read before the state is overwritten with DONE.
  const bool success = state_ != State::STOPPING;
  LOG(INFO) << Prefix() << "SonderSession is done. success=" << success;
  state_ = State::DONE;
  watchdog_timer_.Stop();
  // Posted so that the delegate hears of the end after the current call stack has unwound, not
  // inside a client or handler callback. The user id is bound into the task.
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("CompleteExecutionIfPossible"),
                         base::BindOnce(&SonderSession::NotifyDone, weak_factory_.GetWeakPtr(),
                                        success, mic, user_id_));
}

void SonderSession::NotifyDone(bool success, MicReopenResolution resolution, std::string user_id) {
  delegate_->OnSonderSessionDone(success, resolution, std::move(user_id));
}

// Several callbacks imply that recognition is over, and the first to arrive sends the notice. The
// flag is set before the call, so re-entry from the delegate cannot send a second one.
void SonderSession::NotifyAsrCompleteIfNeeded() {
  if (asr_complete_notified_)
    return;
  asr_complete_notified_ = true;
  delegate_->OnAsrComplete();
}

// The first non-zero value stays. If an answer without audio recorded 5 and the turn is then
// cancelled with 3, the finished event reports 5.
void SonderSession::SetTurnResolution(int32_t resolution) {
  if (turn_resolution_ == 0)
    turn_resolution_ = resolution;
}

void SonderSession::Touch() {
  last_activity_time_ = tick_clock_->NowTicks();
}

void SonderSession::Publish(int32_t type) {
  Publish(std::make_unique<SpeechProcessorEvent>(static_cast<SpeechProcessorEvent::Type>(type), "",
                                                 "", "", 0, 1, 0, 0));
}

void SonderSession::Publish(std::unique_ptr<SpeechProcessorEvent> event) {
  delegate_->PublishSpeechEvent(std::move(event));
}

// Reads output_handler_ unchecked, which holds from the end of the constructor until the
// destructor; the TTS queue may be null.
std::string SonderSession::DebugString() const {
  std::ostringstream out;
  out << " state=" << StateName(state_);
  if (tts_queue_)
    out << " tts_queue: { " << tts_queue_->DebugString() << " }";
  else
    out << " tts_queue: nullptr";
  out << " vocari_output_handler: { " << output_handler_->ToString() << " }"
      << " has_final_result=" << has_final_result_;
  return out.str();
}

}  // namespace vocari_client
