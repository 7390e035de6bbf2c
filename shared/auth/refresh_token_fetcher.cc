/*
 * Runs the exchange as a chain of tasks on one runner. The constructor requests the attestation;
 * the platform's answer passes through the relay and DeliverAttestation to OnAttestationJwt, which
 * starts the IdentityClient; its reply goes to ProcessAuthResponse, and success and failure both
 * end in PostResult. owned_key_id_ ties the steps together: it is set once the key is known,
 * cleared when a result is posted, and looked at by the destructor.
 */
#include "shared/auth/refresh_token_fetcher.h"

#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "shared/auth/token_reply.h"

namespace vocari {

namespace {

// What the platform's callback carries: where to post its answer. Deleted on
// the fetcher's runner.
struct AttestationRelay {
  base::scoped_refptr<base::SequencedTaskRunner> task_runner;
  base::WeakPtr<RefreshTokenFetcher> fetcher;
  // Kept apart from the fetcher, since it is needed exactly when the weak pointer has gone null.
  AuthProvider* auth_provider;
  void (*deliver)(base::WeakPtr<RefreshTokenFetcher>, AuthProvider*, int, const std::string&,
                  const std::string&);
};

}  // namespace

RefreshTokenFetcher::RefreshTokenFetcher(
    AuthDelegate* delegate, base::scoped_refptr<base::SequencedTaskRunner> task_runner,
    vocari_client::net::HttpConnectionFactory* factory, AuthProvider* auth_provider,
    std::string auth_code, ResultCallback callback, const base::TickClock* clock)
    : delegate_(delegate),
      factory_(factory),
      auth_provider_(auth_provider),
      auth_code_(std::move(auth_code)),
      clock_(clock),
      callback_(std::move(callback)),
      task_runner_(std::move(task_runner)) {
  // The audience must equal the URL that OnAttestationJwt later posts to; both come from
  // GetTokenEndpointUrl(), so its value must not change in between.
  const std::vector<Claim> claims = {{"sub", auth_provider_->GetClientId()},
                                     {"aud", GetTokenEndpointUrl()}};
  auto* relay = new AttestationRelay{task_runner_, weak_factory_.GetWeakPtr(), auth_provider_,
                                     &RefreshTokenFetcher::DeliverAttestation};
  AuthProvider::AttestationJwtCallback done(
      relay,
      [](void* data, int status, const std::string& jwt, const std::string& key_id) {
        // May run on another thread, so it neither tests nor dereferences the weak pointer; it
        // only copies it into a task, and DeliverAttestation tests it on the runner.
        auto* r = static_cast<AttestationRelay*>(data);
        r->task_runner->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnAttestationJwt"),
                                 base::BindOnce(r->deliver, r->fetcher, r->auth_provider,
                                                status, jwt, key_id));
      },
      [](void* data) {
        auto* r = static_cast<AttestationRelay*>(data);
        // Holds its own reference, because deleting r drops the one inside it and could otherwise
        // end the runner while DeleteSoon still uses it.
        base::scoped_refptr<base::SequencedTaskRunner> runner = r->task_runner;
        runner->DeleteSoon(FROM_HERE, r);
      });
  // Comes last, as the answer may arrive inside this call; even then it is only posted, and
  // OnAttestationJwt runs after the constructor has returned.
  auth_provider_->CreateCredentialAttestationJwt(auth_code_, claims, std::move(done));
}

RefreshTokenFetcher::~RefreshTokenFetcher() {
  // Must precede the reset: an identity client destroyed mid-exchange posts an
  // INCOMPLETE_EXECUTION reply, which the dead weak pointer then drops. A result posted earlier
  // still arrives, since that task holds the callback itself.
  weak_factory_.InvalidateWeakPtrs();
  identity_client_.reset();
  // Nothing was handed on: the key would otherwise stay in the platform's store
  // with nothing naming it.
  if (!owned_key_id_.empty()) auth_provider_->RemoveCredentialKey(owned_key_id_);
}

