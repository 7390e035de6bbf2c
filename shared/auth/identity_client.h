// One form POST to the OAuth token endpoint on behalf of a token fetcher, retried
// with back-off (three attempts in all) and answered exactly once with an
// IdentityError and the reply body. The fetchers read the body; this client only
// classifies by connection state and HTTP status. Each attempt carries the bounds
// of a one-shot request (reply body cap and whole-exchange time, besides the
// connection's own connect and stall bounds); one that trips is a network error.
//
// Everything runs on the owner's sequenced task runner: construct, use and destroy
// the client there. The reply is always posted to that runner, never run inside a
// call into the client. Token values, form bodies and raw replies are never logged.
#ifndef SHARED_AUTH_IDENTITY_CLIENT_H_
#define SHARED_AUTH_IDENTITY_CLIENT_H_

#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "internal/net/base/backoff_entry.h"
#include "shared/auth/auth_types.h"
#include "shared/utils/net/http_connection_wrapper.h"

namespace base {
class TickClock;
}

namespace vocari {

enum class IdentityError : int {
  NO_ERROR = 0,
  NETWORK_UNAVAILABLE = 1,
  SERVER_UNAVAILABLE = 2,  // Defined; never produced.
  SERVER_TEMPORARY_ERROR = 3,
  INCOMPLETE_EXECUTION = 4,
  INVALID_SERVER_RESPONSE = 5,
  RETRY_WITH_RESPONSE = 6,
  CLIENT_ERROR_RESPONSE = 7,
  INVALID_GRANT_RESPONSE = 8,
};

// The name, or "" for a value outside the enumeration.
const char* IdentityErrorName(IdentityError error);
std::ostream& operator<<(std::ostream& out, IdentityError error);

// The token endpoint every token request goes to; also the "aud" claim of the
// JWTs those requests carry. Always https, path "/oauth2/v4/token".
std::string GetTokenEndpointUrl();
// Points the token requests elsewhere (a local stand-in); an empty |url| restores
// the default. Not thread-safe: set before any client runs.
void SetTokenEndpointUrlForTesting(std::string url);

// Name-sorted form fields; each name once.
using FormFields = std::map<std::string, std::string>;

// "name=value" pairs joined by "&", each byte outside A-Z a-z 0-9 "-._~"
// written as %XX (upper-case hex).
std::string EncodeFormFields(const FormFields& fields);

class IdentityClient : public HttpConnectionWrapper::Delegate {
 public:
  using ReplyCallback = base::OnceCallback<void(IdentityError error, const std::string& body)>;

  // The back-off between attempts.
  static const vocari_client::net::BackoffEntry::Policy kBackoffPolicy;

  // Makes the first attempt before it returns. |delegate| and |factory| are
  // borrowed and must outlive the client. |name| prefixes the log lines. |clock|
  // (tests) drives the back-off; null is the real clock.
  IdentityClient(AuthDelegate* delegate,
                 base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                 vocari_client::net::HttpConnectionFactory* factory, std::string url,
                 const FormFields& fields, ReplyCallback reply, std::string name,
                 const base::TickClock* clock = nullptr);
  IdentityClient(const IdentityClient&) = delete;
  IdentityClient& operator=(const IdentityClient&) = delete;
  // Replies INCOMPLETE_EXECUTION (posted) when it has not replied yet.
  ~IdentityClient() override;

  // HttpConnectionWrapper::Delegate:
  void OnCompleteResponse(HttpConnectionWrapper* wrapper, int http_status,
                          const std::string& headers, const std::string& body) override;
  void OnNetworkError(HttpConnectionWrapper* wrapper, int error_code,
                      const std::string& message) override;

 private:
  void StartConnection();
  void ScheduleRetry(IdentityError error);
  void PostReply(IdentityError error, const std::string& body);

  AuthDelegate* const delegate_;
  vocari_client::net::HttpConnectionFactory* const factory_;
  const std::string url_;
  const std::string body_;
  const std::string name_;
  ReplyCallback reply_;
  base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  bool replied_ = false;
  vocari_client::net::BackoffEntry backoff_;
  std::unique_ptr<HttpConnectionWrapper> wrapper_;
  base::WeakPtrFactory<IdentityClient> weak_factory_{this};
};

}  // namespace vocari

#endif  // SHARED_AUTH_IDENTITY_CLIENT_H_
