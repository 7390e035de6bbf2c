/*
 * Turns the token endpoint's answer into one posted result. The constructor starts the request,
 * and the identity client hands an error class and a body to ProcessAuthResponse, which passes
 * client errors on to ProcessClientError. Every branch ends in PostResult, directly or through
 * PostFailure or PostChallenge. The branches share the stored callback: the first result moves it
 * out, so a later one would be dropped.
 */
#include "shared/auth/access_token_fetcher.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "shared/auth/token_reply.h"

namespace vocari {

AccessTokenFetcher::AccessTokenFetcher(AuthDelegate* delegate,
                                       base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                                       vocari_client::net::HttpConnectionFactory* factory,
                                       const std::string& assertion_jwt,
                                       const std::string& refresh_token, ResultCallback callback,
                                       const base::TickClock* clock)
    : callback_(std::move(callback)), task_runner_(std::move(task_runner)) {
  LOG(INFO) << "Starting access token fetch";
  const FormFields form = {{"client_assertion", assertion_jwt},
                           {"grant_type", "refresh_token"},
                           {"refresh_token", refresh_token}};
  // The parameter was moved into task_runner_ by the initializer list, so only the member may be
  // used here. Default-initialized members exist before the body runs, which is why weak_factory_
  // can already hand out a pointer.
  identity_client_ = std::make_unique<IdentityClient>(
      delegate, task_runner_, factory, GetTokenEndpointUrl(), form,
      base::BindOnce(&AccessTokenFetcher::ProcessAuthResponse, weak_factory_.GetWeakPtr()),
      "AccessTokenFetcher", clock);
}

AccessTokenFetcher::~AccessTokenFetcher() {
  // Invalidated before the client goes, so that a reply still queued, or relayed during the
  // teardown, finds no fetcher to call.
  weak_factory_.InvalidateWeakPtrs();
  identity_client_.reset();
}

void AccessTokenFetcher::ProcessAuthResponse(IdentityError error, const std::string& body) {
  if (error == IdentityError::CLIENT_ERROR_RESPONSE) {
    ProcessClientError(body);
    return;
  }
  // RETRY_WITH_RESPONSE passes this check because its body holds the new challenge. For the errors
  // caught here the body is not read, and the caller gets the original error, not
  // INVALID_SERVER_RESPONSE.
  if (error != IdentityError::NO_ERROR && error != IdentityError::RETRY_WITH_RESPONSE) {
    LOG(WARNING) << "Error when trying to fetch access token: " << error;
    PostFailure(error);
    return;
  }
  const std::optional<base::Value> object = internal::ParseJsonObject(body);
  if (!object) {
    LOG(WARNING) << "Identity response is not a JSON dictionary";
    PostFailure(IdentityError::INVALID_SERVER_RESPONSE);
    return;
  }
  const internal::TokenReply reply = internal::ReadTokenReply(*object);
  VLOG(1) << "Access token reply: token_type=" << reply.token_type
          << " expires_in=" << reply.expires_in << " challenge=" << reply.challenge
          << " error=" << error;
  if (error == IdentityError::RETRY_WITH_RESPONSE) {
    if (reply.challenge.empty()) {
      LOG(WARNING) << "Retry with response has an empty challenge.";
      PostFailure(IdentityError::INVALID_SERVER_RESPONSE);
      return;
    }
    LOG(INFO) << "Got a valid challenge. Will retry fetching access token.";
    PostChallenge(reply.challenge);
    return;
  }
  // The comparison is case-sensitive, so "bearer" fails. A lifetime of 1 is the smallest accepted.
  // The challenge is required because the next assertion must carry it; a missing refresh token is
  // allowed and passed on as empty.
  if (reply.token_type != "Bearer" || reply.access_token.empty() || reply.expires_in < 1 ||
      reply.challenge.empty()) {
    LOG(WARNING) << "One or more of the response fields was invalid.";
    PostFailure(IdentityError::INVALID_SERVER_RESPONSE);
    return;
  }
  PostResult(IdentityError::NO_ERROR, reply.access_token, reply.expires_in, reply.refresh_token,
             reply.challenge);
}

void AccessTokenFetcher::ProcessClientError(const std::string& body) {
  const std::optional<base::Value> object = internal::ParseJsonObject(body);
  // A body that does not parse yields a default reply, so that the size is logged before the
  // failure is posted.
  const internal::TokenReply reply =
      object ? internal::ReadTokenReply(*object) : internal::TokenReply();
  // The body may echo credentials: only its error code and size are shown.
  VLOG(1) << "Identity error response: error=" << reply.error << " (" << body.size()
          << " bytes)";
  if (!object) {
    LOG(WARNING) << "Identity error response is not a JSON dictionary";
    PostFailure(IdentityError::INVALID_SERVER_RESPONSE);
    return;
  }
  if (reply.error == "invalid_grant") {
    LOG(INFO) << "User grant removed. Signing out user.";
    PostFailure(IdentityError::INVALID_GRANT_RESPONSE);
    return;
  }
  if (reply.error == "invalid_challenge") {
    if (reply.challenge.empty()) {
      LOG(WARNING) << "Got an empty challenge.";
      PostFailure(IdentityError::INVALID_SERVER_RESPONSE);
      return;
    }
    PostChallenge(reply.challenge);
    return;
  }
  // An error field that is absent or not a string also ends here, with nothing after "got:".
  LOG(WARNING) << "Expected error: invalid_challenge got: " << reply.error;
  PostFailure(IdentityError::INVALID_SERVER_RESPONSE);
}

void AccessTokenFetcher::PostFailure(IdentityError error) {
  PostResult(error, std::string(), -1, std::string(), std::string());
}

void AccessTokenFetcher::PostChallenge(const std::string& challenge) {
  // NO_ERROR with an empty access token is how the receiver tells a challenge from a token, so a
  // real token result must never have an empty one.
  PostResult(IdentityError::NO_ERROR, std::string(), 0, std::string(), challenge);
}

void AccessTokenFetcher::PostResult(IdentityError error, const std::string& access_token,
                                    int32_t validity_seconds, const std::string& refresh_token,
                                    const std::string& challenge) {
  // Moving the callback into the task below empties it, and this check turns a second result into
  // a no-op.
  if (!callback_) return;
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("AccessTokenFetcherResult"),
                         base::BindOnce(std::move(callback_), error, access_token,
                                        validity_seconds, refresh_token, challenge));
}

}  // namespace vocari
