/*
 * Sends one form-encoded POST and turns its outcome into a single posted reply. The constructor
 * encodes the fields and starts the first attempt. A response with a final status is answered at
 * once; other statuses, network errors and a missing connection share one retry path, which either
 * posts a delayed new attempt or gives up with the latest error. The replied flag and the current
 * wrapper pointer are the shared state that keeps late events from producing a second answer.
 */
#include "shared/auth/identity_client.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/no_destructor.h"
#include "base/strings/escape.h"
#include "shared/utils/net/http_connection_utils.h"

namespace vocari {

namespace {

constexpr char kDefaultTokenEndpointUrl[] = "https://oauth2.vocari.com/oauth2/v4/token";
constexpr char kFormContentType[] = "application/x-www-form-urlencoded";

// Built on first use and never destroyed, so the string needs no static constructor and stays
// usable during process exit.
std::string& TokenEndpointUrlOverride() {
  static base::NoDestructor<std::string> url;
  return *url;
}

}  // namespace

const char* IdentityErrorName(IdentityError error) {
  switch (error) {
    case IdentityError::NO_ERROR:
      return "NO_ERROR";
    case IdentityError::NETWORK_UNAVAILABLE:
      return "NETWORK_UNAVAILABLE";
    case IdentityError::SERVER_UNAVAILABLE:
      return "SERVER_UNAVAILABLE";
    case IdentityError::SERVER_TEMPORARY_ERROR:
      return "SERVER_TEMPORARY_ERROR";
    case IdentityError::INCOMPLETE_EXECUTION:
      return "INCOMPLETE_EXECUTION";
    case IdentityError::INVALID_SERVER_RESPONSE:
      return "INVALID_SERVER_RESPONSE";
    case IdentityError::RETRY_WITH_RESPONSE:
      return "RETRY_WITH_RESPONSE";
    case IdentityError::CLIENT_ERROR_RESPONSE:
      return "CLIENT_ERROR_RESPONSE";
    case IdentityError::INVALID_GRANT_RESPONSE:
      return "INVALID_GRANT_RESPONSE";
  }
  // The switch has no default, so a compiler with switch warnings can point out an enumerator that
  // lacks a name.
  return "";
}

std::ostream& operator<<(std::ostream& out, IdentityError error) {
  return out << IdentityErrorName(error);
}

std::string GetTokenEndpointUrl() {
  const std::string& url = TokenEndpointUrlOverride();
  return url.empty() ? std::string(kDefaultTokenEndpointUrl) : url;
}

void SetTokenEndpointUrlForTesting(std::string url) {
  TokenEndpointUrlOverride() = std::move(url);
}

std::string EncodeFormFields(const FormFields& fields) {
  std::string body;
  for (const auto& field : fields) {
    // The body is empty only before the first pair, since each pair adds at least its "=". Fields
    // a="1" and b="x y" give "a=1&b=x%20y".
    if (!body.empty()) body.push_back('&');
    base::AppendEscapedUnreserved(field.first, &body);
    body.push_back('=');
    base::AppendEscapedUnreserved(field.second, &body);
  }
  return body;
}

// The first failure waits about 1000 ms and the second about 4000 ms (1000 * 4.0), each shortened
// by up to 20% jitter. ScheduleRetry gives up at the third, so the 10000 ms cap is not reached.
const vocari_client::net::BackoffEntry::Policy IdentityClient::kBackoffPolicy = {
    /*num_errors_to_ignore=*/1,
    /*initial_delay_ms=*/1000,
    /*multiply_factor=*/4.0,
    /*jitter_factor=*/0.2,
    /*maximum_backoff_ms=*/10000,
    /*entry_lifetime_ms=*/-1,
    /*always_use_initial_delay=*/true,
};

IdentityClient::IdentityClient(AuthDelegate* delegate,
                               base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                               vocari_client::net::HttpConnectionFactory* factory,
                               std::string url, const FormFields& fields, ReplyCallback reply,
                               std::string name, const base::TickClock* clock)
    : delegate_(delegate),
      factory_(factory),
      url_(std::move(url)),
      body_(EncodeFormFields(fields)),
      name_(std::move(name)),
      reply_(std::move(reply)),
      task_runner_(std::move(task_runner)),
      backoff_(&kBackoffPolicy, clock) {
  LOG(INFO) << "Starting identity connection for " << name_;
  // Called from the body, once all members exist: without a connection it goes straight to
  // ScheduleRetry, which needs the back-off and the weak factory.
  StartConnection();
}

IdentityClient::~IdentityClient() {
  // The posted task owns the callback and does not refer to this object, so the owner gets its
  // answer after the client is gone.
  if (!replied_) PostReply(IdentityError::INCOMPLETE_EXECUTION, std::string());
  // Turns a retry still waiting in the runner into a no-op.
  weak_factory_.InvalidateWeakPtrs();
  wrapper_.reset();
}

void IdentityClient::StartConnection() {
  if (delegate_->GetConnectionStatus() != vocari_client::net::ConnectionStatus::CONNECTED) {
    ScheduleRetry(IdentityError::NETWORK_UNAVAILABLE);
    return;
  }
  // Replacing the wrapper closes any earlier connection.
  wrapper_.reset();
  // Each attempt uses id 0; the callbacks tell attempts apart by the wrapper's address instead.
  wrapper_ = std::make_unique<HttpConnectionWrapper>(/*id=*/0, this, factory_, task_runner_);
  vocari_client::net::HttpConnection* connection = wrapper_->connection();
  connection->SetRequest(url_, vocari_client::net::HttpConnection::POST);
  connection->SetUploadContent(body_, kFormContentType);
  // Bounded like every other request: an endpoint that stalls or answers without
  // end ends the attempt in error, and the retries take over.
  connection->SetLimits(OneShotRequestLimits());
  connection->Start();
}

void IdentityClient::OnCompleteResponse(HttpConnectionWrapper* wrapper, int http_status,
                                        const std::string& headers, const std::string& body) {
  // Once a reply is posted, reply_ has been moved from and must not be bound again.
  if (replied_ || wrapper != wrapper_.get()) return;
  // Tested before the 4xx range that contains it, or 449 would be reported as
  // CLIENT_ERROR_RESPONSE. A 400 is final too, while 201, 302 or 500 fall through to the retry.
  if (http_status == 449) {
    PostReply(IdentityError::RETRY_WITH_RESPONSE, body);
  } else if (http_status >= 400 && http_status <= 499) {
    PostReply(IdentityError::CLIENT_ERROR_RESPONSE, body);
  } else if (http_status == 200) {
    PostReply(IdentityError::NO_ERROR, body);
  } else {
    // Only sizes: any reply may carry tokens (a 201) or cookies.
    LOG(WARNING) << name_ << ": Error connecting to auth url: " << http_status;
    LOG(WARNING) << "  Headers: " << headers.size() << " bytes";
    LOG(WARNING) << "  Response: " << body.size() << " bytes";
    ScheduleRetry(IdentityError::SERVER_TEMPORARY_ERROR);
  }
}

void IdentityClient::OnNetworkError(HttpConnectionWrapper* wrapper, int error_code,
                                    const std::string& message) {
  if (replied_ || wrapper != wrapper_.get()) return;
  LOG(WARNING) << name_ << ": Network error when connection to auth url: " << error_code
               << "Error message: " << message;
  ScheduleRetry(IdentityError::NETWORK_UNAVAILABLE);
}

void IdentityClient::ScheduleRetry(IdentityError error) {
  // Counts the failures before this one: attempts 1 and 2 see 0 and 1 and are retried, attempt 3
  // sees 2 and replies with its own error and no body.
  if (backoff_.failure_count() >= 2) {
    PostReply(error, std::string());
    return;
  }
  // Must come before the delay is read, because recording the failure is what sets the release
  // time.
  backoff_.InformOfRequest(false);
  const base::TimeDelta delay = backoff_.GetTimeUntilRelease();
  LOG(INFO) << name_ << ": Error: " << error << ", retry after (ms): " << delay.InMilliseconds();
  task_runner_->PostDelayedTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("StartConnection"),
      base::BindOnce(&IdentityClient::StartConnection, weak_factory_.GetWeakPtr()), delay);
}

// Consumes reply_, so it may run once per client. The body is copied into the task and survives
// the wrapper reset at the end. That reset can happen inside the wrapper's own callback, so
// callers must not touch the wrapper or its arguments afterwards.
void IdentityClient::PostReply(IdentityError error, const std::string& body) {
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("PostReply"),
                         base::BindOnce(std::move(reply_), error, body));
  replied_ = true;
  wrapper_.reset();
}

}  // namespace vocari