// static
void RefreshTokenFetcher::DeliverAttestation(base::WeakPtr<RefreshTokenFetcher> fetcher,
                                             AuthProvider* auth_provider, int status,
                                             const std::string& jwt,
                                             const std::string& credential_key_id) {
  if (fetcher) {
    fetcher->OnAttestationJwt(status, jwt, credential_key_id);
    return;
  }
  // The exchange was abandoned while the platform worked; its key serves no one.
  if (!credential_key_id.empty()) auth_provider->RemoveCredentialKey(credential_key_id);
}

void RefreshTokenFetcher::OnAttestationJwt(int status, const std::string& jwt,
                                           const std::string& credential_key_id) {
  if (status != 0) {
    LOG(ERROR) << "Error creating jwt: " << status;
    // Posted without Fail(), as no key is owned yet.
    PostResult(IdentityError::INCOMPLETE_EXECUTION, std::string(), std::string(), std::string(),
               std::string(), -1);
    return;
  }
  // Set before the request starts, so that Fail() and the destructor can find the key to remove.
  owned_key_id_ = credential_key_id;
  const FormFields form = {{"client_assertion", jwt},
                           {"code", auth_code_},
                           {"grant_type", "authorization_code"}};
  identity_client_ = std::make_unique<IdentityClient>(
      delegate_, task_runner_, factory_, GetTokenEndpointUrl(), form,
      base::BindOnce(&RefreshTokenFetcher::ProcessAuthResponse, weak_factory_.GetWeakPtr(),
                     credential_key_id),
      "RefreshTokenFetcher", clock_);
}

void RefreshTokenFetcher::ProcessAuthResponse(const std::string& credential_key_id,
                                              IdentityError error, const std::string& body) {
  // RETRY_WITH_RESPONSE ends here like the other errors; its body is not passed on.
  if (error != IdentityError::NO_ERROR) {
    LOG(WARNING) << "Error trying to fetch refresh token: " << error;
    Fail(error);
    return;
  }
  const std::optional<base::Value> object = internal::ParseJsonObject(body);
  if (!object) {
    LOG(WARNING) << "Identity response not a JSON dictionary.";
    Fail(IdentityError::INVALID_SERVER_RESPONSE);
    return;
  }
  const internal::TokenReply reply = internal::ReadTokenReply(*object);
  VLOG(1) << "Refresh token reply: token_type=" << reply.token_type
          << " challenge=" << reply.challenge << " expires_in=" << reply.expires_in;
  // Case matters in "Bearer". An expires_in that is missing, fractional, a string or above
  // 2147483647 is rejected here too, as it does not reach this check as a positive number. An
  // empty refresh token or challenge is accepted and passed on.
  if (reply.token_type != "Bearer" || reply.expires_in < 1 || reply.access_token.empty()) {
    LOG(WARNING) << "Identity reply incomplete.";
    Fail(IdentityError::INVALID_SERVER_RESPONSE);
    return;
  }
  PostResult(IdentityError::NO_ERROR, credential_key_id, reply.refresh_token, reply.challenge,
             reply.access_token, reply.expires_in);
}

void RefreshTokenFetcher::Fail(IdentityError error) {
  // Has to come before PostResult(), which clears owned_key_id_.
  if (!owned_key_id_.empty()) auth_provider_->RemoveCredentialKey(owned_key_id_);
  PostResult(error, std::string(), std::string(), std::string(), std::string(), -1);
}

// |credential_key_id| must not refer to owned_key_id_ itself: clearing the member would empty the
// id before it is bound to the task.
void RefreshTokenFetcher::PostResult(IdentityError error, const std::string& credential_key_id,
                                     const std::string& refresh_token,
                                     const std::string& challenge,
                                     const std::string& access_token, int32_t validity_seconds) {
  // From here on the key, if any, belongs to the receiver of the result.
  owned_key_id_.clear();
  // Null once a result has been posted, as the move below empties it; a second result is dropped.
  if (!callback_) return;
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RefreshTokenFetcherResult"),
                         base::BindOnce(std::move(callback_), error, credential_key_id,
                                        refresh_token, challenge, access_token,
                                        validity_seconds));
}

}  // namespace vocari
