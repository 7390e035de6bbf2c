/*
 * Serves one host display: it turns serialized display requests into calls on the runtime and its
 * manager, and turns library state and bus events into serialized events for the connection.
 * OnDisplayRequest parses and dispatches; some requests are posted to the task runner first,
 * others are handled within the call, and a handler either returns a status or sends its own
 * result, possibly from a later callback. Outgoing events share one current request id, which a
 * backend call or a conversation turn sets and the end of either empties; events sent as stamped
 * carry it. Client operations handed to the display wait in a map, keyed by a generated execution
 * id, until the display completes them.
 */
#include "internal/vocari/display/display_delegate_impl.h"

#include <optional>
#include <utility>

#include "base/bind.h"
#include "base/guid.h"
#include "base/location.h"
#include "base/logging.h"
#include "contrib/platform/portable_callback.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/config/internal_config.h"
#include "internal/vocari/controller/glint_api_delegate.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "internal/vocari/controller/sonder_request_result.h"
#include "internal/vocari/controller/vocari_manager_internal.h"
#include "internal/vocari/display/display_forwarding_module.h"
#include "internal/vocari/monitoring/event_logger.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "shared/proto/client_op.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/feedback_args.pb.h"
#include "shared/proto/protobuf.pb.h"
#include "shared/proto/response_code.pb.h"
#include "shared/utils/bind_to_task_runner.h"
#include "shared/utils/voiceless_options.h"
#include "wireless/talora/bazari/tallylog/proto/clientanalytics.pb.h"

