/*
 * Turns the push dispatcher's two callbacks into calls to the registration service and the auth
 * manager. An instance-id token replaces the current registrar with a new one, and a running
 * number tells a late completion of the old registrar from that of the new one. A pushed message
 * is unpacked, matched by its type URL and passed to the auth manager, whose result for a sign-in
 * comes back as a post to the message's callback URL. Both callbacks first move to the sequence
 * the handler was built on, so its members need no lock. Replies and the unlink-and-unregister
 * round keep their state in the bound callbacks instead of the handler, so they can finish after
 * it is destroyed.
 */
#include "internal/vocari/controller/tidewire/dovecote_tidewire_handler.h"

#include <memory>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/no_destructor.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "contrib/platform/auth_provider.h"
#include "contrib/platform/platform_api.h"
#include "internal/tidewire/dovecote/device_message.pb.h"
#include "internal/tidewire/dovecote/device_registration.pb.h"
#include "internal/tidewire/dovecote/dovecote_register.h"
#include "internal/tidewire/dovecote/user_credentials.pb.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "shared/auth/auth_manager.h"
#include "shared/utils/log_helpers.h"
#include "shared/utils/net/http_connection_utils.h"

namespace vocari_client {

namespace device = home::dovecote::proto::device;
namespace registration = zephra::dongle::aerolink::api::deviceregistration;

namespace {

constexpr char kContentType[] = "application/x-protobuf";

// Created on first use and never destroyed, so neither start-up nor exit order matters. There is
// no lock around it, which is why the settings may change only while no handler runs.
DovecoteServiceSettings& MutableSettings() {
  static base::NoDestructor<DovecoteServiceSettings> settings;
  return *settings;
}

// Used both to recognise incoming payloads and to label outgoing ones. With the prefix
// "type.dovecote.test", RemoveUserCredentials gives
// "type.dovecote.test/home.dovecote.proto.device.RemoveUserCredentials".
std::string TypeUrl(const google::protobuf::MessageLite& prototype) {
  return GetDovecoteServiceSettings().type_url_prefix + "/" + prototype.GetTypeName();
}

// The requests of one unlink-and-unregister round still unanswered, and what runs
// after the last.
struct PendingRequests {
  // Counts answered and failed requests alike. It is a plain integer, so the responses of one
  // round must not run concurrently.
  size_t remaining = 0;
  base::OnceClosure done;
};

// Wraps the response callback of each request in a round. Every callback shares ownership of the
// counter, so it lives until the last one has run, with or without the handler. For two users the
// counter starts at 3 and the third response, in whatever order they come, runs the closure; an
// empty closure is skipped.
void OnRoundRequestEnded(void (*log_response)(vocari::HttpResponse),
                         std::shared_ptr<PendingRequests> pending,
                         vocari::HttpResponse response) {
  log_response(std::move(response));
  if (--pending->remaining == 0 && pending->done) std::move(pending->done).Run();
}

void LogResponse(const char* failure_text, const char* success_text,
                 const vocari::HttpResponse& response) {
  // Only 200 counts as success: a 204 without a network error is still logged as a failure.
  if (response.network_error_code != 0 || response.http_status != 200) {
    LOG(WARNING) << failure_text << response.network_error_code
                 << ", HTTP status=" << response.http_status << ", Response=" << response.body;
    return;
  }
  LOG(INFO) << success_text;
}

}  // namespace

const char DovecoteTidewireHandler::kAppId[] = "com.orvane.vocari.cloud";
const char DovecoteTidewireHandler::kSenderId[] = "749708704966";

const DovecoteServiceSettings& GetDovecoteServiceSettings() { return MutableSettings(); }

// The old settings are copied before being overwritten. Nested instances must end in reverse
// order: if B is created inside A, ending B brings back A's settings and ending A the original
// ones.
ScopedDovecoteServiceSettings::ScopedDovecoteServiceSettings(
    const DovecoteServiceSettings& settings)
    : previous_(MutableSettings()) {
  MutableSettings() = settings;
}

ScopedDovecoteServiceSettings::~ScopedDovecoteServiceSettings() {
  MutableSettings() = previous_;
}

// static
std::string DovecoteTidewireHandler::GetDovecoteBaseUrl(ReleaseType backend_type) {
  const DovecoteServiceSettings& settings = GetDovecoteServiceSettings();
  std::string host;
  switch (backend_type) {
    case ReleaseType::UNSPECIFIED:
    case ReleaseType::PRODUCTION:
      host = settings.first_production_host;
      break;
    case ReleaseType::ENG:
      host = settings.staging_host;
      break;
    case ReleaseType::BETA_TEAMFOOD:
    case ReleaseType::BETA_DOGFOOD:
      host = settings.second_production_host;
      break;
  }
  // The trailing slash lets callers append "register", "unlinkuser" or "unregister" directly.
  return "https://" + host + "/glint/aerolink/deviceregistration/";
}

DovecoteTidewireHandler::DovecoteTidewireHandler(
    vocari::PlatformApi* platform_api, LibvocariRuntime* runtime,
    const InternalConfig& internal_config, vocari::AuthManager* auth_manager,
    net::HttpConnectionFactory* http_connection_factory, TidewireDispatcher* dispatcher,
    base::OnceClosure first_attempt_callback)
    : platform_api_(platform_api),
      internal_config_(internal_config),
      auth_manager_(auth_manager),
      connection_status_checker_(runtime->GetConnectionStatusChecker()),
      http_connection_factory_(http_connection_factory),
      dispatcher_(dispatcher),
      first_attempt_callback_(std::move(first_attempt_callback)),
      task_runner_(base::SequencedTaskRunnerHandle::Get()) {
  // Done in the body, once every member including the task runner and the weak factory is set up,
  // because from here on the dispatcher may call back. The sequence that runs this constructor
  // becomes the one both callbacks move to.
  dispatcher_->RegisterListener(kAppId, kSenderId, this);
}

// Leaves the platform pointer and the task runner null. The listener callbacks and GetClientId
// dereference them, so they must not be reached on an object built this way.
DovecoteTidewireHandler::DovecoteTidewireHandler()
    : platform_api_(nullptr),
      auth_manager_(nullptr),
      connection_status_checker_(nullptr),
      http_connection_factory_(nullptr),
      dispatcher_(nullptr) {}

// Unregistering comes first, so that no new token can start a registrar during the teardown. The
// registrar is then destroyed explicitly while all other members still exist. The dispatcher is
// null only for objects built with the protected constructor.
DovecoteTidewireHandler::~DovecoteTidewireHandler() {
  if (dispatcher_) dispatcher_->UnregisterListener(kAppId);
  dovecote_register_.reset();
}

// Each token starts a registration, even one equal to the last; there is no comparison with the
// earlier value. Off the handler's sequence, the call only posts a copy of the token to itself and
// returns.
void DovecoteTidewireHandler::OnIidTokenReceived(const std::string& token) {
  if (!task_runner_->RunsTasksInCurrentSequence()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnIidTokenReceived"),
                           base::BindOnce(&DovecoteTidewireHandler::OnIidTokenReceived,
                                          weak_factory_.GetWeakPtr(), token));
    return;
  }
  if (vocari::IsPiiLoggingEnabled()) LOG(INFO) << "iid_token: " << token;
  iid_token_ = token;

