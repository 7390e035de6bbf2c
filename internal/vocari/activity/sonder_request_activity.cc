/*
 * Sends single requests to the speech service, each over a client that Start creates and that the
 * activity drops when it ends. Both activities parse the serialized request they were built with,
 * pass it to the client and then wait for delegate callbacks. A matching message answers the
 * caller; done, error and closed callbacks, like Stop and Abort, all lead to Finish or End, which
 * cut the weak pointers, delete the client and report done. The single answer is guarded by
 * `result_delivered_` in one activity and by the emptied once-callback in the other.
 */
#include "internal/vocari/activity/sonder_request_activity.h"

#include <utility>

#include "base/guid.h"
#include "base/logging.h"
#include "internal/sonderclient/proto/get_settings_ui.pb.h"
#include "internal/sonderclient/proto/home_automation.pb.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/proto/update_settings_ui.pb.h"
#include "internal/vocari/activity/speech/manager_config_fill.h"
#include "internal/vocari/config/internal_config.h"
#include "shared/proto/display_protocol.pb.h"
#include "shared/proto/explicit_automation.pb.h"
#include "speech/audio/base/audio_buffer.h"

namespace vocari_client {

namespace {

constexpr char kAutomationServiceName[] = "explicit-automation";
constexpr int32_t kAutomationPacketDurationMs = 100;
constexpr int32_t kAutomationPacketBytes = 3072;

}  // namespace

// --- SonderRequestActivity ----------------------------------------------------------

SonderRequestActivity::SonderRequestActivity(const vocari::SonderClientConfig& client_config,
                                             vocari::TransportFactory* transport_factory,
                                             const std::string& request, int32_t kind,
                                             ResultCallback result)
    : Activity(kName),
      client_config_(client_config),
      transport_factory_(transport_factory),
      request_(request),
      kind_(kind),
      result_(std::move(result)) {}

// Covers destruction without Finish, including an activity that was never started. The callback
// runs synchronously from here, so the caller may be called back while the activity is being
// destroyed.
SonderRequestActivity::~SonderRequestActivity() {
  if (!result_delivered_)
    Deliver(SonderRequestResult::FINISHED_WITHOUT_ANSWER, "", "");
}

void SonderRequestActivity::Start() {
  result_delivered_ = false;
  // Tested before parsing: protobuf accepts empty input for a message without required fields, so
  // an empty string would otherwise go on to SendSonderRequest as a blank request.
  if (request_.empty()) {
    client_ = std::make_unique<vocari::SonderClient>(weak_factory_.GetWeakPtr(), transport_factory_,
                                                     client_config_, nullptr);
    return;
  }
  speech::sonder::SonderRequest request;
  if (!request.ParseFromString(request_)) {
    LOG(ERROR) << "Invalid settings ui request";
    // Delivered before Finish, which would otherwise report FINISHED_WITHOUT_ANSWER. No client
    // exists yet on this path.
    Deliver(SonderRequestResult::INVALID_REQUEST, "", "");
    Finish();
    return;
  }
  client_ = std::make_unique<vocari::SonderClient>(weak_factory_.GetWeakPtr(), transport_factory_,
                                                   client_config_, nullptr);
  client_->SendSonderRequest(request);
}

void SonderRequestActivity::Stop(StopReason /*reason*/) { Finish(); }

void SonderRequestActivity::Abort() { Finish(); }

// A settings response without the extension for `kind_` is skipped and the request stays open for
// a later one. A kind outside the enum is answered by the first message, with an empty payload.
void SonderRequestActivity::OnSonderMessage(const speech::sonder::SonderResponse& response) {
  std::string payload;
  switch (kind_) {
    case kGetSettingsUi:
      if (!response.HasExtension(vocari::ui::get_settings_ui_response))
        return;
      payload = response.GetExtension(vocari::ui::get_settings_ui_response).SerializeAsString();
      break;
    case kUpdateSettingsUi:
      if (!response.HasExtension(vocari::ui::update_settings_ui_response))
        return;
      payload = response.GetExtension(vocari::ui::update_settings_ui_response).SerializeAsString();
      break;
    case kZeroState:
      // Runs for each zero-state message, but the delivered flag lets only the first one reach the
      // caller.
      payload = response.SerializeAsString();
      break;
    default:
      break;
  }
  // Deliver runs the caller's callback synchronously. If that callback stops the activity, Finish
  // has already reset `client_`, hence the null test before Cancel. Finish is not called from
  // here: the activity ends with a later closing callback, Stop or Abort.
  if (!result_delivered_)
    Deliver(SonderRequestResult::ANSWER_RECEIVED, std::move(payload), "");
  // A settings request ends with its first answer; the zero-state stream goes on.
  if (kind_ != kZeroState && client_)
    client_->Cancel();
}

// Success without an earlier answer still reaches the caller as FINISHED_WITHOUT_ANSWER, through
// Finish.
void SonderRequestActivity::OnSonderDoneSuccess() { Finish(); }

// The specific status must be delivered before Finish supplies its generic one. After an answer,
// an error only ends the activity. The code itself goes to the log, not into the result.
void SonderRequestActivity::OnSonderError(int error_code) {
  LOG(ERROR) << "Sonder error: " << error_code;
  if (!result_delivered_)
    Deliver(SonderRequestResult::SONDER_ERROR, "", "");
  Finish();
}

// Same order as OnSonderError, but here the message text is passed on to the caller; the error
// code is only logged.
void SonderRequestActivity::OnCommunicationError(const std::string& error_code,
                                                 const std::string& message) {
  LOG(ERROR) << "Communication error: " << message << ", sonder error code = " << error_code;
  if (!result_delivered_)
    Deliver(SonderRequestResult::COMMUNICATION_ERROR, "", message);
  Finish();
}

void SonderRequestActivity::OnConnectionClosed() { Finish(); }

void SonderRequestActivity::Deliver(int32_t status, std::string payload,
                                    std::string error_message) {
  if (result_delivered_)
    return;
  // Set before the callback runs, so a nested call, for example from a caller that stops the
  // activity, returns at once. `result_` is a repeating callback and is not used up by Run, so
  // this flag is the only guard.
  result_delivered_ = true;
  SonderRequestResult result;
  result.status = status;
  result.kind = kind_;
  result.payload = std::move(payload);
  result.error_message = std::move(error_message);
  if (result_)
    result_.Run(result);
}

// Ends the activity on each path: answer if still owed, cut off the client, then report.
// ReportDone stays last so that the client is gone when the end is announced.
void SonderRequestActivity::Finish() {
  if (!result_delivered_)
    Deliver(SonderRequestResult::FINISHED_WITHOUT_ANSWER, "", "");
  // Callbacks of the client still queued must not act on a finished activity.
  weak_factory_.InvalidateWeakPtrs();
  client_.reset();
  ReportDone();
}

// --- HomeAutomationActivity -----------------------------------------------------------

HomeAutomationActivity::HomeAutomationActivity(const InternalConfig& config,
                                               vocari::TransportFactory* transport_factory,
                                               base::OnceCallback<void(const std::string&)> result,
                                               const std::vector<std::string>& access_tokens,
                                               const std::string& request)
    : Activity(kName),
      transport_factory_(transport_factory),
      client_config_(BuildClientConfig(config, access_tokens)),
      result_(std::move(result)),
      request_(request) {}

// `result_` is still set only if nothing has been answered, since running a once-callback empties
// it.
HomeAutomationActivity::~HomeAutomationActivity() {
  if (result_)
    std::move(result_).Run(std::string());
}

// Uses no members, as the constructor calls it while members are still being initialized. The
// assignments follow FillFromManagerConfig so that they win over whatever it sets in the same
// fields.
vocari::SonderClientConfig HomeAutomationActivity::BuildClientConfig(
    const InternalConfig& config, const std::vector<std::string>& access_tokens) {
  vocari::SonderClientConfig client_config;
  FillFromManagerConfig(config, &client_config);
  client_config.trigger_application_id = config.trigger_application_id;
  // Made once per activity, as the constructor stores the configuration; a second Start would
  // reuse the same id.
  client_config.request_id = base::GenerateGUID();
  client_config.service_name = kAutomationServiceName;
  client_config.packet_duration_ms = kAutomationPacketDurationMs;
  client_config.max_packet_bytes = kAutomationPacketBytes;
  client_config.enable_sonder_request_debugging = false;
  client_config.access_tokens = access_tokens;
  client_config.experiment_ids = {GetServerExperimentId(config)};
  client_config.is_valid = true;
  return client_config;
}

void HomeAutomationActivity::Start() {
  // Deletes an earlier client before the next is built; the assignment alone would construct the
  // new one first.
  client_.reset();
  client_ = std::make_unique<vocari::SonderClient>(weak_factory_.GetWeakPtr(), transport_factory_,
                                                   client_config_, nullptr);
  vocari::display::ExplicitAutomationRequest request;
  // A parse failure leaves through End, so the caller gets the same empty text as for other
  // failures.
  if (!request.ParseFromString(request_)) {
    LOG(ERROR) << "Invalid Home Automation request.";
    End();
    return;
  }
  client_->SendExplicitAutomationRequest(request);
}

void HomeAutomationActivity::Stop(StopReason /*reason*/) { End(); }

void HomeAutomationActivity::Abort() {
  LOG(INFO) << "Abort";
  End();
}

// Ignores responses without the automation extension and those after the first answer. Answering
// does not end the activity; that takes a closing callback, Stop or Abort.
void HomeAutomationActivity::OnSonderMessage(const speech::sonder::SonderResponse& response) {
  if (!response.HasExtension(speech::sonder::explicit_automation_response) || !result_)
    return;
  vocari::display::VocariEvent event;
  *event.mutable_explicit_automation_response() =
      response.GetExtension(speech::sonder::explicit_automation_response);
  // The nested message is set even if it has no fields, so the event serializes to at least a tag
  // and a length byte. An answer is therefore never the empty text that stands for failure.
  std::move(result_).Run(event.SerializeAsString());
}

void HomeAutomationActivity::OnCompleteTtsResult(const vocari::TtsResult& /*result*/) {
  LOG(WARNING) << "Received unexpected TTS result";
}

void HomeAutomationActivity::OnSonderDoneSuccess() { End(); }

void HomeAutomationActivity::OnSonderError(int error_code) {
  LOG(ERROR) << "Sonder error: " << error_code;
  End();
}

// Neither argument reaches the caller, who sees only an empty text.
void HomeAutomationActivity::OnCommunicationError(const std::string& error_code,
                                                  const std::string& message) {
  LOG(ERROR) << "Communication error: " << message << ", sonder error code= " << error_code;
  End();
}

void HomeAutomationActivity::OnConnectionClosed() {
  VLOG(1) << "OnConnectionClosed";
  End();
}

// Unlike Finish, this drops the client before answering, so the caller's callback runs when no
// client is left.
void HomeAutomationActivity::End() {
  weak_factory_.InvalidateWeakPtrs();
  client_.reset();
  // The caller is answered once in every case.
  if (result_)
    std::move(result_).Run(std::string());
  ReportDone();
}

}  // namespace vocari_client