namespace vocari_client {
namespace {

using Result = vocari::display::VocariEvent::DisplayRequestResult;
using SonderResponse = Result::SonderResponse;

// Key of the single results entry that UploadFeedbackReport builds; the entry's value is the
// serialized FeedbackClientOpResult next to its type name.
constexpr char kFeedbackResultKey[] = "cloud_feedback_data";

// Wraps a one-shot callback into the record the manager interface takes; dropping the
// record unrun frees the callback.
vocari::PortableCallback<bool> ToPortableCallback(base::OnceCallback<void(bool)> callback) {
  using Holder = base::OnceCallback<void(bool)>;
  // The callback moves to the heap because the record carries an untyped data pointer and two
  // plain functions. Running and freeing are separate steps: the first function leaves the holder
  // allocated, the second deletes it whether or not it ran.
  return vocari::PortableCallback<bool>(
      new Holder(std::move(callback)),
      [](void* data, bool success) {
        Holder* holder = static_cast<Holder*>(data);
        // A one-shot callback is empty once it has run, so a second call through the record finds
        // nothing to run and returns.
        if (*holder)
          std::move(*holder).Run(success);
      },
      [](void* data) { delete static_cast<Holder*>(data); });
}

// Copies a configuration value into an enum field of |message| (always present); a
// value the enum does not know leaves the field unset rather than sending garbage.
template <typename Message, typename Enum>
void SetEnum(int32_t value, bool (*is_valid)(int), Message* message,
             void (Message::*setter)(Enum)) {
  if (is_valid(value))
    (message->*setter)(static_cast<Enum>(value));
}

// Zero fills in the payload and no error message; any other status fills in the error message and
// no payload. A result status of 3 becomes response status 4, while 7 or a negative value lies
// outside the mapped range and becomes 0.
void FillSonderResponse(const SonderRequestResult& result, SonderResponse* response) {
  if (result.status == 0) {
    response->set_status(SonderResponse::OK);
    response->set_response(result.payload);
    return;
  }
  // Error codes 1 to 4 map onto the call-error statuses 2 to 5.
  const int32_t status = (result.status >= 1 && result.status <= 4) ? result.status + 1 : 0;
  response->set_status(static_cast<SonderResponse::Status>(status));
  response->set_error_message(result.error_message);
}

}  // namespace

// static
std::unique_ptr<DisplayDelegate, DisplayDelegateDeleter> DisplayDelegate::Create(
    base::scoped_refptr<base::SequencedTaskRunner> task_runner, LibvocariRuntime* runtime,
    DisplayConnection* connection) {
  // Supplies the default tick clock; CreateWithTickClock does all the wiring, and the clock ends
  // up in the speech level reporter.
  return DisplayDelegateImpl::CreateWithTickClock(std::move(task_runner), runtime, connection,
                                                  base::DefaultTickClock::GetInstance());
}

// static
std::unique_ptr<DisplayDelegate, DisplayDelegateDeleter> DisplayDelegateImpl::CreateWithTickClock(
    base::scoped_refptr<base::SequencedTaskRunner> task_runner, LibvocariRuntime* runtime,
    DisplayConnection* connection, const base::TickClock* tick_clock) {
  // The runtime and the connection are kept as raw pointers and used later without a null test, so
  // a missing one has to stop the process here.
  CHECK(task_runner);
  CHECK(runtime);
  CHECK(connection);
  DisplayDelegateImpl* impl =
      new DisplayDelegateImpl(task_runner, runtime, connection, tick_clock);
  // The owner is created before the rest of the wiring; from here on impl is just a non-owning
  // alias of the same object.
  std::unique_ptr<DisplayDelegate, DisplayDelegateDeleter> owned(impl);
  monitoring::MetricsManager* metrics_manager = runtime->GetMetricsManager();
  // The module receives a raw pointer back to the delegate, so it must not outlive it; the
  // destructor drops it explicitly.
  impl->forwarding_module_ = std::make_unique<DisplayForwardingModule>(impl, metrics_manager);
  // All three subscriptions bind weak pointers: an event task that is still queued when the
  // delegate dies is dropped instead of running on a destroyed object. Each is given the
  // delegate's task runner along with its handler.
  impl->speech_processor_subscription_ =
      metrics_manager->Subscribe<monitoring::SpeechProcessorEvent>(
          base::BindRepeating(&DisplayDelegateImpl::OnSpeechProcessorEvent, impl->GetWeakPtr()),
          task_runner);
  impl->tts_endpoint_subscription_ = metrics_manager->Subscribe<monitoring::TtsEndpointEvent>(
      base::BindRepeating(&DisplayDelegateImpl::OnTtsEndpointEvent, impl->GetWeakPtr()),
      task_runner);
  impl->user_session_subscription_ = metrics_manager->Subscribe<monitoring::UserSessionEvent>(
      base::BindRepeating(&DisplayDelegateImpl::OnUserSessionEvent, impl->GetWeakPtr()),
      task_runner);
  // Last on purpose: from this call the host holds the delegate and may send requests at once, and
  // OnDisplayRequest dereferences the forwarding module without a null test.
  connection->SetDelegate(impl);
  return owned;
}

// Leaves the forwarding module and the subscriptions empty; CreateWithTickClock fills them in once
// the object is complete.
DisplayDelegateImpl::DisplayDelegateImpl(
    base::scoped_refptr<base::SequencedTaskRunner> task_runner, LibvocariRuntime* runtime,
    DisplayConnection* connection, const base::TickClock* tick_clock)
    : DisplayDelegate(std::move(task_runner)),
      runtime_(runtime),
      connection_(connection),
      speech_level_reporter_(this, tick_clock) {}

DisplayDelegateImpl::~DisplayDelegateImpl() {
  // Subscriptions first: no new bus task is posted for a delegate on its way out.
  speech_processor_subscription_.reset();
  tts_endpoint_subscription_.reset();
  user_session_subscription_.reset();
  // Tasks and replies already bound to this delegate turn into no-ops here, before any further
  // member goes away.
  weak_ptr_factory_.InvalidateWeakPtrs();
  // The module points back at the delegate, so it is destroyed while the delegate's other members
  // still exist.
  forwarding_module_.reset();
  // Pending execution callbacks are destroyed unrun with the map.
}

// Guards the methods that may be entered on another thread. Such a method posts itself with copies
// of its arguments and returns; on the second pass this is true and the body runs. State such as
// the turn flag and the current request id is then changed on one sequence.
bool DisplayDelegateImpl::OnRunner() const {
  return task_runner_->RunsTasksInCurrentSequence();
}

base::WeakPtr<DisplayDelegateImpl> DisplayDelegateImpl::GetWeakPtr() {
  return weak_ptr_factory_.GetWeakPtr();
}

// ---------------------------------------------------------------------------------
// Requests.

void DisplayDelegateImpl::OnDisplayRequest(const std::string& serialized_request) {
  Request request;
  // Also fails for a message that misses a required field somewhere inside.
  if (!request.ParseFromString(serialized_request)) {
    // The id of a message that did not parse cannot be relied on, so the result goes out with an
    // empty one.
    SendDisplayRequestResult(std::string(), Result::INVALID_REQUEST);
    return;
  }
  const std::string& id = request.request_id();
  // At most one request is set per message. Handlers that return a status are answered from this
  // switch; the void ones send their own result, some of them only when a callback arrives.
  switch (request.request_case()) {
    // These cases must match the ones in HandlePostedRequest: a case added here but not there
    // would end in its NOTREACHED branch.
    case Request::kSetCapabilitiesRequest:
    case Request::kResetRequest:
    case Request::kStartVocariInteractionRequest:
    case Request::kSetDevicePropertiesRequest:
    case Request::kSendHttpRequest:
    case Request::kSetExperimentIdsRequest:
      // The task gets its own copy of the request, because the parsed one is a local that ends
      // with this call. The display receives its result from the handler once the task has run.
      task_runner_->PostTask(
          FROM_HERE_WITH_EXPLICIT_FUNCTION("OnDisplayRequest"),
          base::BindOnce(&DisplayDelegateImpl::HandlePostedRequest, GetWeakPtr(), request));
      return;
    case Request::kSetConversationParamsRequest:
      // Bound to the module's own weak pointer, not the delegate's, so the update is dropped if
      // the module is gone by then.
      task_runner_->PostTask(
          FROM_HERE_WITH_EXPLICIT_FUNCTION("OnDisplayRequest"),
          base::BindOnce(&DisplayForwardingModule::UpdateContexts,
                         forwarding_module_->GetWeakPtr(),
                         request.set_conversation_params_request()));
      // Says that the update was queued; the result does not wait for the module to apply it.
      SendDisplayRequestResult(id, Result::SUCCESS);
      return;
    case Request::kExecuteLocalActionRequest:
      ExecuteLocalAction(request);
      return;
    case Request::kCallVocariBackendRequest:
      CallVocariBackend(request);
      return;
    case Request::kStopVocariInteractionRequest:
      runtime_->GetVocariManagerInternal()->StopVocariInteractionInternal(
          request.stop_vocari_interaction_request().report_cancellation());
      SendDisplayRequestResult(id, Result::SUCCESS);
      return;
    case Request::kExplicitAutomationRequest:
      SendExplicitAutomationRequest(request);
      return;
    case Request::kLogToSheerlogRequest:
      LogToSheerlog(request);
      return;
    case Request::kPlayTtsRequest:
      PlayTts(request);
      return;
    case Request::kModifyUserSessionRequest:
      SendDisplayRequestResult(id, ModifyUserSession(request));
      return;
    case Request::kUpdateVocariSettingsRequest:
      UpdateSettings(request);
      return;
    case Request::kContactRequest:
      GetContact(request);
      return;
    case Request::kFlushSheerlogLogsRequest:
      runtime_->GetEventLogger()->Flush();
      SendDisplayRequestResult(id, Result::SUCCESS);
      return;
    case Request::kConfigUpdateRequest:
      SendDisplayRequestResult(id, ConfigUpdate(request));
      return;
    case Request::kUploadFeedbackReportRequest:
      SendDisplayRequestResult(id, UploadFeedbackReport(request));
      return;
    case Request::kCompleteExecutionRequest:
      CompleteExecution(request);
      return;
    // Known but not offered, so it is answered as unsupported with its own id. A message whose
    // request field this schema does not know also reports REQUEST_NOT_SET and gets the same
    // answer.
    case Request::kSetMicOpenAllowedRequest:
    case Request::REQUEST_NOT_SET:
      break;
  }
  SendDisplayRequestResult(id, Result::UNSUPPORTED);
}

// Second half of the dispatch, run on the task runner for the requests that OnDisplayRequest
// posts. Each handler sends its own result, so this returns nothing.
void DisplayDelegateImpl::HandlePostedRequest(const Request& request) {
  switch (request.request_case()) {
    case Request::kSetCapabilitiesRequest:
      SetCapabilities(request);
      return;
    case Request::kResetRequest:
      Reset(request);
      return;
    case Request::kStartVocariInteractionRequest:
      StartVocariInteraction(request);
      return;
    case Request::kSetDevicePropertiesRequest:
      SetDeviceProperties(request);
      return;
    case Request::kSendHttpRequest:
      SendHttpRequest(request);
      return;
    case Request::kSetExperimentIdsRequest:
      SetExperimentIds(request);
      return;
    default:
      NOTREACHED();
  }
}

// Works as an update: an optional field that is absent leaves the stored value as it was. For
// example, a request that has only a surface type keeps the screen capabilities of an earlier one,
// while a screen message that is present replaces the stored one whole.
void DisplayDelegateImpl::SetCapabilities(const Request& request) {
  const Request::SetCapabilitiesRequest& r = request.set_capabilities_request();
  if (r.has_screen_capabilities())
    *capabilities_.mutable_screen_capabilities() = r.screen_capabilities();
  if (r.has_surface_type()) {
    capabilities_.mutable_software_capabilities()->mutable_surface_properties()->set_field_1(
        r.surface_type());
  }
  if (r.has_feature_11_supported()) {
    capabilities_.mutable_software_capabilities()
        ->mutable_supported_features()
        ->set_feature_11_supported(r.feature_11_supported());
  }
  if (r.has_feature_14_supported()) {
    capabilities_.mutable_software_capabilities()
        ->mutable_supported_features()
        ->set_feature_14_supported(r.feature_14_supported());
  }
  // Its presence is the capability; the value is not read.
  if (r.has_supports_platform_feedback())
    supports_platform_feedback_ = true;
  // Unlike the platform feedback flag above, this takes the value that was sent, so a later
  // request can switch it off again.
  if (r.has_capability_flag_2())
    capability_flag2_ = r.capability_flag_2();
  if (r.has_supported_features())
    persistent_display_enabled_ = r.supported_features().persistent_display_supported();
  // Passed on unconditionally, unlike the optional fields: a request that lists no operations
  // hands the module an empty list.
  forwarding_module_->SetSupportedClientOps(r.supported_client_ops());
  if (r.has_wait_for_completion())
    forwarding_module_->SetWaitForCompletion(r.wait_for_completion());
  // Comes after every store above, so that anything the runtime reads back from this delegate in
  // response already shows the new values.
  runtime_->DisplayConnectionCapabilitiesChanged();
  SendDisplayRequestResult(request.request_id(), Result::SUCCESS);
}

// Same rule as for capabilities: present fields replace the stored ones, absent ones keep their
// value. The stored message is what GetDeviceProperties merges out.
void DisplayDelegateImpl::SetDeviceProperties(const Request& request) {
  const Request::SetDevicePropertiesRequest& r = request.set_device_properties_request();
  if (r.has_screen_properties())
    *properties_.mutable_screen_properties() = r.screen_properties();
  if (r.has_enum_property())
    properties_.set_display_state(r.enum_property());
  if (r.has_proximity_properties())
    *properties_.mutable_proximity_properties() = r.proximity_properties();
  SendDisplayRequestResult(request.request_id(), Result::SUCCESS);
}

void DisplayDelegateImpl::Reset(const Request& request) {
  capabilities_.Clear();
  properties_.Clear();
  // Has to precede the clear, since the list names the ids to take back from the runtime.
  runtime_->RemoveExtraExperimentIds(experiment_ids_);
  experiment_ids_.clear();
  forwarding_module_->Reset();
  SendDisplayRequestResult(request.request_id(), Result::SUCCESS);
}

void DisplayDelegateImpl::StartVocariInteraction(const Request& request) {
  // The id exists before the runtime is asked to start, so that the handler for the start of the
  // turn can find it and make it the current one.
  pending_request_id_ = base::GenerateGUID();
  runtime_->StartVocariInteractionInternal(
      request.start_vocari_interaction_request().end_user_session());
  // Built by hand instead of through SendDisplayRequestResult, because this result also carries
  // the id that the events of the coming turn will be stamped with.
  Event event;
  Result* result = event.mutable_display_request_result();
  result->set_request_id(request.request_id());
  result->set_status(Result::SUCCESS);
  result->mutable_vocari_request_info()->set_vocari_request_id(pending_request_id_);
  SendEvent(&event, false);
}

void DisplayDelegateImpl::SendHttpRequest(const Request& request) {
  // The library makes no HTTP requests on the display's behalf.
  LOG(WARNING) << "Invalid HTTP request: " << "Disallowed";
  // The status says only that the request was handled. The refusal is in the embedded response:
  // error code -100, HTTP status -1 and an empty body.
  Event event;
  Result* result = event.mutable_display_request_result();
  result->set_request_id(request.request_id());
  result->set_status(Result::SUCCESS);
  Result::HttpResponse* response = result->mutable_http_response();
  response->set_error_code(-100);
  response->set_http_status(-1);
  response->set_body(std::string());
  SendEvent(&event, false);
}

void DisplayDelegateImpl::SetExperimentIds(const Request& request) {
  // The new list replaces the old one rather than adding to it. With a and b stored and b and c
  // requested, a and b are removed first and then b and c are added; the removal needs the old
  // list, so it comes before the assignment.
  runtime_->RemoveExtraExperimentIds(experiment_ids_);
  const auto& ids = request.set_experiment_ids_request().experiment_ids();
  experiment_ids_.assign(ids.begin(), ids.end());
  runtime_->GetVocariManagerInternal()->AddExtraExperimentIds(experiment_ids_);
  SendDisplayRequestResult(request.request_id(), Result::SUCCESS);
}

void DisplayDelegateImpl::ExecuteLocalAction(const Request& request) {
  const vocari::api::ClientOp& client_op = request.execute_local_action_request().client_op();
  ActionContext::Builder builder;
  builder.SetArgs(client_op.args());
  std::unique_ptr<ActionContext> context = builder.Build();
  // The result for the display is sent from OnLocalActionDone, which gets the request id bound in;
  // the builder's context stays owned by this method and ends with it.
  runtime_->GetVocariManagerInternal()->ExecuteAction(
      client_op.name(), *context,
      BindToTaskRunner(task_runner_,
                       base::BindRepeating(&DisplayDelegateImpl::OnLocalActionDone, GetWeakPtr(),
                                           request.request_id())));
}

void DisplayDelegateImpl::OnLocalActionDone(const std::string& request_id,
                                            const ActionResult& result) {
  // Accepted and run: the action's own result is not the display's business.
  SendDisplayRequestResult(request_id, Result::SUCCESS);
}

// Sends the display's interaction without voice input and hands the display an id for it at once.
// The id becomes current only when the session starts and is emptied when the interaction ends, so
// events sent before or after that span do not carry it.
void DisplayDelegateImpl::CallVocariBackend(const Request& request) {
  const Request::CallVocariBackendRequest& r = request.call_vocari_backend_request();
  vocari::VoicelessOptions options;
  options.user_initiated = r.initiator() == Request::CallVocariBackendRequest::USER_INITIATED;
  options.force_guest_mode = r.force_guest_mode();
  // An empty client context leaves the label at the default that the options came with.
  if (!r.client_context().empty())
    options.activity_label = r.client_context();
  options.extra_text1 = r.impersonation_id_info();
  const std::string guid = base::GenerateGUID();
  // The voiceless activity runs this when its session starts: from then on the
  // display's events carry the id handed back below.
  options.on_done = BindToTaskRunner(
      task_runner_,
      base::BindRepeating(&DisplayDelegateImpl::SetCurrentVocariRequestId, GetWeakPtr(), guid));
  // The interaction's end empties the id again.
  runtime_->GetVocariManagerInternal()->SendVoicelessInteraction(
      r.interaction().SerializeAsString(), "DisplayDelegate", options,
      ToPortableCallback(BindToTaskRunner(
          task_runner_,
          base::BindOnce(
              [](base::WeakPtr<DisplayDelegateImpl> delegate, bool) {
                // A weak pointer passed to a lambda as an ordinary argument does not cancel the
                // call, unlike one bound as a method's receiver, so it must be tested by hand.
                if (delegate)
                  delegate->SetCurrentVocariRequestId(std::string());
              },
              GetWeakPtr()))));
  // Sent without waiting for the interaction to finish: success means that it was handed over, and
  // its outcome is not reported in this result.
  Event event;
  Result* result = event.mutable_display_request_result();
  result->set_request_id(request.request_id());
  result->set_status(Result::SUCCESS);
  result->mutable_vocari_request_info()->set_vocari_request_id(guid);
  SendEvent(&event, false);
}

void DisplayDelegateImpl::SendExplicitAutomationRequest(const Request& request) {
  // Sends no result of its own and does not use the request id; the display's answer is the event
  // that arrives in OnExplicitAutomationReply.
  runtime_->GetVocariManagerInternal()->SendExplicitAutomationRequest(
      request.explicit_automation_request().SerializeAsString(),
      BindToTaskRunner(task_runner_,
                       base::BindOnce(&DisplayDelegateImpl::OnExplicitAutomationReply,
                                      GetWeakPtr())));
}

void DisplayDelegateImpl::OnExplicitAutomationReply(const std::string& reply) {
  // Already a serialized event: forwarded as it is.
  connection_->OnVocariEvent(reply);
}

// The visual elements are logged first, then the log events, all with the same optional context. A
// request without a context passes an empty optional, which stays distinct from a context that is
// an empty string.
void DisplayDelegateImpl::LogToSheerlog(const Request& request) {
  const Request::LogToSheerlogRequest& r = request.log_to_sheerlog_request();
  std::optional<std::string> context;
  if (r.has_log_context())
    context = r.log_context();
  EventLogger* logger = runtime_->GetEventLogger();
  for (const std::string& element : r.visual_elements())
    logger->LogVisualElement(element, context);
  for (const std::string& bytes : r.log_events()) {
    wireless_talora_bazari_tallylog::LogEvent event;
    // A failed parse still hands on what was read.
    event.ParseFromString(bytes);
    logger->LogEvent(event, r.log_event_flag(), context);
  }
  SendDisplayRequestResult(request.request_id(), Result::SUCCESS);
}

void DisplayDelegateImpl::PlayTts(const Request& request) {
  // The result waits for playback to report back; the request id travels in the callback because
  // the request itself is gone by then.
  runtime_->SynthesizeAndPlayTts(
      request.play_tts_request().tts_text(),
      BindToTaskRunner(task_runner_, base::BindOnce(&DisplayDelegateImpl::OnTtsPlayed,
                                                    GetWeakPtr(), request.request_id())));
}

void DisplayDelegateImpl::OnTtsPlayed(const std::string& request_id, bool success) {
  SendDisplayRequestResult(request_id, success ? Result::SUCCESS : Result::FAILURE);
}

DisplayDelegateImpl::Status DisplayDelegateImpl::ModifyUserSession(const Request& request) {
  // Ending the session is the one change supported; any other content is refused without touching
  // the runtime.
  if (!request.modify_user_session_request().has_end_session())
    return Result::UNSUPPORTED;
  runtime_->EndUserSession();
  return Result::SUCCESS;
}

void DisplayDelegateImpl::UpdateSettings(const Request& request) {
  // The bound false tells OnSettingsReply to fill the settings response; GetContact shares that
  // handler and binds true.
  runtime_->GetVocariManagerInternal()->SendUpdateSettingsUiRequest(
      request.update_vocari_settings_request().settings_ui_update(), std::string(),
      BindToTaskRunner(task_runner_,
                       base::BindOnce(&DisplayDelegateImpl::OnSettingsReply, GetWeakPtr(),
                                      request.request_id(), false)));
}

void DisplayDelegateImpl::GetContact(const Request& request) {
  const Request::ContactRequest& r = request.contact_request();
  // Differs from UpdateSettings in the manager call, in passing the user id from the request and
  // in the bound true, which selects the contact response.
  runtime_->GetVocariManagerInternal()->SendGetSettingsUiRequest(
      r.settings_ui_request(), r.user_id(),
      BindToTaskRunner(task_runner_,
                       base::BindOnce(&DisplayDelegateImpl::OnSettingsReply, GetWeakPtr(),
                                      request.request_id(), true)));
}

// Common end of UpdateSettings and GetContact. The status is given twice: a reply status of 3
// makes the outer result FAILURE and the inner response status 4 with its error message.
void DisplayDelegateImpl::OnSettingsReply(const std::string& request_id, bool contact,
                                          const SonderRequestResult& reply) {
  Event event;
  Result* result = event.mutable_display_request_result();
  result->set_request_id(request_id);
  result->set_status(reply.status == 0 ? Result::SUCCESS : Result::FAILURE);
  // Only the chosen branch of the conditional is evaluated, so only that response message is
  // created in the result; calling both accessors would mark both as present.
  FillSonderResponse(reply, contact
                                ? result->mutable_contact_response()->mutable_sonder_response()
                                : result->mutable_update_settings_ui_response()
                                      ->mutable_sonder_response());
  SendEvent(&event, false);
}

DisplayDelegateImpl::Status DisplayDelegateImpl::ConfigUpdate(const Request& request) {
  const Request::ConfigUpdateRequest& r = request.config_update_request();
  // With no flag there is nothing to pass on, so the request succeeds even when there is no glint
  // delegate.
  if (!r.has_config_flag())
    return Result::SUCCESS;
  if (!runtime_->HasGlintApiDelegate())
    return Result::UNSUPPORTED;
  runtime_->GetGlintApiDelegate()->OnConfigUpdate(r.config_flag());
  return Result::SUCCESS;
}

// Two independent parts: an optional log report through the glint delegate, then optional server
// data sent as a voiceless interaction. If the log report finds no glint delegate but the server
// data is complete, the data is still sent and the returned status is UNSUPPORTED.
DisplayDelegateImpl::Status DisplayDelegateImpl::UploadFeedbackReport(const Request& request) {
  const Request::UploadFeedbackReportRequest& r = request.upload_feedback_report_request();
  Status status = Result::SUCCESS;
  if (r.send_log_report()) {
    if (runtime_->HasGlintApiDelegate()) {
      LOG(INFO) << "Send glint log report.";
      runtime_->GetGlintApiDelegate()->SendLogReport(r.report_uuid(), r.audio_feedback_sent());
    } else {
      LOG(WARNING) << "Unexpected UploadFeedbackReportRequest, no glint api delegate available";
      status = Result::UNSUPPORTED;
    }
  }
  if (!r.has_vocari_server_data())
    return status;
  const auto& data = r.vocari_server_data();
  // Both required pieces are checked before anything is built. A missing one returns FAILURE and
  // replaces the status of the log report, which may already have been sent.
  if (!data.has_interaction_id()) {
    LOG(ERROR) << "interaction_id must be set if vocari server data is populated.";
    return Result::FAILURE;
  }
  if (!data.has_feedback_client_op_result()) {
    LOG(ERROR) << "feedback_client_op_result must be set if vocari server data is populated.";
    return Result::FAILURE;
  }
  // Works on a copy because the request is const; the copy's log report field is then overwritten
  // with what this request asked for.
  vocari::api::client_op::FeedbackClientOpResult feedback = data.feedback_client_op_result();
  feedback.set_log_report_requested(r.send_log_report());
  vocari::api::Interaction interaction;
  interaction.set_interaction_id(data.interaction_id());
  vocari::api::ClientOpResult* op_result =
      interaction.mutable_client_interaction()->mutable_client_op_result();
  op_result->mutable_response_code()->set_code(vocari::api::ResponseCode::OK);
  // The result travels as a single map entry holding serialized bytes; the type name beside them
  // tells the reader which message to parse them as.
  vocari::api::ProtobufMapEntry* entry = op_result->mutable_results()->add_entries();
  entry->set_key(kFeedbackResultKey);
  entry->mutable_value()->set_type_name(feedback.GetTypeName());
  entry->mutable_value()->set_value(feedback.SerializeAsString());
  runtime_->GetVocariManagerInternal()->SendVoicelessInteraction(
      interaction.SerializeAsString(), "upload_feedback_report", vocari::VoicelessOptions(),
      ToPortableCallback(BindToTaskRunner(
          task_runner_, base::BindOnce(
                            [](base::WeakPtr<DisplayDelegateImpl> delegate, bool success) {
                              // The display has its status long before this can matter to it: the
                              // status returned below does not depend on the upload, so a failure
                              // is only logged.
                              if (delegate && !success)
                                LOG(ERROR) << "Error uploading FeedbackClientOpResult.";
                            },
                            GetWeakPtr()))));
  return status;
}

void DisplayDelegateImpl::CompleteExecution(const Request& request) {
  // OnDisplayRequest calls this directly, but the map of pending executions is worked on from the
  // task runner, so the lookup moves there first.
  if (!OnRunner()) {
    task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("CompleteExecution"),
        base::BindOnce(&DisplayDelegateImpl::CompleteExecution, GetWeakPtr(), request));
    return;
  }
  const Request::CompleteExecutionRequest& r = request.complete_execution_request();
  // The id must be one that ExecuteClientOp generated and that has not been completed yet;
  // anything else is answered with FAILURE and changes nothing.
  auto it = pending_executions_.find(r.execution_id());
  if (it == pending_executions_.end()) {
    LOG(ERROR) << "Got execution request for unknown execution ID.";
    SendDisplayRequestResult(request.request_id(), Result::FAILURE);
    return;
  }
  // The callback is taken out and its entry erased before it runs. It may start another client
  // operation, which inserts into the same map, and a second completion with this id must find
  // nothing.
  ExecutionCallback done = std::move(it->second);
  pending_executions_.erase(it);
  if (done)
    std::move(done).Run(r.client_op_result());
  // Sent after the callback has returned. It confirms that the execution was known, whatever
  // outcome the display reported for it.
  SendDisplayRequestResult(request.request_id(), Result::SUCCESS);
}

