/*
 * Runs the push client as a small state machine: Start checks in unless stored credentials exist,
 * then opens the Kestrel connection, and once that reports a login the listeners are asked to
 * register. Check-in and registration use separate retrying clients over one HTTP transport, while
 * pushed messages arrive through the Kestrel client and go to the listener of their category.
 * Pending registrations are kept by application id, so equal requests share one HTTP request and
 * are answered together from a posted task. Callbacks given to other objects are bound to weak
 * pointers, which Stop and the destructor invalidate.
 */
#include "internal/relayon/relayon_client_impl.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/threading/thread_task_runner_handle.h"
#include "internal/relayon/connection_handler_impl.h"
#include "internal/relayon/http_util.h"
#include "internal/relayon/kestrel.pb.h"
#include "internal/relayon/kestrel_client.h"
#include "internal/relayon/relayon_util.h"

namespace vocari_client {
namespace relayon {

namespace {

constexpr char kRelayonDomain[] = "RelayonDomain";

}  // namespace

// Decides whether a registration reply is worth another attempt. A response with an error is
// retried without parsing it; otherwise the parsed status decides. INVALID_SENDER, for example,
// ends the request at once, since a repeat would carry the same sender, while
// INTERNAL_SERVER_ERROR is tried again.
bool RegistrationRetryPredicate::ShouldRetry(const PushHttpClient::Response& response) {
  if (response.error)
    return true;
  switch (http_util::ParseRegistrationStatus(response)) {
    case RegistrationStatus::AUTHENTICATION_FAILED:
    case RegistrationStatus::PHONE_REGISTRATION_ERROR:
    case RegistrationStatus::UNKNOWN_ERROR:
    case RegistrationStatus::HTTP_NOT_OK:
    case RegistrationStatus::NO_RESPONSE_BODY:
    case RegistrationStatus::RESPONSE_PARSING_FAILED:
    case RegistrationStatus::INTERNAL_SERVER_ERROR:
      return true;
    case RegistrationStatus::SUCCESS:
    case RegistrationStatus::INVALID_PARAMETERS:
    case RegistrationStatus::INVALID_SENDER:
    case RegistrationStatus::REACHED_MAX_RETRIES:
    case RegistrationStatus::QUOTA_EXCEEDED:
    case RegistrationStatus::TOO_MANY_REGISTRATIONS:
      return false;
  }
  // Reached only for a value that is none of the cases above; it is not retried.
  return false;
}

// Must run on a thread that has a task runner, which is kept for posting registration callbacks.
// The store and both HTTP clients borrow raw pointers to storage_ and http_client_, so those
// owners have to be declared before them in the class: declaration order, not this list, decides
// initialization and, reversed, destruction.
RelayonClientImpl::RelayonClientImpl(const RelayonClientConfig& config,
                                     std::unique_ptr<PushStorage> storage,
                                     std::unique_ptr<PushHttpClient> http_client,
                                     std::unique_ptr<RelayonTlsSocketFactory> socket_factory,
                                     const base::TickClock* tick_clock)
    : task_runner_(base::ThreadTaskRunnerHandle::Get()),
      config_(config),
      tick_clock_(tick_clock),
      storage_(std::move(storage)),
      store_(std::make_unique<RelayonStore>(config_.store_path, storage_.get())),
      http_client_(std::move(http_client)),
      checkin_http_client_(http_client_.get(), config_.backoff_policy, tick_clock),
      registration_http_client_(http_client_.get(),
                                config_.backoff_policy,
                                &registration_retry_predicate_,
                                tick_clock),
      socket_factory_(std::move(socket_factory)) {
  // A zero in either value makes Start check in first instead of connecting directly.
  login_id_ = store_->GetTaloraId();
  login_token_ = store_->GetSecurityToken();
}

RelayonClientImpl::~RelayonClientImpl() {
  // Done before any member is destroyed, so a callback that fires while the members go down no
  // longer reaches this object.
  weak_factory_.InvalidateWeakPtrs();
}

void RelayonClientImpl::Start() {
  // A second Start while connecting or connected does nothing, so only one check-in or connection
  // is begun.
  if (state_ != State::DISCONNECTED)
    return;
  // Set before connecting, because ConnectKestrel CHECKs for this state.
  state_ = State::CONNECTING;
  if (login_id_ != 0 && login_token_ != 0) {
    ConnectKestrel(login_id_, login_token_);
    return;
  }
  // With either credential missing both are sent as 0, and ConnectKestrel runs only if the
  // check-in succeeds.
  Checkin(0, 0,
          base::BindOnce(&RelayonClientImpl::ConnectKestrel, weak_factory_.GetWeakPtr()));
}

// Ends all activity and returns to the state from which Start may run again. Registration
// callbacks still waiting are dropped without being run, including those already posted, since
// their task holds a weak pointer. The stopped Kestrel client object is kept until the next
// connection replaces it.
void RelayonClientImpl::Stop() {
  state_ = State::DISCONNECTED;
  checkin_http_client_.CancelAllRequests();
  registration_http_client_.CancelAllRequests();
  pending_registrations_.clear();
  if (kestrel_client_)
    kestrel_client_->Stop();
  // Only pointers handed out so far are invalidated; a later Start gets fresh ones.
  weak_factory_.InvalidateWeakPtrs();
}

void RelayonClientImpl::AddListener(const std::string& app_id, Listener* listener) {
  CHECK(listener != nullptr);
  VLOG(1) << "Add listener for " << app_id;
  if (listeners_.count(app_id))
    LOG(WARNING) << "Overwrite listener for " << app_id;
  listeners_[app_id] = listener;
  // A listener added after the login has missed the round in OnKestrelConnected, so it is asked
  // here; one added earlier waits for that round.
  if (state_ == State::CONNECTED)
    listener->Register();
}

// Only ends delivery to the listener; the stored token and a pending registration of the
// application id stay.
bool RelayonClientImpl::RemoveListener(const std::string& app_id) {
  if (listeners_.erase(app_id) == 0) {
    LOG(WARNING) << "No such listener: " << app_id;
    return false;
  }
  return true;
}

// Answers from the store when it holds a token for the same sender, and otherwise sends a request
// or joins one under way.
void RelayonClientImpl::Register(const std::string& app_id,
                                 const std::string& cliv,
                                 const std::string& sender_id,
                                 RegistrationCallback callback) {
  CHECK(state_ == State::CONNECTED);
  if (!listeners_.count(app_id)) {
    LOG(ERROR) << app_id << " has no listener";
    return;
  }
  const std::string token = store_->GetToken(app_id);
  if (!token.empty()) {
    const std::string stored_sender_id = store_->GetSenderId(app_id);
    if (stored_sender_id == sender_id) {
      // Runs within this call, whereas a token from the network arrives in a posted task; callers
      // must be ready for both.
      std::move(callback).Run(token, nullptr);
      return;
    }
    LOG(INFO) << "Incoming sender_id " << sender_id << " for app_id " << app_id
              << " does not match sender_id from storage: " << stored_sender_id
              << ". Removing from store and registering again...";
    // The old token belongs to another sender. It is removed before the request, so if that fails
    // the store holds no registration rather than the wrong one.
    store_->RemoveRegistration(app_id);
  }
  DoRegistrationRequest(std::move(callback), app_id, cliv, sender_id, login_id_, login_token_);
}

bool RelayonClientImpl::RemoveRegistration(const std::string& app_id) {
  return store_->RemoveRegistration(app_id);
}

void RelayonClientImpl::NotifyEvent(const std::string& app_id,
                                    const std::string& sender_id,
                                    const std::string& iid_token,
                                    const std::string& notify,
                                    bool first_flag,
                                    bool second_flag) {
  CHECK(!sender_id.empty());
  CHECK(!iid_token.empty());
  CHECK(state_ == State::CONNECTED);
  // Packs the flags into one number: 1 with neither set, 3 with only the second, 5 with only the
  // first, 7 with both.
  const int type = 1 + 4 * (first_flag ? 1 : 0) + 2 * (second_flag ? 1 : 0);
  kestrel_proto::DataMessageStanza message;
  BuildEventTrackerMessage(sender_id, iid_token, app_id, std::to_string(type), notify,
                           &message);
  kestrel_client_->SendMessage(kDataMessageStanzaTag, &message);
}

void RelayonClientImpl::Checkin(uint64_t login_id, uint64_t login_token, CheckinCallback done) {
  std::string body;
  http_util::Headers headers;
  CHECK(http_util::BuildCheckinRequestBody(login_id, login_token, &body, &headers));
  PushHttpClient::Request request;
  request.url = config_.checkin_url;
  request.body = std::move(body);
  request.content_type = "application/x-protobuf";
  // |done| travels inside the response callback and runs only on success; failures go to the
  // listeners through NotifyError.
  checkin_http_client_.SendRequest(
      request, config_.max_retries,
      base::BindOnce(&RelayonClientImpl::OnCheckinResponse, weak_factory_.GetWeakPtr(),
                     std::move(done)));
}

void RelayonClientImpl::OnCheckinResponse(CheckinCallback done,
                                          std::unique_ptr<PushHttpClient::Response> response) {
  if (response->error) {
    NotifyError(std::move(response->error));
    return;
  }
  uint64_t login_id = 0;
  uint64_t login_token = 0;
  std::string checkin_string;
  std::unique_ptr<RelayonError> error;
  if (!http_util::ParseCheckinResponse(*response, &login_id, &login_token, &checkin_string,
                                       &error)) {
    NotifyError(std::move(error));
    return;
  }
  // The push connection needs both; a reply without them is a failed check-in, not
  // something to store or log in with.
  if (login_id == 0 || login_token == 0) {
    NotifyError(RelayonError::Create(FROM_HERE, kRelayonDomain, "CHECKIN_ERROR",
                                     "Check-in reply without login credentials"));
    return;
  }
  // The members are set before |done| runs, because ConnectKestrel reads checkin_string_ from the
  // member. Only the id and the token go into the store.
  login_id_ = login_id;
  login_token_ = login_token;
  checkin_string_ = checkin_string;
  VLOG(1) << "Checkin result: " << login_id_;
  store_->SetCheckinInfo(login_id_, login_token_);
  std::move(done).Run(login_id_, login_token_);
}

// Builds a new Kestrel client for the given credentials, replacing an earlier one. Both must be
// non-zero; Start and OnCheckinResponse test this before calling.
void RelayonClientImpl::ConnectKestrel(uint64_t login_id, uint64_t login_token) {
  CHECK(login_id != 0U);
  CHECK(login_token != 0U);
  CHECK(state_ == State::CONNECTING);
  auto handler = std::make_unique<ConnectionHandlerImpl>(socket_factory_.get());
  kestrel_client_ = std::make_unique<KestrelClient>(
      login_id, login_token, checkin_string_, config_.kestrel_host, config_.kestrel_port,
      config_.kestrel_version, config_.login_request_id, config_.heartbeat_interval_ms,
      config_.backoff_policy, std::move(handler), tick_clock_,
      base::Milliseconds(config_.login_timeout_ms));
  // The message and error handlers are installed before Start, so nothing the connection reports
  // early is lost.
  kestrel_client_->Initialize(
      base::BindRepeating(&RelayonClientImpl::OnKestrelMessage, weak_factory_.GetWeakPtr()),
      base::BindRepeating(&RelayonClientImpl::NotifyError, weak_factory_.GetWeakPtr()));
  // A repeating callback, since the Kestrel client reconnects by itself and reports each login.
  kestrel_client_->Start(
      base::BindRepeating(&RelayonClientImpl::OnKestrelConnected, weak_factory_.GetWeakPtr()));
}

void RelayonClientImpl::OnKestrelConnected() {
  // Set before the listeners are asked, because they may call Register straight away and it CHECKs
  // for this state.
  state_ = State::CONNECTED;
  // A listener may remove itself (or another) while asked; walk a copy.
  std::vector<Listener*> listeners;
  for (const auto& entry : listeners_)
    listeners.push_back(entry.second);
  for (Listener* listener : listeners)
    listener->Register();
}

void RelayonClientImpl::OnKestrelMessage(const PushMessage& message) {
  // The category carries the application id; a message for an id without a listener is dropped.
  auto it = listeners_.find(message.category);
  if (it == listeners_.end()) {
    VLOG(1) << "Cannot find listener for " << message.category;
    return;
  }
  it->second->OnMessageRecv(message);
}

void RelayonClientImpl::NotifyError(std::unique_ptr<RelayonError> error) {
  if (!error)
    return;
  LOG(WARNING) << "RelayonClient error: code=" << error->code << " message=" << error->message;
  // Walks a copy because OnError may add or remove listeners, which would disturb a loop over the
  // map.
  std::vector<Listener*> listeners;
  for (const auto& entry : listeners_)
    listeners.push_back(entry.second);
  // The error is owned by this call, so a listener that needs it longer has to clone it.
  for (Listener* listener : listeners)
    listener->OnError(*error);
}

// Keeps at most one request per application id. If one for sender "A" is pending, another call for
// "A" only adds its callback, while a call for "B" cancels it, answers its callers with
// REGISTRATION_ABORTED and sends a new request.
void RelayonClientImpl::DoRegistrationRequest(RegistrationCallback callback,
                                              const std::string& app_id,
                                              const std::string& cliv,
                                              const std::string& sender_id,
                                              uint64_t login_id,
                                              uint64_t login_token) {
  CHECK(state_ == State::CONNECTED);
  auto existing = pending_registrations_.find(app_id);
  if (existing != pending_registrations_.end()) {
    ActiveRegistration& active_registration = *existing->second;
    if (active_registration.sender_id == sender_id) {
      LOG(INFO) << "Found existing register request for app_id " << app_id;
      active_registration.callbacks.push_back(std::move(callback));
      return;
    }
    LOG(INFO) << "Canceling existing registration request for app_id " << app_id
              << " sender_id " << active_registration.sender_id;
    // A map entry stands for a request still in progress, as OnRegistrationResponse removes it on
    // completion; a failed cancel would mean the two are out of step.
    CHECK(registration_http_client_.CancelRequest(active_registration.request_id));
    std::unique_ptr<RelayonError> error;
    RelayonError::AddTo(&error, FROM_HERE, kRelayonDomain, "REGISTRATION_ABORTED",
                        "Registration request has been aborted");
    // The aborted callbacks are posted, so none of them can call Register while the map is being
    // changed here.
    ScheduleRegistrationCallbacks("", std::move(error),
                                  std::move(active_registration.callbacks));
    // Comes last because active_registration refers into this entry.
    pending_registrations_.erase(existing);
  }
  std::string body;
  http_util::Headers headers;
  CHECK(http_util::BuildRegistrationRequest(login_id, login_token, sender_id, app_id, cliv,
                                            &body, &headers));
  PushHttpClient::Request request;
  request.url = config_.registration_url;
  request.body = std::move(body);
  request.content_type = "application/x-www-form-urlencoded";
  request.headers = std::move(headers);
  // Relies on the response callback running after SendRequest returns: the entry it looks up is
  // only made below, once the request id is known.
  const int64_t request_id = registration_http_client_.SendRequest(
      request, config_.max_retries,
      base::BindOnce(&RelayonClientImpl::OnRegistrationResponse, weak_factory_.GetWeakPtr(),
                     app_id));
  auto registration = std::make_unique<ActiveRegistration>();
  registration->sender_id = sender_id;
  registration->request_id = request_id;
  registration->callbacks.push_back(std::move(callback));
  pending_registrations_[app_id] = std::move(registration);
}

void RelayonClientImpl::OnRegistrationResponse(
    const std::string& app_id,
    std::unique_ptr<PushHttpClient::Response> response) {
  auto it = pending_registrations_.find(app_id);
  if (it == pending_registrations_.end())
    return;
  // Taken out of the map before anything else, so a later Register for this application id starts
  // afresh instead of joining a finished request.
  std::unique_ptr<ActiveRegistration> registration = std::move(it->second);
  pending_registrations_.erase(it);

  if (response->error) {
    ScheduleRegistrationCallbacks("", std::move(response->error),
                                  std::move(registration->callbacks));
    return;
  }
  std::string token;
  std::unique_ptr<RelayonError> error;
  if (!http_util::ParseRegistrationResponse(*response, &token, &error)) {
    ScheduleRegistrationCallbacks("", std::move(error), std::move(registration->callbacks));
    return;
  }
  // An empty token would count as a registration for good while answering nobody.
  if (token.empty()) {
    RelayonError::AddTo(&error, FROM_HERE, kRelayonDomain, "REGISTRATION_ERROR",
                        "Empty registration token");
    ScheduleRegistrationCallbacks("", std::move(error), std::move(registration->callbacks));
    return;
  }
  VLOG(1) << "Registration result: ";
  // The token is stored before anyone is told of it. If storing fails, the callers get an error,
  // not a token that the next Register would fail to find.
  if (!store_->AddRegistration(app_id, registration->sender_id, token)) {
    RelayonError::AddTo(&error, FROM_HERE, kRelayonDomain, "REGISTRATION_ABORTED",
                        "Add iid token failure");
    ScheduleRegistrationCallbacks("", std::move(error), std::move(registration->callbacks));
    return;
  }
  ScheduleRegistrationCallbacks(token, nullptr, std::move(registration->callbacks));
}

// Posts the callbacks instead of running them, so they start only after the current method has
// finished with the pending map.
void RelayonClientImpl::ScheduleRegistrationCallbacks(const std::string& token,
                                                      std::unique_ptr<RelayonError> error,
                                                      std::vector<RegistrationCallback> callbacks) {
  task_runner_->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("ScheduleRegistrationCallbacks"),
      base::BindOnce(&RelayonClientImpl::RunRegistrationCallbacks, weak_factory_.GetWeakPtr(),
                     token, std::move(error), std::move(callbacks)));
}

// Runs every callback with the same result; the error pointer is null on success and valid only
// during the call. The loop touches nothing but its own arguments, so a callback may call Register
// or Stop without changing what is walked here.
void RelayonClientImpl::RunRegistrationCallbacks(const std::string& token,
                                                 std::unique_ptr<RelayonError> error,
                                                 std::vector<RegistrationCallback> callbacks) {
  for (RegistrationCallback& callback : callbacks)
    std::move(callback).Run(token, error.get());
}

}  // namespace relayon
}  // namespace vocari_client