  // The manager's callback stays here until some registrar's first attempt ends: a
  // registrar replaced before then must not take it down with it.
  base::OnceClosure first_attempt;
  // Once the callback has run, this stays empty and later registrars get no relay. Until then each
  // registrar gets a relay to the handler rather than the callback itself.
  if (first_attempt_callback_) {
    first_attempt =
        base::BindOnce(&DovecoteTidewireHandler::OnFirstAttemptDone, weak_factory_.GetWeakPtr());
  }
  // The number is raised before the new registrar is built and is bound into its completion. If a
  // second token arrives while registrar 1 runs, the count becomes 2 and a late completion
  // carrying 1 is ignored.
  const uint64_t registrar = ++registrar_count_;
  // Destroys the old registrar before the new one is constructed. Assignment alone would build the
  // new one first, and the two would briefly exist together.
  dovecote_register_.reset();
  dovecote_register_ = std::make_unique<DovecoteRegister>(
      platform_api_->GetNetworkProvider(), http_connection_factory_,
      platform_api_->GetAuthProvider(), internal_config_.libvocari_id,
      internal_config_.device_info.device_model, internal_config_.device_info.manufacturer,
      token, GetDovecoteBaseUrl(internal_config_.backend_type) + "register",
      connection_status_checker_,
      base::BindOnce(&DovecoteTidewireHandler::OnDovecoteRegistrationDone,
                     weak_factory_.GetWeakPtr(), registrar),
      std::move(first_attempt));
}