void DisplayDelegateImpl::SetCurrentVocariRequestId(const std::string& id) {
  if (!OnRunner()) {
    task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("SetCurrentVocariRequestId"),
        base::BindOnce(&DisplayDelegateImpl::SetCurrentVocariRequestId, GetWeakPtr(), id));
    return;
  }
  // An empty id means that no interaction is current; SendEvent then leaves the field unset, and
  // the next turn picks an id of its own.
  current_request_id_ = id;
}

// Writes to the connection directly, so results never carry the current request id; the display
// matches them by the id of its own request.
void DisplayDelegateImpl::SendDisplayRequestResult(const std::string& request_id,
                                                   Status status) {
  Event event;
  Result* result = event.mutable_display_request_result();
  result->set_request_id(request_id);
  result->set_status(status);
  connection_->OnVocariEvent(event.SerializeAsString());
}

// ---------------------------------------------------------------------------------
// Accessors and operations for the rest of the library.

DisplayForwardingModule* DisplayDelegateImpl::GetForwardingModule() {
  return forwarding_module_.get();
}

ErasedAudioInputObserver* DisplayDelegateImpl::GetErasedAudioInputObserver() {
  return &speech_level_reporter_;
}

bool DisplayDelegateImpl::SupportsPlatformFeedback() {
  return supports_platform_feedback_;
}

