/*
 * Plays the speech chunks the server provides, one action per chunk, and reports how each one
 * ended. The module looks up the queue of the action's activity and hands the action a weak
 * reference to it. Execute pops one chunk, its arrival opens an output stream, and the end of
 * playback or an interrupt leads to one shared reporting step. The stored done callback doubles as
 * the open flag: once it is taken, later answers and interrupts report nothing. Answers come back
 * through weak pointers, so they are dropped when the action is gone.
 */
#include "internal/vocari/action/tts/tts_module.h"

#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/task/single_thread_task_runner.h"
#include "contrib/platform/audio/audio_input.h"
#include "internal/vocari/action/tts/tts_queue.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/audio_output/audio_output_stream_owner.h"
#include "internal/vocari/audio_output/output_stream_types.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "internal/vocari/controller/synchronous_playback_requester.h"
#include "internal/vocari/controller/vocari_manager_internal.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "shared/proto/client_input.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/synchronous_playback_input.pb.h"
#include "shared/proto/typed_value.h"
#include "shared/utils/bind_to_task_runner.h"
#include "shared/utils/voiceless_options.h"

namespace vocari_client {

namespace {

constexpr char kSynchronousPlaybackArgsKey[] = "synchronous_playback_args";
constexpr char kSpeechOutputArgsKey[] = "speech_output_args";
constexpr char kSynchronousPlaybackResult[] = "synchronous_playback.RESULT";
constexpr char kSynchronousPlaybackResultParamsKey[] = "synchronous_playback_result_params";

using monitoring::SpeechProcessorEvent;
using monitoring::TtsEndpointEvent;

}  // namespace

TtsModule::TtsModule(TtsQueueCache* tts_queue_cache,
                     AudioOutputManager* audio_output,
                     CommonClockModule* common_clock_module,
                     vocari::AudioInputProvider* audio_input_provider,
                     net::AddressTracker* address_tracker,
                     LibvocariRuntime* vocari_runtime,
                     SynchronousPlaybackRequester* synchronous_playback_requester,
                     base::scoped_refptr<base::SingleThreadTaskRunner> io_task_runner)
    : tts_queue_cache_(tts_queue_cache),
      audio_output_(audio_output),
      common_clock_module_(common_clock_module),
      audio_input_provider_(audio_input_provider),
      address_tracker_(address_tracker),
      vocari_runtime_(vocari_runtime),
      synchronous_playback_requester_(synchronous_playback_requester),
      io_task_runner_(std::move(io_task_runner)) {
  // The playback requester is not among the checks because it may be null, which turns synchronous
  // playback off.
  CHECK(tts_queue_cache_);
  CHECK(audio_output_);
  CHECK(common_clock_module_);
  CHECK(audio_input_provider_);
  CHECK(address_tracker_);
  CHECK(vocari_runtime_);
  CHECK(io_task_runner_);
  monitoring::MetricsManager* metrics = vocari_runtime_->GetMetricsManager();
  // Actions receive raw pointers to both publishers, so the module must outlive the actions it
  // creates.
  speech_publisher_ = metrics->CreatePublisher<SpeechProcessorEvent>(kModuleName);
  endpoint_publisher_ = metrics->CreatePublisher<TtsEndpointEvent>(kModuleName);
}

TtsModule::~TtsModule() = default;

std::vector<ModuleContext> TtsModule::GetModuleContexts() {
  return {};
}

std::string TtsModule::GetName() {
  return kModuleName;
}

std::vector<ActionDescriptor> TtsModule::GetSupportedActions() {
  // Worked out anew on each call: execution is marked as supported only with a requester and a
  // positive clock reading, so a time of 0 gives false.
  const int64_t now = audio_input_provider_->GetCurrentTimeUs();
  const bool supported_execution = now > 0 && synchronous_playback_requester_ != nullptr;
  return {ActionDescriptor(kOutputAction, 1, "", "", supported_execution)};
}

std::unique_ptr<Action> TtsModule::CreateAction(const std::string& action_name,
                                                const ActionContext& context) {
  if (action_name != kOutputAction) {
    LOG(WARNING) << "TTS Module get action name other than " << kOutputAction << ": "
                 << action_name;
    return nullptr;
  }
  const std::string activity_id = context.GetExtraString2();
  TtsQueue* queue = tts_queue_cache_->Find(activity_id);
  if (!queue) {
    LOG(WARNING) << "TTS not allowed for activity: " << activity_id;
    return nullptr;
  }
  vocari::api::client_op::SynchronousPlaybackArgs sync_args;
  SynchronousPlaybackRequester* requester = nullptr;
  // Without readable arguments the requester stays null and any partly parsed fields are cleared,
  // so the action plays unsynchronized.
  if (GetActionArgs(context, kSynchronousPlaybackArgsKey, &sync_args))
    requester = synchronous_playback_requester_;
  else
    sync_args.Clear();
  vocari::api::client_op::SpeechOutputArgs speech_args;
  // Missing or unreadable arguments count as false; the action then reports IGNORE when playback
  // ends.
  const bool report_outcome =
      GetActionArgs(context, kSpeechOutputArgsKey, &speech_args) && speech_args.report_result();
  return std::make_unique<TtsOutputAction>(queue->GetWeakPtr(), audio_output_,
                                           audio_input_provider_, speech_publisher_.get(),
                                           endpoint_publisher_.get(), vocari_runtime_, requester,
                                           std::move(sync_args), report_outcome);
}

// Playback is synchronous only with both a requester and a playback id, since the requester is
// later asked for the start time by that id.
TtsOutputAction::TtsOutputAction(base::WeakPtr<TtsQueue> tts_queue,
                                 AudioOutputManager* audio_output,
                                 vocari::AudioInputProvider* audio_input_provider,
                                 monitoring::EventPublisher* speech_publisher,
                                 monitoring::EventPublisher* endpoint_publisher,
                                 LibvocariRuntime* vocari_runtime,
                                 SynchronousPlaybackRequester* synchronous_playback_requester,
                                 vocari::api::client_op::SynchronousPlaybackArgs sync_args,
                                 bool report_outcome)
    : tts_queue_(std::move(tts_queue)),
      audio_output_(audio_output),
      audio_input_provider_(audio_input_provider),
      speech_publisher_(speech_publisher),
      endpoint_publisher_(endpoint_publisher),
      vocari_runtime_(vocari_runtime),
      synchronous_playback_requester_(synchronous_playback_requester),
      sync_args_(std::move(sync_args)),
      synchronous_(synchronous_playback_requester_ != nullptr && sync_args_.has_playback_id()),
      report_outcome_(report_outcome) {}

// Weak pointers are cut before any member is destroyed, so that a callback set off by releasing
// the stream cannot reach a half-destroyed action.
TtsOutputAction::~TtsOutputAction() {
  weak_factory_.InvalidateWeakPtrs();
}

void TtsOutputAction::Execute(ActionDoneCallback done) {
  done_ = std::move(done);
  if (!tts_queue_) {
    // The activity that owned the queue is gone; nothing can arrive for this action.
    ReportResult({CANCELLED, ""});
    return;
  }
  // Through the weak reference: a pop answered after the action is gone is dropped.
  tts_queue_->Pop(base::BindOnce(&TtsOutputAction::OnTtsChunk, weak_factory_.GetWeakPtr()));
}

// Here popped is the zero-based position of the chunk and expected the total: with 3 expected,
// position 0 announces RESPONDING and position 2 is the last, logged as "3 of 3".
void TtsOutputAction::OnTtsChunk(std::string data, int32_t popped, int32_t expected) {
  if (!done_) {
    // Already reported (interrupted while waiting): the user has moved on, so the
    // chunk is consumed without playing it.
    return;
  }
  if (popped == 0)
    speech_publisher_->PublishSpeechEvent(SpeechProcessorEvent::RESPONDING);
  index_ = popped;
  count_ = expected;
  is_last_ = (expected - 1 == popped);
  // An empty chunk ends the action without opening a stream. The position is stored before this,
  // so an empty last chunk still publishes FINISHED_RESPONDING.
  if (data.empty()) {
    ReportResult({CANCELLED, ""});
    return;
  }
  LOG(INFO) << "Playing server-provided TTS " << index_ + 1 << " of " << count_
            << ", size=" << data.size();
  endpoint_publisher_->Publish(
      std::make_unique<TtsEndpointEvent>(TtsEndpointEvent::PLAYBACK_STARTED, index_, count_, ""));
  // The queue may have gone since the pop; playback then goes on without asking for focus here.
  if (tts_queue_)
    tts_queue_->EnsureAudioFocus(audio_output_);

  OutputStreamOptions options(OutputStreamType::TTS, vocari::STREAM_OPUS_IN_OGG);
  if (synchronous_) {
    // One clock reading serves both the message and the stream's start time, so the two cannot
    // differ.
    const int64_t now = audio_input_provider_->GetCurrentTimeUs();
    synchronous_playback_requester_->SendSynchronousPlaybackArgs(sync_args_, now);
    options.synchronous_playback = true;
    options.start_time_us = now;
    options.synchronous_playback_args = sync_args_;
    // Can be asked repeatedly for the start time of this playback id. It holds no reference, so
    // the requester has to outlive the stream's use of it.
    options.clock_callback =
        base::BindRepeating(&SynchronousPlaybackRequester::GetStartTime,
                            base::Unretained(synchronous_playback_requester_),
                            sync_args_.playback_id());
    // Brought back to the task runner in use now, because a weak pointer must be checked on the
    // sequence it is bound to.
    options.sync_result_callback = BindToCurrentTaskRunner(base::BindOnce(
        &TtsOutputAction::OnSynchronousPlaybackResult, weak_factory_.GetWeakPtr()));
  }
  stream_owner_ = audio_output_->CreateStream(std::move(options));
  stream_owner_->Play(std::move(data),
                      BindToCurrentTaskRunner(base::BindOnce(&TtsOutputAction::OnPlaybackDone,
                                                             weak_factory_.GetWeakPtr())));
}

// Unless an outcome was asked for, both endings become IGNORE. A call after an interrupt finds the
// done callback gone and reports nothing.
void TtsOutputAction::OnPlaybackDone(bool completed) {
  if (!report_outcome_) {
    ReportResult({IGNORE, ""});
  } else if (completed) {
    ReportResult({OK, ""});
  } else {
    ReportResult({CANCELLED, ""});
  }
}

void TtsOutputAction::ReportResult(const ActionResult& result) {
  if (!done_)
    return;
  if (is_last_) {
    LOG(INFO) << "Finished playing TTS.";
    speech_publisher_->PublishSpeechEvent(SpeechProcessorEvent::FINISHED_RESPONDING);
  }
  endpoint_publisher_->Publish(
      std::make_unique<TtsEndpointEvent>(TtsEndpointEvent::PLAYBACK_FINISHED, index_, count_, ""));
  // The callback is moved to a local and the member cleared before it runs, so a nested
  // ReportResult returns at once. No member is touched after Run, so the callback may destroy the
  // action.
  ActionDoneCallback done = std::move(done_);
  done_.Reset();
  done.Run(result);
}

// Marking the chunk as last makes ReportResult publish FINISHED_RESPONDING even at the first chunk
// of three, closing the response early. If the action has already reported, nothing more is
// published.
void TtsOutputAction::Interrupt() {
  LOG(INFO) << "Interrupting TTS playback.";
  stream_owner_.reset();
  is_last_ = true;
  ReportResult({CANCELLED, ""});
}

// Tells the server how the synchronized start went, apart from the action's own result: the done
// callback is not touched, so this may come before or after it while the action exists.
void TtsOutputAction::OnSynchronousPlaybackResult(const std::string& identifier,
                                                  int value,
                                                  int code) {
  using vocari::api::client_input::SynchronousPlaybackResultParam;
  SynchronousPlaybackResultParam param;
  param.set_playback_id(identifier);
  param.set_start_offset_ms(value);
  // A code outside the enum leaves the outcome unset rather than storing an undeclared value.
  if (SynchronousPlaybackResultParam::Outcome_IsValid(code))
    param.set_outcome(static_cast<SynchronousPlaybackResultParam::Outcome>(code));
  vocari::api::Interaction interaction;
  vocari::api::ClientInput* input =
      interaction.mutable_client_interaction()->mutable_client_input();
  input->set_input_name(kSynchronousPlaybackResult);
  vocari::AddClientInputParam(kSynchronousPlaybackResultParamsKey, param, input);
  vocari_runtime_->GetVocariManagerInternal()->SendVoicelessInteraction(
      interaction.SerializeAsString(), kSynchronousPlaybackResult, vocari::VoicelessOptions(),
      vocari::PortableCallback<bool>(nullptr, [](void*, bool) {}, nullptr));
}

}  // namespace vocari_client
