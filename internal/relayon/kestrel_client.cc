/*
 * Drives one login and heartbeat cycle over a ConnectionHandler and turns failures into a delayed
 * new attempt. Connect moves the state to CONNECTING; the handler calls back into BuildLogin and
 * then HandleMessage, which dispatches by tag and passes an accepted login to OnLoginSucceeded,
 * where the state becomes CONNECTED and the heartbeat starts. Failures found here and those the
 * handler reports meet in KestrelClientError, which returns to INITIALIZED and posts Connect
 * again. Initialize has to come before Start, because Connect CHECKs for INITIALIZED.
 */
#include "internal/relayon/kestrel_client.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/threading/thread_task_runner_handle.h"
#include "base/time/time.h"
#include "internal/relayon/kestrel.pb.h"
#include "internal/relayon/relayon_client_config.h"
#include "internal/relayon/relayon_util.h"

namespace vocari_client {
namespace relayon {

namespace {

constexpr char kDomain[] = "KestrelClientDomain";

// Without a heartbeat a connection that the network drops silently is never
// noticed, so an interval that would switch it off gives way to the default.
int32_t UsableHeartbeatInterval(int32_t configured_ms) {
  // 45000 is kept as it is, while 0 and -1 both fall through to the default.
  if (configured_ms > 0)
    return configured_ms;
  LOG(WARNING) << "Push heartbeat interval " << configured_ms
               << " ms is not positive; using the default " << kDefaultHeartbeatIntervalMs
               << " ms";
  return kDefaultHeartbeatIntervalMs;
}

}  // namespace

// backoff_entry_ gets the address of the member backoff_policy_, not of the parameter, so the
// policy lives as long as the entry. This depends on the header declaring backoff_policy_ before
// backoff_entry_, since members are initialized in declaration order.
KestrelClient::KestrelClient(uint64_t talora_id,
                             uint64_t security_token,
                             const std::string& checkin_string,
                             const std::string& host,
                             uint16_t port,
                             uint8_t version,
                             const std::string& login_request_id,
                             int32_t heartbeat_interval_ms,
                             const RelayonBackoffEntry::Policy& backoff_policy,
                             std::unique_ptr<ConnectionHandler> connection_handler,
                             const base::TickClock* tick_clock,
                             base::TimeDelta login_timeout)
    : talora_id_(talora_id),
      security_token_(security_token),
      checkin_string_(checkin_string),
      host_(host),
      port_(port),
      version_(version),
      login_request_id_(login_request_id),
      heartbeat_interval_ms_(UsableHeartbeatInterval(heartbeat_interval_ms)),
      backoff_policy_(backoff_policy),
      backoff_entry_(&backoff_policy_, tick_clock),
      login_timeout_(login_timeout),
      connection_handler_(std::move(connection_handler)) {}

KestrelClient::~KestrelClient() {
  // Invalidated first, so that whatever the handler may run during its teardown finds no client
  // behind the weakly bound callbacks.
  weak_factory_.InvalidateWeakPtrs();
  connection_handler_.reset();
}

void KestrelClient::Initialize(MessageCallback message_callback, ErrorCallback error_callback) {
  CHECK_EQ(state_, UNINITIALIZED);
  message_callback_ = std::move(message_callback);
  error_callback_ = std::move(error_callback);
  state_ = INITIALIZED;
}

// Connect CHECKs for INITIALIZED, so starting again after an earlier Start needs a Stop in
// between.
void KestrelClient::Start(base::RepeatingClosure connected_callback) {
  LOG(INFO) << "Start KestrelClient...";
  CHECK_NE(talora_id_, 0U);
  CHECK_NE(security_token_, 0U);
  connected_callback_ = std::move(connected_callback);
  Connect();
}

void KestrelClient::SendMessage(uint8_t tag, google::protobuf::MessageLite* message) {
  connection_handler_->SendMessage(tag, message);
}

void KestrelClient::Stop() {
  LOG(INFO) << "Stop KestrelClient...";
  heartbeat_ack_pending_ = false;
  // INITIALIZED rather than UNINITIALIZED: the message and error callbacks are kept, and a later
  // Start or the posted Connect passes the state CHECK.
  state_ = INITIALIZED;
  heartbeat_timer_.Stop();
  login_timer_.Stop();
  connection_handler_->Stop();
  // Pointers taken after this line are valid again; KestrelClientError relies on that when it
  // schedules the reconnect.
  weak_factory_.InvalidateWeakPtrs();
}

void KestrelClient::Connect() {
  CHECK_EQ(state_, INITIALIZED);
  state_ = CONNECTING;
  // Taken anew for this attempt, because Stop invalidated the pointers of the previous one.
  base::WeakPtr<KestrelClient> self = weak_factory_.GetWeakPtr();
  // The login builder runs at once inside the handler's connect completion, which is
  // itself weakly bound; the interval is read when it runs.
  connection_handler_->Init(
      base::BindRepeating(&KestrelClient::BuildLogin, base::Unretained(this)),
      base::BindRepeating(&KestrelClient::HandleMessage, self),
      base::BindRepeating(&KestrelClient::KestrelClientError, self));
  connection_handler_->Connect(host_, port_, version_);
}

void KestrelClient::BuildLogin(kestrel_proto::LoginRequest* request) {
  // The handler writes the login right after building it; from here the server has
  // the login timeout to answer.
  login_timer_.Start(FROM_HERE, login_timeout_,
                     base::BindOnce(&KestrelClient::OnLoginTimeout, weak_factory_.GetWeakPtr()));
  BuildLoginRequest(talora_id_, security_token_, checkin_string_, login_request_id_,
                    heartbeat_interval_ms_, request);
}

void KestrelClient::HandleMessage(uint8_t tag,
                                  std::unique_ptr<google::protobuf::MessageLite> message) {
  // A message in the wrong state only causes a warning and is still handled, except for a login
  // response, which is an error outside CONNECTING.
  switch (tag) {
    case kHeartbeatPingTag: {
      if (state_ != CONNECTED)
        LOG(WARNING) << "Unexpected heartbeat ping";
      kestrel_proto::HeartbeatAck ack;
      connection_handler_->SendMessage(kHeartbeatAckTag, &ack);
      return;
    }
    case kHeartbeatAckTag:
      if (state_ != CONNECTED)
        LOG(WARNING) << "Unexpected heartbeat ack";
      heartbeat_ack_pending_ = false;
      return;
    case kLoginResponseTag: {
      if (state_ != CONNECTING) {
        KestrelClientError(RelayonError::Create(FROM_HERE, kDomain,
                                                "KESTREL_UNEXPECTED_LOGIN_RESPONSE",
                                                "Unexpected Login Response"));
        return;
      }
      // The cast is unchecked and relies on the handler pairing this tag with a LoginResponse.
      const auto& response = static_cast<const kestrel_proto::LoginResponse&>(*message);
      // An error field with code 0 counts as a successful login.
      if (response.has_error() && response.error().code() != 0) {
        KestrelClientError(RelayonError::Create(FROM_HERE, kDomain, "KESTREL_LOGIN_ERROR",
                                                response.error().message()));
        return;
      }
      OnLoginSucceeded(response);
      return;
    }
    case kCloseTag:
      KestrelClientError(RelayonError::Create(FROM_HERE, kDomain, "KESTREL_CONNECTION_CLOSED",
                                              "kestrel connection closed"));
      return;
    case kIqStanzaTag:
      if (state_ != CONNECTED)
        LOG(WARNING) << "Unexpected data message";
      return;
    case kDataMessageStanzaTag: {
      if (state_ != CONNECTED)
        LOG(WARNING) << "Unexpected data message";
      const auto& stanza = static_cast<const kestrel_proto::DataMessageStanza&>(*message);
      PushMessage push_message;
      push_message.id = stanza.id();
      push_message.from = stanza.from();
      push_message.to = stanza.to();
      push_message.category = stanza.category();
      push_message.raw_data = stanza.raw_data();
      // A list of pairs, not a map: repeated keys and the order of the entries survive.
      push_message.app_data.reserve(stanza.app_data_size());
      for (const kestrel_proto::AppData& entry : stanza.app_data())
        push_message.app_data.emplace_back(entry.key(), entry.value());
      if (!message_callback_.is_null())
        message_callback_.Run(push_message);
      return;
    }
    default:
      LOG(WARNING) << "Unexpected message type: " << static_cast<int>(tag);
      return;
  }
}

void KestrelClient::OnLoginTimeout() {
  KestrelClientError(RelayonError::Create(FROM_HERE, kDomain, "KESTREL_LOGIN_TIMEOUT",
                                          "No login response"));
}

void KestrelClient::OnLoginSucceeded(const kestrel_proto::LoginResponse& response) {
  // Set before StartHeartbeat, which CHECKs for CONNECTED.
  state_ = CONNECTED;
  login_timer_.Stop();
  // A heartbeat configuration without an interval leaves the configured one: with
  // no heartbeat a silent drop would never be noticed.
  if (response.has_heartbeat_config() && response.heartbeat_config().interval_ms() > 0)
    StartHeartbeat(response.heartbeat_config().interval_ms());
  else
    StartHeartbeat(heartbeat_interval_ms_);
  // Forgets the earlier failures, so the next drop waits the first, shortest back-off again.
  backoff_entry_.Reset();
  // Runs last, when state, timers and back-off are settled, so the callback may itself send or
  // stop.
  if (!connected_callback_.is_null())
    connected_callback_.Run();
}

void KestrelClient::StartHeartbeat(int32_t interval_ms) {
  CHECK_EQ(state_, CONNECTED);
  heartbeat_ack_pending_ = false;
  heartbeat_timer_.Stop();
  if (interval_ms < 1)
    return;
  LOG(INFO) << "Start heartbeat: " << interval_ms << " ms";
  // Outlives this connection: once a server has named 30000, the next login request carries 30000,
  // and a response without an interval continues with 30000.
  heartbeat_interval_ms_ = interval_ms;
  heartbeat_timer_.Start(FROM_HERE, base::Milliseconds(interval_ms),
                         base::BindOnce(&KestrelClient::OnHeartbeatTriggered,
                                        weak_factory_.GetWeakPtr()));
}

void KestrelClient::OnHeartbeatTriggered() {
  // With 60000 ms and a login at 0 s, the ping goes out at 60 s and sets the mark; if no ack has
  // cleared it by 120 s, this branch ends the connection.
  if (heartbeat_ack_pending_) {
    KestrelClientError(RelayonError::Create(FROM_HERE, kDomain, "KESTREL_HEARTBEAT_ACK_MISSED",
                                            "Heartbeat ack missed"));
    return;
  }
  heartbeat_ack_pending_ = true;
  // Restarted before the ping is sent. Should the handler report an error from within SendMessage,
  // Stop still finds this timer to stop; started afterwards, it would run on without a connection.
  heartbeat_timer_.Start(FROM_HERE, base::Milliseconds(heartbeat_interval_ms_),
                         base::BindOnce(&KestrelClient::OnHeartbeatTriggered,
                                        weak_factory_.GetWeakPtr()));
  kestrel_proto::HeartbeatPing ping;
  connection_handler_->SendMessage(kHeartbeatPingTag, &ping);
}

void KestrelClient::KestrelClientError(std::unique_ptr<RelayonError> error) {
  LOG(WARNING) << "KestrelClientError: code=" << error->code << ", message=" << error->message;
  // The order matters. Stop invalidates all weak pointers, so a reconnect posted before it would
  // be cancelled. The report comes last, so an owner that calls Stop from the error callback
  // cancels the reconnect just posted.
  Stop();
  RetryWithBackoff();
  if (!error_callback_.is_null())
    error_callback_.Run(std::move(error));
}

void KestrelClient::RetryWithBackoff() {
  // The failure has to be recorded before the delay is read, since it is what lengthens the delay.
  backoff_entry_.InformOfRequest(false);
  const base::TimeDelta delay = backoff_entry_.GetTimeUntilRelease();
  VLOG(1) << "Restart KESTREL connection for " << delay.InMilliseconds() << " milliseconds.";
  base::ThreadTaskRunnerHandle::Get()->PostDelayedTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("RetryWithBackoff"),
      base::BindOnce(&KestrelClient::Connect, weak_factory_.GetWeakPtr()), delay);
}

}  // namespace relayon
}  // namespace vocari_client