bool DisplayDelegateImpl::GetCapabilityFlag2() {
  return capability_flag2_;
}

bool DisplayDelegateImpl::IsPersistentDisplayEnabled() {
  return persistent_display_enabled_;
}

void DisplayDelegateImpl::GetDeviceCapabilities(vocari::api::DeviceCapabilities* out) {
  // Merging keeps what the caller already has: singular fields set here overwrite, repeated ones
  // are appended, and fields unset here leave the caller's values alone.
  out->MergeFrom(capabilities_);
}

void DisplayDelegateImpl::GetDeviceProperties(vocari::api::params::DeviceProperties* out) {
  out->MergeFrom(properties_);
}

void DisplayDelegateImpl::ExecuteClientOp(const vocari::api::Interaction& interaction,
                                          const vocari::api::ConversationParams& params,
                                          ExecutionCallback done) {
  const std::string execution_id = base::GenerateGUID();
  // Stored before the event goes out, because the display may complete the execution from within
  // the call that delivers it, and CompleteExecution must then find the entry.
  pending_executions_[execution_id] = std::move(done);
  Event event;
  Event::ExecuteClientOpEvent* execute = event.mutable_execute_client_op_event();
  execute->set_execution_id(execution_id);
  *execute->mutable_interaction() = interaction;
  *execute->mutable_conversation_params() = params;
  // Stamped, so the display can tie the operation to the interaction it belongs to; the execution
  // id is what it must send back.
  SendEvent(&event, true);
}

