/*
 * Runs one enrollment download as a delegate of the speech client and turns its events into a
 * single done callback. The constructor fills the request and sends it; reply messages then only
 * collect samples, flags and the data version in members. The callback waits for an end event
 * (done, error or closed connection), which goes through Finish to drop the client holder and hand
 * over what was collected. Outcomes are reported on the way as a metric event and a client-log
 * entry, both before Finish, since the fetcher may no longer exist after it.
 */
#include "internal/vocari/users/enrollment_fetcher.h"

#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "internal/sonderclient/proto/enrollment_fetcher.pb.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/sonder_client_config.h"
#include "internal/vocari/controller/glint_api_delegate.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "internal/vocari/monitoring/event_logger.h"
#include "internal/vocari/monitoring/proto/libvocari_extension.pb.h"
#include "internal/vocari/users/enrollment_sonder_config.h"
#include "internal/vocari/users/fetcher_client_holder.h"

namespace vocari_client {

namespace {

namespace sonder = speech::sonder;

constexpr char kServiceName[] = "enrollment-fetcher";
constexpr char kEventPrefix[] = "Glint.Vocari.EnrollmentFetcher.";
constexpr int32_t kClientLogEventType = 8;

// Client-log entry kinds.
constexpr int kLogCommunicationError = 1;
constexpr int kLogSonderError = 2;
constexpr int kLogUnexpectedTts = 3;
constexpr int kLogFetchSuccess = 4;

const char* Bool(bool value) { return value ? "1" : "0"; }

}  // namespace

EnrollmentFetcher::EnrollmentFetcher(LibvocariRuntime* runtime, const InternalConfig& config,
                                     vocari::TransportFactory* transport_factory,
                                     const EnrollmentFetchParams& params, DoneCallback done)
    : EnrollmentFetcher(runtime, config, transport_factory, params, std::move(done),
                        std::make_unique<FetcherClientHolder>()) {}

// Members, weak_factory_ included, are initialised before this body runs, so the weak pointer
// given to the holder is valid and done_ is in place before anything is sent.
EnrollmentFetcher::EnrollmentFetcher(LibvocariRuntime* runtime, const InternalConfig& config,
                                     vocari::TransportFactory* transport_factory,
                                     const EnrollmentFetchParams& params, DoneCallback done,
                                     std::unique_ptr<FetcherClientHolder> holder)
    : runtime_(runtime), config_(config), holder_(std::move(holder)), done_(std::move(done)) {
  vocari::SonderClientConfig client_config;
  BuildEnrollmentSonderConfig(config_, params.access_token, &client_config);
  // This exchange always names a token, even an empty one.
  if (params.access_token.empty()) client_config.access_tokens.push_back(params.access_token);
  client_config.service_name = kServiceName;
  vocari::EnrollmentFetchParams& fetch = client_config.enrollment_fetch;
  fetch.enabled = true;
  // Names differ between the two structs: fetch_key travels as user_id, utterance_ids as
  // first_names and data_version as detail. Match them by this mapping, not by name.
  fetch.user_id = params.fetch_key;
  fetch.enrollment_flag = params.get_audio;
  fetch.fetch_flag = params.background_refresh;
  fetch.ids = params.int_list;
  fetch.first_names = params.utterance_ids;
  fetch.detail = params.data_version;
  fetch.kind = 1;

  holder_->Create(weak_factory_.GetWeakPtr(), transport_factory, client_config);
  holder_->Send();
}

EnrollmentFetcher::~EnrollmentFetcher() = default;

void EnrollmentFetcher::Cancel() {
  // holder_ is null only once Finish has run, so it doubles as the "exchange still running" flag.
  if (holder_) {
    holder_->Cancel();
    return;
  }
  // Bound to a weak pointer, so the task is dropped if the owner destroys the fetcher right after
  // Cancel. If the callback already ran, RunDoneIfHeld finds done_ empty and does nothing.
  base::SequencedTaskRunnerHandle::Get()->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("Cancel"),
      base::BindOnce(&EnrollmentFetcher::RunDoneIfHeld, weak_factory_.GetWeakPtr()));
}

void EnrollmentFetcher::OnConnectionUp() {}
void EnrollmentFetcher::OnConnectionRetry() {}

// May run more than once per exchange: samples add up across messages, and a later sample with the
// same utterance id replaces the earlier one. A message without the extension changes nothing and
// does not count as success.
void EnrollmentFetcher::OnSonderMessage(const sonder::SonderResponse& response) {
  if (!response.HasExtension(sonder::enrollment_fetcher_response)) return;
  const sonder::EnrollmentFetcherResponse& reply =
      response.GetExtension(sonder::enrollment_fetcher_response);
  // Counts this message's samples, not the map's entries, so the reported number is higher than
  // the map's growth when ids repeat.
  const int count = reply.audio_samples_size();
  LOG(INFO) << "Num enrollment samples received: " << count;
  for (const sonder::EnrollmentAudio& sample : reply.audio_samples()) {
    samples_[sample.utt_id()] = sample.audio();
  }
  // An absent field keeps the value from an earlier message, or the default; the same holds for
  // the data version below.
  if (reply.has_speaker_id_enabled()) speaker_id_enabled_ = reply.speaker_id_enabled();
  const int32_t backend = static_cast<int32_t>(config_.backend_type);
  if (backend >= 1 && backend <= 3 && reply.has_debug_info()) {
    const sonder::DebugInfo& debug = reply.debug_info();
    LOG(INFO) << "Debug info received: " << "speaker_id_enabled= "
              << Bool(debug.speaker_id_enabled())
              << ", has_recent_audio= " << Bool(debug.has_recent_audio())
              << ", has_search_audio= " << Bool(debug.has_search_audio())
              << ", error_message= " << debug.error_message()
              << ", has_has_newer_data= " << Bool(debug.has_has_newer_data())
              << ", has_newer_data= " << Bool(debug.has_newer_data());
  }
  if (reply.has_enrollment_marker()) data_version_ = reply.enrollment_marker();
  // Success means that a reply arrived, even one with no samples. An exchange that ends through
  // OnSonderDoneSuccess without such a reply still reports false.
  success_ = true;
  RecordEvent("EnrollFetchSuccess", true, count);
  RecordClientLog(kLogFetchSuccess, count, std::nullopt);
}

