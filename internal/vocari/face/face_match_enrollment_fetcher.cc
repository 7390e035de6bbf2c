/*
 * Runs a single enrollment exchange with the speech service and reports its outcome once through
 * the callback. The constructor configures the client and sends the request at once. A reply is
 * only kept in reply_ and success_; the report waits until the exchange ends by success, error or
 * closed connection, all of which go through EndExchange. The owner may delete the fetcher inside
 * the callback, so the report has to be the last step.
 */
#include "internal/vocari/face/face_match_enrollment_fetcher.h"

#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/sonder_client_config.h"
#include "internal/vocari/controller/glint_api_delegate.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "internal/vocari/users/enrollment_sonder_config.h"
#include "internal/vocari/users/fetcher_client_holder.h"

namespace vocari_client {

namespace sonder = speech::sonder;

namespace {

constexpr char kEventPrefix[] = "Glint.Vocari.FaceEnrollmentFetcher.";
constexpr int32_t kFaceKind = 2;

}  // namespace

FaceMatchEnrollmentFetcher::FaceMatchEnrollmentFetcher(
    LibvocariRuntime* runtime, const InternalConfig& config,
    vocari::TransportFactory* transport_factory, const FaceEnrollmentFetchParams& params,
    ResultCallback callback)
    : runtime_(runtime),
      config_(config),
      transport_factory_(transport_factory),
      callback_(std::move(callback)),
      holder_(std::make_unique<FetcherClientHolder>()) {
  vocari::SonderClientConfig client_config;
  BuildEnrollmentSonderConfig(config_, params.access_token, &client_config);
  client_config.service_name = "enrollment-fetcher";
  vocari::EnrollmentFetchParams& fetch = client_config.enrollment_fetch;
  fetch.enabled = true;
  // The caller's fetch_key travels in the user_id field; the signed-in user comes in through
  // access_token above.
  fetch.user_id = params.fetch_key;
  fetch.kind = kFaceKind;
  fetch.second_names = params.instance_ids;
  // The weak pointer keeps the client from reaching a fetcher that has been destroyed.
  holder_->Create(weak_factory_.GetWeakPtr(), transport_factory_, client_config);
  holder_->Send();
}

FaceMatchEnrollmentFetcher::~FaceMatchEnrollmentFetcher() = default;

// With the client gone the exchange has already ended, so the report is posted instead of run
// inside Cancel. It does nothing if the callback was used, and is dropped if the fetcher is
// deleted first.
void FaceMatchEnrollmentFetcher::Cancel() {
  if (holder_) {
    holder_->Cancel();
    return;
  }
  base::SequencedTaskRunnerHandle::Get()->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("Cancel"),
      base::BindOnce(&FaceMatchEnrollmentFetcher::Report, weak_factory_.GetWeakPtr()));
}

void FaceMatchEnrollmentFetcher::OnSonderMessage(const sonder::SonderResponse& response) {
  if (!response.HasExtension(sonder::enrollment_fetcher_response)) return;
  reply_ = response.GetExtension(sonder::enrollment_fetcher_response);
  const int images = reply_.images_size();
  LOG(INFO) << "Num enrollment image samples received: " << images;
  const int32_t backend = static_cast<int32_t>(config_.backend_type);
  if (backend >= 1 && backend <= 3 && reply_.has_debug_info()) {
    LOG(INFO) << "Debug info received: " << ", error_message= "
              << reply_.debug_info().error_message();
  }
  // A reply without images counts as a failure, yet its event is still recorded, with the value 0.
  success_ = images > 0;
  RecordEvent("EnrollFetchSuccess", true, images);
}

void FaceMatchEnrollmentFetcher::OnCompleteTtsResult(const vocari::TtsResult&) {
  LOG(WARNING) << "Received unexpected TTS result";
  RecordEvent("UnexpectedTtsResult", false, 0);
}

void FaceMatchEnrollmentFetcher::OnSonderDoneSuccess() { EndExchange(); }

void FaceMatchEnrollmentFetcher::OnSonderError(int error_code) {
  LOG(ERROR) << "Sonder error: " << error_code;
  RecordEvent("SonderError", true, error_code);
  EndExchange();
}

void FaceMatchEnrollmentFetcher::OnCommunicationError(const std::string& error_code,
                                                      const std::string& message) {
  LOG(ERROR) << "Communication error: " << message << ", sonder error code= " << error_code;
  // "14" is recorded as 14, while "abc" cannot be converted and is recorded as 0 with a warning.
  int code = 0;
  if (!base::StringToInt(error_code, &code)) {
    LOG(WARNING) << "Cannot convert Sonder error code to int.";
  }
  RecordEvent("CommunicationError", true, code);
  EndExchange();
}

void FaceMatchEnrollmentFetcher::OnConnectionClosed() {
  VLOG(1) << "OnConnectionClosed";
  EndExchange();
}

void FaceMatchEnrollmentFetcher::EndExchange() {
  // Released before Report, after which this object may no longer exist.
  holder_.reset();
  Report();
}

void FaceMatchEnrollmentFetcher::Report() {
  if (!callback_) return;
  // Moved to a local, so a second ending finds callback_ empty and returns, and the callback
  // outlives the fetcher while it runs. Nothing after Run may touch a member.
  ResultCallback callback = std::move(callback_);
  // The owner deletes this fetcher inside the callback.
  std::move(callback).Run(success_, reply_.SerializeAsString());
}

void FaceMatchEnrollmentFetcher::RecordEvent(const std::string& name, bool has_value,
                                             int64_t value) {
  if (!runtime_ || !runtime_->HasGlintApiDelegate()) return;
  VLOG(2) << "Adding event: " << kEventPrefix << name << ", " << "metadata =" << value;
  runtime_->GetGlintApiDelegate()->AddEvent(kEventPrefix + name, has_value, value);
}

}  // namespace vocari_client