// Several registrars may hold a relay if one was replaced early. The first relay to arrive moves
// the callback out, which leaves it empty, and the others then find nothing to run.
void DovecoteTidewireHandler::OnFirstAttemptDone() {
  if (first_attempt_callback_) std::move(first_attempt_callback_).Run();
}

// The null check covers a completion that comes after the registrar has already been handed over
// for deletion. Moving the pointer into DeleteSoon leaves the member empty until the next token.
void DovecoteTidewireHandler::OnDovecoteRegistrationDone(uint64_t registrar) {
  // A registrar replaced after its success posted this: its successor keeps going.
  if (registrar != registrar_count_ || !dovecote_register_) return;
  LOG(INFO) << "Done registering with Dovecote.";
  // On a task of its own, after whatever is already queued for the registrar.
  task_runner_->DeleteSoon(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnDovecoteRegistrationDone"),
                           std::move(dovecote_register_));
}

// Checks the envelope in stages and picks the action by type URL. A message that fails a stage is
// logged and dropped, and no reply goes to its callback URL.
void DovecoteTidewireHandler::OnMessageReceived(const std::string& app_id,
                                                const std::string& from,
                                                const TidewireDispatcher::AppData& app_data,
                                                const std::string& raw_data) {
  if (!task_runner_->RunsTasksInCurrentSequence()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnMessageReceived"),
                           base::BindOnce(&DovecoteTidewireHandler::OnMessageReceived,
                                          weak_factory_.GetWeakPtr(), app_id, from, app_data,
                                          raw_data));
    return;
  }
  device::TidewireMessage message;
  if (!message.ParseFromString(raw_data)) {
    LOG(WARNING) << "Could not parse TidewireMessage proto for app_id: " << app_id;
    return;
  }
  // This tells an absent payload from an empty one: a payload that is present but empty passes and
  // goes on to the type comparison.
  if (!message.has_message()) {
    LOG(WARNING) << "TidewireMessage has no message field for app_id: " << app_id;
    return;
  }
  // The whole string must match, prefix included, so the right type name behind a different prefix
  // ends in the warning below. The expected value is rebuilt from the current settings for each
  // message.
  if (message.type_url() == TypeUrl(device::AddOrReplaceUserCredentials::default_instance())) {
    AddOrReplaceUserCredentials(app_id, message);
  } else if (message.type_url() == TypeUrl(device::RemoveUserCredentials::default_instance())) {
    RemoveUserCredentials(app_id, message);
  } else {
    LOG(WARNING) << "Unsupported Relayon message type: " << message.type_url()
                 << " for app_id: " << app_id;
  }
}