void DisplayDelegateImpl::SendServerResult(const vocari::api::ConversationDelta& delta) {
  Event event;
  *event.mutable_server_result_event()->mutable_conversation_delta() = delta;
  SendEvent(&event, true);
}

void DisplayDelegateImpl::SendPlatformFeedback(
    const std::string& uuid, const std::string& description,
    const std::vector<FeedbackLink>& log_links, const std::string& access_token,
    const std::string& extra_text, const std::string& country_code,
    const std::vector<std::string>& conversation, bool upload_to_staging, bool flag,
    int32_t interaction_id) {
  if (!OnRunner()) {
    // The arguments are references to the caller's data, so the task binds copies of all of them,
    // including the lists.
    task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("SendPlatformFeedback"),
        base::BindOnce(&DisplayDelegateImpl::SendPlatformFeedback, GetWeakPtr(), uuid,
                       description, log_links, access_token, extra_text, country_code,
                       conversation, upload_to_staging, flag, interaction_id));
    return;
  }
  // The access token goes to the display, which uploads the report; it is never logged.
  VLOG(2) << "DisplayDelegateImpl::SendPlatformFeedback uuid=" << uuid
          << ", upload_crash_report_to_staging=" << upload_to_staging;
  // Sent unstamped below: the report is identified by its uuid and interaction id, not by
  // whichever request is current at the moment.
  Event event;
  Event::SendFeedbackEvent* feedback = event.mutable_send_feedback_event();
  feedback->set_uuid(uuid);
  feedback->set_text_2(description);
  for (const FeedbackLink& link : log_links) {
    Event::SendFeedbackEvent::TracelynLink* out = feedback->add_tracelyn_link();
    out->set_text_1(link.first);
    out->set_text_2(link.second);
  }
  feedback->set_access_token(access_token);
  feedback->set_text_6(extra_text);
  feedback->set_country_code(country_code);
  for (const std::string& line : conversation)
    feedback->add_conversation(line);
  feedback->set_upload_crash_report_to_staging(upload_to_staging);
  feedback->set_has_audio_feedback(flag);
  feedback->set_interaction_id(interaction_id);
  SendEvent(&event, false);
}