void EnrollmentFetcher::OnSpeechStart() {}
void EnrollmentFetcher::OnSpeechEnd() {}
void EnrollmentFetcher::OnDeviceSelectionDecision(const sonder::DeviceSelectionDecision&) {}
void EnrollmentFetcher::OnFinalRecognitionResult(const vocari::RecognitionResult&) {}
void EnrollmentFetcher::OnIntermediateRecognitionResult(const vocari::RecognitionResult&) {}
void EnrollmentFetcher::OnPartialTtsResult() {}

// Only recorded: the exchange goes on and its result is unaffected.
void EnrollmentFetcher::OnCompleteTtsResult(const vocari::TtsResult&) {
  LOG(WARNING) << "Received unexpected TTS result";
  RecordEvent("UnexpectedTtsResult", false, 0);
  RecordClientLog(kLogUnexpectedTts, std::nullopt, std::nullopt);
}

void EnrollmentFetcher::OnVocariOutput(const sonder::VocariOutput&) {}

void EnrollmentFetcher::OnSonderDoneSuccess() { Finish(); }

void EnrollmentFetcher::OnSonderError(int error_code) {
  LOG(ERROR) << "Sonder error: " << error_code;
  RecordEvent("SonderError", true, error_code);
  RecordClientLog(kLogSonderError, std::nullopt, error_code);
  Finish();
}

void EnrollmentFetcher::OnCommunicationError(const std::string& error_code,
                                             const std::string& message) {
  LOG(ERROR) << "Communication error: " << message << ", sonder error code= " << error_code;
  // StringToInt writes a value even when it returns false: "13x" is reported as 13, and text
  // without leading digits as 0.
  int code = 0;
  // The conversion's best guess (the leading digits) is kept when the text is not
  // a whole number.
  if (!base::StringToInt(error_code, &code)) {
    LOG(WARNING) << "Cannot convert Sonder error code to int.";
  }
  RecordEvent("CommunicationError", true, code);
  RecordClientLog(kLogCommunicationError, std::nullopt, code);
  Finish();
}

void EnrollmentFetcher::OnConnectionClosed() {
  VLOG(1) << "OnConnectionClosed";
  Finish();
}

// Callers must make this their last statement, because the done callback may destroy the fetcher.
// The holder goes first, so a Cancel made from inside the callback takes the posted path. A second
// end event finds nothing left to do.
void EnrollmentFetcher::Finish() {
  holder_.reset();
  RunDoneIfHeld();
}

void EnrollmentFetcher::RunDoneIfHeld() {
  if (!done_) return;
  // Moving the callback out empties done_, which is what limits it to one run, and keeps it alive
  // in a local should the fetcher be destroyed. The samples and version are likewise moved into
  // the call's arguments before the callback's body starts.
  DoneCallback done = std::move(done_);
  // The owner may destroy this fetcher inside the callback: nothing touches a
  // member after it.
  std::move(done).Run(success_, speaker_id_enabled_, std::move(samples_),
                      std::move(data_version_));
}

// Without a runtime or a registered Glint delegate the event is dropped. The prefix is added here,
// so "SonderError" goes out as "Glint.Vocari.EnrollmentFetcher.SonderError".
void EnrollmentFetcher::RecordEvent(const std::string& name, bool has_value, int64_t value) {
  if (!runtime_ || !runtime_->HasGlintApiDelegate()) return;
  VLOG(1) << "Adding event: " << name << ", " << "metadata =" << value;
  runtime_->GetGlintApiDelegate()->AddEvent(kEventPrefix + name, has_value, value);
}

// Needs only the runtime, not a Glint delegate. An absent |data| or |error_code| is left unset in
// the entry, although the verbose line prints it as 0.
void EnrollmentFetcher::RecordClientLog(int type, std::optional<int32_t> data,
                                        std::optional<int32_t> error_code) {
  VLOG(1) << "Adding sheerlog log type= " << type
          << ", error_code= " << (error_code ? *error_code : 0)
          << ", data= " << (data ? *data : 0);
  if (!runtime_) return;
  auto extension = std::make_unique<logs::LibvocariExtension>();
  logs::EnrollmentFetcherDetail* detail = extension->mutable_field_7();
  // The cast is unchecked, so the kLog constants must keep the numbers of this proto enum.
  detail->set_field_1(static_cast<logs::EnrollmentFetcherDetail::Field1>(type));
  if (data) detail->set_field_2(*data);
  if (error_code) detail->set_field_3(*error_code);
  runtime_->GetEventLogger()->LogLibvocariEvent(kClientLogEventType, std::move(extension));
}

}  // namespace vocari_client