// Has three outcomes: an unparsable payload gets no reply, a missing auth manager gets an
// immediate failure reply, and otherwise the reply waits for the auth manager's result.
void DovecoteTidewireHandler::AddOrReplaceUserCredentials(const std::string& app_id,
                                                          const device::TidewireMessage& message) {
  device::AddOrReplaceUserCredentials credentials;
  if (!credentials.ParseFromString(message.message())) {
    LOG(WARNING) << "Could not parse AddOrReplaceUserCredentials proto for app_id: " << app_id;
    return;
  }
  if (!auth_manager_) {
    // The host keeps the accounts itself. Tell the service the sign-in failed rather
    // than leave it waiting.
    LOG(WARNING) << "No auth manager: credentials for app_id: " << app_id
                 << " sign nobody in.";
    // Calls the same function that otherwise serves as the auth manager's callback, so the service
    // gets a reply of the same form in both cases.
    SendCredentialsReply(http_connection_factory_, message, internal_config_.libvocari_id,
                         internal_config_.device_info.device_model, GetClientId(),
                         vocari::AddUserResult::UNRECOGNIZED_ERROR);
    return;
  }
  // The callback is a static function bound to copies of the message and the ids, so the reply is
  // still posted if the handler is destroyed during the exchange. Only the connection factory is
  // bound as a bare pointer and must outlive the exchange. The client id is read now, not when the
  // result arrives.
  auth_manager_->AddUser(
      std::to_string(credentials.user_id()), credentials.auth_code(),
      base::BindOnce(&DovecoteTidewireHandler::SendCredentialsReply, http_connection_factory_,
                     message, internal_config_.libvocari_id,
                     internal_config_.device_info.device_model, GetClientId()));
}

// Unlike a sign-in, this posts no reply, even if the message carries a callback URL.
void DovecoteTidewireHandler::RemoveUserCredentials(const std::string& app_id,
                                                    const device::TidewireMessage& message) {
  device::RemoveUserCredentials credentials;
  if (!credentials.ParseFromString(message.message())) {
    LOG(WARNING) << "Could not parse RemoveUserCredentials proto for app_id: " << app_id;
    return;
  }
  if (!auth_manager_) {
    LOG(WARNING) << "No auth manager: credentials for app_id: " << app_id
                 << " sign nobody out.";
    return;
  }
  // The decimal text must be formed as in the AddUser call, so that both name the same account:
  // user id 21 becomes "21" in each.
  auth_manager_->RemoveUser(std::to_string(credentials.user_id()));
}

// static
void DovecoteTidewireHandler::SendCredentialsReply(
    net::HttpConnectionFactory* http_connection_factory, const device::TidewireMessage& message,
    const std::string& device_id, const std::string& device_model, const std::string& client_id,
    vocari::AddUserResult result) {
  // Checked only when the result is in, so a message without a callback URL can still sign the
  // user in; just the reply is dropped.
  if (!message.has_callback_url()) {
    LOG(ERROR) << "Expected to receive a callback url in the TidewireMessage proto.";
    return;
  }
  device::AddOrReplaceUserCredentialsReply credentials_reply;
  // The reply knows only success and failure. Every other result becomes failure, and the exact
  // value appears only in the log.
  if (result == vocari::AddUserResult::SUCCESS) {
    credentials_reply.set_result(
        device::AddOrReplaceUserCredentialsReply::CREDENTIALS_RESULT_SUCCESS);
  } else {
    credentials_reply.set_result(
        device::AddOrReplaceUserCredentialsReply::CREDENTIALS_RESULT_FAILURE);
    LOG(WARNING) << "Error exchanging the auth code for a refresh token: " << result;
  }
  LOG(INFO) << "Sending Response to the Dovecote server: " << message.callback_url();

  device::TidewireMessageReply reply;
  // The id and type URL of the request are echoed so that the reply can be matched to it, while
  // the type URL set next describes the reply's own payload. The push "m-21" is answered with the
  // message id "m-21".
  reply.set_message_id(message.message_id());
  reply.set_request_type_url(message.type_url());
  reply.set_type_url(TypeUrl(device::AddOrReplaceUserCredentialsReply::default_instance()));
  reply.set_message(credentials_reply.SerializeAsString());
  reply.set_device_id(device_id);
  reply.set_device_model(device_model);
  reply.set_client_id(client_id);

  vocari::HttpRequest request;
  request.factory = http_connection_factory;
  request.url = message.callback_url();
  request.method = net::HttpConnection::POST;
  request.content_length = -1;
  request.content_type = kContentType;
  request.body = reply.SerializeAsString();
  // The routing value is passed back unchanged, and the header is left out altogether when the
  // message has none.
  if (message.has_routing_destination()) {
    request.headers.emplace_back("X-Marlpit-Routing-Destination", message.routing_destination());
  }
  vocari::SendHttpRequest(request,
                          base::BindOnce(&DovecoteTidewireHandler::OnCredentialsReplyResponse));
}