// The update is passed through whole and unstamped. When called off the runner, a copy travels in
// the task, so the caller need not keep its message alive.
void DisplayDelegateImpl::SendTimersUpdate(
    const vocari::display::VocariEvent_TimersUpdateEvent& update) {
  if (!OnRunner()) {
    task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("SendTimersUpdate"),
        base::BindOnce(&DisplayDelegateImpl::SendTimersUpdate, GetWeakPtr(), update));
    return;
  }
  Event event;
  *event.mutable_timers_update_event() = update;
  SendEvent(&event, false);
}

void DisplayDelegateImpl::SendAlarmsUpdate(
    const vocari::display::VocariEvent_AlarmsUpdateEvent& update) {
  if (!OnRunner()) {
    task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("SendAlarmsUpdate"),
        base::BindOnce(&DisplayDelegateImpl::SendAlarmsUpdate, GetWeakPtr(), update));
    return;
  }
  Event event;
  *event.mutable_alarms_update_event() = update;
  SendEvent(&event, false);
}

void DisplayDelegateImpl::SendSpeechLevelEvent(float level_db) {
  if (!OnRunner()) {
    task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("SendSpeechLevelEvent"),
        base::BindOnce(&DisplayDelegateImpl::SendSpeechLevelEvent, GetWeakPtr(), level_db));
    return;
  }
  // Stamped, so a level reading is tied to the current interaction when there is one.
  Event event;
  event.mutable_speech_level_event()->set_speech_level(level_db);
  SendEvent(&event, true);
}

void DisplayDelegateImpl::OnNewAuthTokens(
    const std::vector<std::pair<std::string, std::string>>& tokens) {
  if (!OnRunner()) {
    task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("OnNewAuthTokens"),
        base::BindOnce(&DisplayDelegateImpl::OnNewAuthTokens, GetWeakPtr(), tokens));
    return;
  }
  // Stored before the setup check, which tests whether this list is empty. The list is replaced
  // whole: an empty one drops all earlier users and still sends an authentication event, with no
  // ids in it.
  auth_tokens_ = tokens;
  // Comes before the user event, so if these tokens complete the setup condition, the display sees
  // the connection setup first and the user ids after it.
  MaybeSendConnectionSetup();
  // The user ids only: the tokens stay in the library.
  Event event;
  Event::UserAuthenticationEvent* users = event.mutable_user_authentication_event();
  for (const auto& token : auth_tokens_)
    users->add_user_ids(token.first);
  SendEvent(&event, false);
}

// Copies the configuration field by field into one event with two groups of options. Plain
// switches and values are copied as they are; numbers that stand for an enum go through SetEnum,
// which filters out unknown ones.
void DisplayDelegateImpl::SendConfigUpdate(const InternalConfig& config) {
  Event event;
  Event::ConfigUpdateEvent* update = event.mutable_config_update_event();
  Event::ConfigUpdateEvent::DoNotDisturbOptions* dnd = update->mutable_do_not_disturb_options();
  dnd->set_switch_1(config.dnd_option_1);
  dnd->set_switch_2(config.dnd_option_2);
  dnd->set_switch_3(config.dnd_option_3);
  dnd->set_switch_4(config.dnd_option_4);
  // The one switch in this group that is computed from the configuration instead of copied from a
  // single field.
  dnd->set_switches_satisfied(AreDependentFlagsSet(config));
  dnd->set_switch_6(config.dnd_option_6);

  using A11y = Event::ConfigUpdateEvent::A11yOptions;
  A11y* a11y = update->mutable_a11y_options();
  a11y->set_switch_1(config.accessibility_flag);
  a11y->set_switch_2(config.a11y_option_2);
  a11y->set_switch_3(config.a11y_option_3);
  a11y->set_switch_4(config.a11y_option_4);
  a11y->set_switch_5(config.a11y_option_5);
  // The submessage is created while the arguments are evaluated, before the value is checked. A
  // mode outside the enum therefore reaches the display as a color correction message with no mode
  // in it.
  SetEnum(config.color_correction_mode, &A11y::ColorCorrection::Mode_IsValid,
          a11y->mutable_color_correction(), &A11y::ColorCorrection::set_mode);
  a11y->set_switch_7(config.accessibility_switch_a);
  a11y->set_switch_8(config.accessibility_switch_b);
  SetEnum(config.closed_caption_font_family, &A11y::ClosedCaptionFontFamily::FontFamily_IsValid,
          a11y->mutable_closed_caption_font_family(),
          &A11y::ClosedCaptionFontFamily::set_font_family);
  // The three caption colors share one message type, so this check and setter are used again for
  // the fields ending in 14 and 16; only the target field and the source value differ.
  SetEnum(config.closed_caption_color_1, &A11y::ClosedCaptionColor::Color_IsValid,
          a11y->mutable_closed_caption_color_10(), &A11y::ClosedCaptionColor::set_color);
  a11y->set_value_11(config.closed_caption_value_1);
  a11y->set_value_12(config.closed_caption_value_2);
  SetEnum(config.closed_caption_char_edge_style,
          &A11y::ClosedCaptionCharEdgeStyle::EdgeStyle_IsValid,
          a11y->mutable_closed_caption_char_edge_style(),
          &A11y::ClosedCaptionCharEdgeStyle::set_edge_style);
  SetEnum(config.closed_caption_color_2, &A11y::ClosedCaptionColor::Color_IsValid,
          a11y->mutable_closed_caption_color_14(), &A11y::ClosedCaptionColor::set_color);
  a11y->set_value_15(config.closed_caption_value_3);
  SetEnum(config.closed_caption_color_3, &A11y::ClosedCaptionColor::Color_IsValid,
          a11y->mutable_closed_caption_color_16(), &A11y::ClosedCaptionColor::set_color);
  a11y->set_value_17(config.accessibility_switch_c);
  SendEvent(&event, false);
}

// ---------------------------------------------------------------------------------
// Listener operations.

void DisplayDelegateImpl::OnStartFinished() {
  if (!OnRunner()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnStartFinished"),
                           base::BindOnce(&DisplayDelegateImpl::OnStartFinished, GetWeakPtr()));
    return;
  }
  // One half of the setup condition; the other is a non-empty token list. Either may come first,
  // so both places that change them run the same check.
  start_finished_ = true;
  MaybeSendConnectionSetup();
}

void DisplayDelegateImpl::OnMicMutedChange(bool muted) {
  if (!OnRunner()) {
    task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("OnMicMutedChange"),
        base::BindOnce(&DisplayDelegateImpl::OnMicMutedChange, GetWeakPtr(), muted));
    return;
  }
  Event event;
  event.mutable_mic_mute_event()->set_is_mic_muted(muted);
  SendEvent(&event, false);
}

void DisplayDelegateImpl::OnConversationTurnFinished(int32_t resolution) {
  if (!OnRunner()) {
    task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("OnConversationTurnFinished"),
        base::BindOnce(&DisplayDelegateImpl::OnConversationTurnFinished, GetWeakPtr(),
                       resolution));
    return;
  }
  // Cleared before anything is sent, so a later OnRespondingFinished reports IDLE itself instead
  // of leaving that to the end of the turn.
  turn_active_ = false;
  speech_level_reporter_.Disable();
  // Emptied so that the next turn does not inherit this turn's id. Since it happens before the
  // switch, the state event sent there is stamped with nothing.
  current_request_id_.clear();
  // Five resolutions return the display to IDLE and 6 shows an error. For any other, such as 1 or
  // 4, the turn is closed here but the display is told no new state.
  switch (resolution) {
    case 0:
    case 2:
    case 3:
    case 5:
    case 7:
      SendDeviceState(Event::DeviceStateEvent::IDLE);
      break;
    case 6:
      SendDeviceState(Event::DeviceStateEvent::ERROR);
      break;
    default:
      break;
  }
}

void DisplayDelegateImpl::OnRecognitionStateChanged(int32_t state,
                                                    const vocari::RecognitionResult& result) {
  if (!OnRunner()) {
    task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("OnRecognitionStateChanged"),
        base::BindOnce(&DisplayDelegateImpl::OnRecognitionStateChanged, GetWeakPtr(), state,
                       result));
    return;
  }
  // Interim text leaves level reporting running. State 2 stops it without sending anything, and
  // state 3 stops it before sending the final text, so the reporter is already off when the
  // display gets that text.
  switch (state) {
    case 1:
      SendRecognitionEvent(Event::RecognitionEvent::INTERMEDIATE, result);
      break;
    case 2:
      speech_level_reporter_.Disable();
      break;
    case 3:
      speech_level_reporter_.Disable();
      SendRecognitionEvent(Event::RecognitionEvent::FINAL, result);
      break;
    default:
      break;
  }
}

void DisplayDelegateImpl::OnRespondingStarted(bool is_error_response) {
  if (!OnRunner()) {
    task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("OnRespondingStarted"),
        base::BindOnce(&DisplayDelegateImpl::OnRespondingStarted, GetWeakPtr(),
                       is_error_response));
    return;
  }
  // The state is the same for a normal and an error response; the flag is accepted but not passed
  // on.
  SendDeviceState(Event::DeviceStateEvent::RESPONDING);
}

void DisplayDelegateImpl::OnRespondingFinished() {
  if (!OnRunner()) {
    task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("OnRespondingFinished"),
        base::BindOnce(&DisplayDelegateImpl::OnRespondingFinished, GetWeakPtr()));
    return;
  }
  // During a turn the turn's end reports the state.
  if (!turn_active_)
    SendDeviceState(Event::DeviceStateEvent::IDLE);
}