// Sends all requests at once without waiting for one another, so the unregistration may be
// answered before the unlinks. A failed unlink holds up neither the others nor the closure.
void DovecoteTidewireHandler::UnlinkUsersAndUnregister(
    const std::vector<vocari::AuthToken>& tokens, bool factory_reset, base::OnceClosure done) {
  registration::DeviceId device_id;
  device_id.set_id(internal_config_.libvocari_id);
  device_id.set_client_id(GetClientId());
  const std::string base_url = GetDovecoteBaseUrl(internal_config_.backend_type);

  auto pending = std::make_shared<PendingRequests>();
  // Set to the full number before the first request goes out; counting up while sending could let
  // an early answer reach zero too soon. Two users give 3, and an empty list gives 1, for the
  // unregistration alone.
  pending->remaining = tokens.size() + 1;
  pending->done = std::move(done);

  // The body names only the device, the same for each user; the bearer token is what tells whose
  // link is to be removed.
  for (const vocari::AuthToken& user : tokens) {
    registration::UnlinkUserRequest unlink;
    *unlink.mutable_device_id() = device_id;
    vocari::HttpRequest request;
    request.factory = http_connection_factory_;
    request.url = base_url + "unlinkuser";
    request.method = net::HttpConnection::POST;
    request.content_length = -1;
    request.content_type = kContentType;
    request.body = unlink.SerializeAsString();
    vocari::SendHttpRequestWithBearerToken(
        request, user.token,
        base::BindOnce(&OnRoundRequestEnded, &DovecoteTidewireHandler::OnUnlinkUserResponse,
                       pending));
  }

  if (factory_reset) {
    LOG(INFO) << "Unregistering with Dovecote due to FDR.";
  } else {
    LOG(INFO) << "Unregistering with Dovecote for unknown reason.";
  }
  registration::UnregisterRequest unregister;
  *unregister.mutable_device_id() = device_id;
  unregister.set_reason(factory_reset ? registration::REASON_FACTORY_RESET
                                      : registration::REASON_UNKNOWN);
  vocari::HttpRequest request;
  request.factory = http_connection_factory_;
  request.url = base_url + "unregister";
  request.method = net::HttpConnection::POST;
  request.content_length = -1;
  request.content_type = kContentType;
  request.body = unregister.SerializeAsString();
  // Sent without a bearer token, since it concerns the device and not one user. Its callback
  // shares the counter with the unlinks, so it may or may not be the one that runs the closure.
  vocari::SendHttpRequest(
      request, base::BindOnce(&OnRoundRequestEnded,
                              &DovecoteTidewireHandler::OnUnregisterResponse, pending));
}

// Without an auth provider the client id is empty, and replies and device records are still sent
// with that empty value.
std::string DovecoteTidewireHandler::GetClientId() const {
  vocari::AuthProvider* auth_provider = platform_api_->GetAuthProvider();
  return auth_provider ? auth_provider->GetClientId() : std::string();
}

// static
void DovecoteTidewireHandler::OnUnlinkUserResponse(vocari::HttpResponse response) {
  // Takes the response by value because its address must fit the function pointer in
  // OnRoundRequestEnded. The failure text ends in "Error code=" because LogResponse appends the
  // number, as in "Error code=0, HTTP status=500".
  LogResponse("Error in the HTTP request to unlink user. Error code=",
              "Unlinking user successful.", response);
}

// static
void DovecoteTidewireHandler::OnUnregisterResponse(vocari::HttpResponse response) {
  LogResponse("Error in the HTTP request to unregister with Dovecote. Error code=",
              "Unregister with Dovecote successful.", response);
}

// static
void DovecoteTidewireHandler::OnCredentialsReplyResponse(vocari::HttpResponse response) {
  // Bound directly to the request and not to a round, so nothing waits for this response and its
  // result ends in the log.
  LogResponse("Error in the HTTP request upon receiving auth token. Error code=",
              "Successful post to server after after auth token was received.", response);
}

}  // namespace vocari_client