// ---------------------------------------------------------------------------------
// Events.

void DisplayDelegateImpl::SendEvent(Event* event, bool stamped) {
  // Stamping is the caller's choice and has an effect only while an id is current. The id is
  // written into the caller's event, which is why the event is passed by pointer.
  if (stamped && !current_request_id_.empty())
    event->set_vocari_request_id(current_request_id_);
  connection_->OnVocariEvent(event->SerializeAsString());
}

void DisplayDelegateImpl::SendDeviceState(DeviceState state) {
  Event event;
  event.mutable_device_state_event()->set_state(state);
  SendEvent(&event, true);
}

void DisplayDelegateImpl::SendRecognitionEvent(Event::RecognitionEvent::ResultType type,
                                               const vocari::RecognitionResult& result) {
  Event event;
  Event::RecognitionEvent* recognition = event.mutable_recognition_event();
  recognition->set_result_type(type);
  recognition->set_text(result.text);
  recognition->set_service_text(result.event_text);
  recognition->set_score(result.event_value);
  SendEvent(&event, true);
}

// Sends the setup event once per delegate, when start has finished and at least one token is
// known. If tokens come first, OnNewAuthTokens sends nothing and OnStartFinished sends the event;
// in the reverse order it is the other way round.
void DisplayDelegateImpl::MaybeSendConnectionSetup() {
  if (connection_setup_sent_ || !start_finished_ || auth_tokens_.empty())
    return;
  Event event;
  // Calling the accessor is enough to mark the empty message as present; its presence is the whole
  // content of the event.
  event.mutable_connection_setup_event();
  SendEvent(&event, false);
  connection_setup_sent_ = true;
}

void DisplayDelegateImpl::OnSpeechProcessorEvent(const monitoring::SpeechProcessorEvent& event) {
  using SpeechEvent = monitoring::SpeechProcessorEvent;
  // Only the start of a turn changes state in the delegate; the other handled types just become a
  // device state. A capture error shows ERROR but does not end the turn, which stays active until
  // OnConversationTurnFinished.
  switch (event.type) {
    case SpeechEvent::CONVERSATION_TURN_STARTED:
      OnConversationTurnStartedEvent(event);
      break;
    case SpeechEvent::RECOGNIZING_SPEECH:
      SendDeviceState(Event::DeviceStateEvent::RECOGNIZING_SPEECH);
      break;
    case SpeechEvent::WAITING_ON_SERVER:
      SendDeviceState(Event::DeviceStateEvent::WAITING_ON_SERVER);
      break;
    case SpeechEvent::AUDIO_CAPTURE_ERROR:
      SendDeviceState(Event::DeviceStateEvent::ERROR);
      break;
    case SpeechEvent::SPEECH_ENDPOINTED:
      SendDeviceState(Event::DeviceStateEvent::SPEECH_ENDPOINTED);
      break;
    default:
      break;
  }
}

void DisplayDelegateImpl::OnConversationTurnStartedEvent(
    const monitoring::SpeechProcessorEvent& speech_event) {
  // Set for every turn, including those that return early below, so OnRespondingFinished stays
  // silent until the turn ends.
  turn_active_ = true;
  // A display backend call's id stays; otherwise the id handed out by a start request,
  // else a fresh one.
  if (current_request_id_.empty()) {
    if (!pending_request_id_.empty()) {
      // A moved-from string has an unspecified value, so the clear is needed: a leftover would be
      // taken for a pending id by a later turn.
      current_request_id_ = std::move(pending_request_id_);
      pending_request_id_.clear();
    } else {
      current_request_id_ = base::GenerateGUID();
    }
  }
  // A nonzero value means that the turn gets its id and counts as active, but the display gets no
  // start event and level reporting stays as it was.
  const bool turn_flag = speech_event.second_value != 0;
  if (turn_flag)
    return;
  speech_level_reporter_.Enable();
  Event event;
  Event::DeviceStateEvent* state = event.mutable_device_state_event();
  state->set_state(Event::DeviceStateEvent::CONVERSATION_TURN_STARTED);
  // Values without a case, such as 3, leave the trigger unset; the event is still sent with its
  // state.
  switch (speech_event.third_value) {
    case 0:
      state->set_trigger(Event::DeviceStateEvent::HOTWORD);
      break;
    case 1:
      state->set_trigger(Event::DeviceStateEvent::MICROPHONE_TAP);
      break;
    case 2:
      state->set_trigger(Event::DeviceStateEvent::CONTINUED_CONVERSATION);
      break;
    case 6:
      state->set_trigger(Event::DeviceStateEvent::MAGIC_MIC);
      break;
    default:
      break;
  }
  // Sent unstamped although an id is current by now; the state events that follow through
  // SendDeviceState do carry it.
  SendEvent(&event, false);
}

void DisplayDelegateImpl::OnTtsEndpointEvent(const monitoring::TtsEndpointEvent& tts_event) {
  Event event;
  Event::TtsEndpointEvent* out = event.mutable_tts_endpoint_event();
  // An unknown type leaves the field unset, but the event still goes out with its index and count.
  switch (tts_event.type) {
    case 0:
      out->set_type(Event::TtsEndpointEvent::STARTED);
      break;
    case 1:
      out->set_type(Event::TtsEndpointEvent::ID_CHANGED);
      break;
    case 2:
      out->set_type(Event::TtsEndpointEvent::FINISHED);
      break;
    default:
      break;
  }
  out->set_index(tts_event.index);
  out->set_count(tts_event.count);
  // An empty text is left out rather than sent as an empty id, so the display can test for
  // presence.
  if (!tts_event.text.empty())
    out->set_id(tts_event.text);
  SendEvent(&event, true);
}

void DisplayDelegateImpl::OnUserSessionEvent(const monitoring::UserSessionEvent& session_event) {
  Event event;
  Event::UserSessionEvent* out = event.mutable_user_session_event();
  switch (session_event.type) {
    case 0:
      out->set_type(Event::UserSessionEvent::SPEAKER_IDENTIFIED);
      break;
    case 1:
      out->set_type(Event::UserSessionEvent::SPEAKER_CLEARED);
      break;
    default:
      break;
  }
  // Set for both types and even when empty, so the field is present in each user session event,
  // unlike the optional id of the endpoint event above.
  out->set_user_id(session_event.user_id);
  SendEvent(&event, false);
}

}  // namespace vocari_client
