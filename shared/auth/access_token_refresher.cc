/*
 * Runs an endless refresh cycle as a chain of posted tasks: request an assertion, receive it,
 * fetch a token, handle the result, post the next request. An unusable fetch result re-enters the
 * chain at OnAssertionReady with the old assertion, while a failed assertion or a new challenge
 * starts again at RequestAssertionJwt. The steps share the latest challenge and refresh token and
 * one back-off count. A rejected grant ends the chain simply because nothing further is posted.
 */
#include "shared/auth/access_token_refresher.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/rand_util.h"

namespace vocari {

namespace {

// Spreads the refreshes of many devices: 90 % to 100 % of the planned delay.
double RefreshJitter() { return 1.0 - 0.1f * base::RandDouble(); }

// What the platform's callback carries: where to post its answer. Deleted on
// the refresher's runner.
struct AssertionRelay {
  // Held by reference so that the runner outlives the refresher for as long as an answer may still
  // come.
  base::scoped_refptr<base::SequencedTaskRunner> task_runner;
  // Only copied on the answering thread; it is dereferenced when the posted task runs on the
  // runner.
  base::WeakPtr<AccessTokenRefresher> refresher;
};

}  // namespace

// The initial delay counts as a step of its own, so the first failure already waits 5 s * 2 = 10
// s, then 20 s, 40 s and so on up to 600 s. The policy's jitter takes off up to 10 % before the
// cap is applied: the seventh step, 640 s, lands between 576 s and 600 s, and later ones at 600 s.
const vocari_client::net::BackoffEntry::Policy AccessTokenRefresher::kBackoffPolicy = {
    /*num_errors_to_ignore=*/0,
    /*initial_delay_ms=*/5000,
    /*multiply_factor=*/2.0,
    /*jitter_factor=*/0.1,
    /*maximum_backoff_ms=*/600000,
    /*entry_lifetime_ms=*/-1,
    /*always_use_initial_delay=*/true,
};

// The client id is read once, through auth_provider_, so that member has to stay declared before
// client_id_.
AccessTokenRefresher::AccessTokenRefresher(
    AuthDelegate* delegate, base::scoped_refptr<base::SequencedTaskRunner> task_runner,
    vocari_client::net::HttpConnectionFactory* factory, AuthProvider* auth_provider,
    std::string credential_key_id, std::string refresh_token, std::string challenge,
    int64_t first_delay_seconds, ReportCallback report, const base::TickClock* clock)
    : delegate_(delegate),
      factory_(factory),
      auth_provider_(auth_provider),
      clock_(clock),
      task_runner_(std::move(task_runner)),
      client_id_(auth_provider_->GetClientId()),
      credential_key_id_(std::move(credential_key_id)),
      refresh_token_(std::move(refresh_token)),
      challenge_(std::move(challenge)),
      report_(std::move(report)),
      backoff_(&kBackoffPolicy, clock) {
  LOG(INFO) << "Fetching next access token after " << first_delay_seconds << " seconds.";
  // The log line above shows the planned delay; the real one is shorter by up to a tenth, so 100 s
  // becomes 90 s to 100 s. A delay of 0 is still posted, so the provider is never called from the
  // constructor.
  PostRequestAssertionJwt(base::Seconds(first_delay_seconds) * RefreshJitter());
}

AccessTokenRefresher::~AccessTokenRefresher() {
  // Comes first so that nothing can call back into the refresher while the fetcher is torn down.
  weak_factory_.InvalidateWeakPtrs();
  fetcher_.reset();
}

void AccessTokenRefresher::RequestAssertionJwt() {
  VLOG(1) << "Getting assertion jwt";
  // "jti" goes along even when empty: the platform requires it.
  const std::vector<Claim> claims = {
      {"sub", client_id_}, {"aud", GetTokenEndpointUrl()}, {"jti", challenge_}};
  // Owned by the JwtCallback from here on; its second function frees it.
  auto* relay = new AssertionRelay{task_runner_, weak_factory_.GetWeakPtr()};
  AuthProvider::JwtCallback done(
      relay,
      [](void* data, int status, const std::string& jwt) {
        auto* r = static_cast<AssertionRelay*>(data);
        // Runs on whatever thread the platform answers from, so it touches the relay alone and no
        // refresher member.
        r->task_runner->PostTask(
            FROM_HERE_WITH_EXPLICIT_FUNCTION("OnAssertionReady"),
            base::BindOnce(&AccessTokenRefresher::OnAssertionReady, r->refresher, status, jwt));
      },
      [](void* data) {
        auto* r = static_cast<AssertionRelay*>(data);
        // The local reference keeps the runner alive through the call, because the posted deletion
        // may destroy the relay, and its reference, before DeleteSoon returns.
        base::scoped_refptr<base::SequencedTaskRunner> runner = r->task_runner;
        runner->DeleteSoon(FROM_HERE, r);
      });
  auth_provider_->CreateCredentialAssertionJwt(credential_key_id_, claims, std::move(done));
}

// Takes answers from the platform and also old assertions resent by ScheduleAccessTokenRetry,
// which arrive with status 0.
void AccessTokenRefresher::OnAssertionReady(int status, const std::string& jwt) {
  if (!task_runner_->RunsTasksInCurrentSequence()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnAssertionReady"),
                           base::BindOnce(&AccessTokenRefresher::OnAssertionReady,
                                          weak_factory_.GetWeakPtr(), status, jwt));
    return;
  }
  if (status != 0 || jwt.empty()) {
    // An empty assertion can never be accepted, and resending it would not
    // change that: ask the platform again after the back-off.
    LOG(ERROR) << "Error creating assertion jwt: " << status;
    backoff_.InformOfRequest(false);
    // Both jitters apply here: the first 10 s step becomes 8.1 s to 10 s. The new request carries
    // the same challenge as before.
    PostRequestAssertionJwt(backoff_.GetTimeUntilRelease() * RefreshJitter());
    return;
  }
  VLOG(1) << "Got assertion jwt";
  FetchAccessToken(jwt);
}

void AccessTokenRefresher::FetchAccessToken(const std::string& jwt) {
  // Drops any earlier fetch before the new one starts, so that two requests are never open
  // together.
  fetcher_.reset();
  fetcher_ = std::make_unique<AccessTokenFetcher>(
      delegate_, task_runner_, factory_, jwt, refresh_token_,
      base::BindOnce(&AccessTokenRefresher::OnNewAccessToken, weak_factory_.GetWeakPtr(), jwt),
      clock_);
}

void AccessTokenRefresher::OnNewAccessToken(const std::string& jwt, IdentityError error,
                                            const std::string& access_token,
                                            int32_t validity_seconds,
                                            const std::string& refresh_token,
                                            const std::string& challenge) {
  if (!task_runner_->RunsTasksInCurrentSequence()) {
    task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("OnNewAccessToken"),
        base::BindOnce(&AccessTokenRefresher::OnNewAccessToken, weak_factory_.GetWeakPtr(), jwt,
                       error, access_token, validity_seconds, refresh_token, challenge));
    return;
  }
  // The result arrives in a task of its own, not from inside the fetcher, so the fetcher can be
  // destroyed here.
  fetcher_.reset();
  // Returns without posting another step, which is what stops the refreshing for good.
  if (error == IdentityError::INVALID_GRANT_RESPONSE) {
    PostReport(false, std::string(), std::string());
    return;
  }
  if (error != IdentityError::NO_ERROR) {
    LOG(WARNING) << "Error getting access token: " << error;
    ScheduleAccessTokenRetry(jwt);
    return;
  }
  // Stored even when empty: the next assertion must carry the server's latest word, not an older
  // challenge.
  challenge_ = challenge;
  base::TimeDelta next;
  if (!access_token.empty()) {
    LOG(INFO) << "Fetched access token valid for " << validity_seconds << " seconds";
    // Lowers the failure count by one and does not clear it, so an unstable server keeps part of
    // its longer back-off.
    backoff_.InformOfRequest(true);
    if (!refresh_token.empty()) refresh_token_ = refresh_token;
    // Passes on the reply's own refresh token, not the kept one, so an empty string tells the
    // receiver that nothing was rotated.
    PostReport(true, access_token, refresh_token);
    // Raising the validity to at least 2 keeps the integer half from reaching 0 and the cycle from
    // spinning: 1, 2 and 3 all give 1 s, and 3600 gives 1800 s.
    next = base::Seconds(std::max<int32_t>(validity_seconds, 2) / 2);
  } else {
    // A challenge counts as a failure, so a server that answers with nothing but challenges is
    // asked ever more slowly.
    backoff_.InformOfRequest(false);
    next = backoff_.GetTimeUntilRelease();
  }
  PostRequestAssertionJwt(next * RefreshJitter());
}

// Skips the platform and resends the assertion it is given. Only the policy's own jitter applies,
// so the first wait is 9 s to 10 s.
void AccessTokenRefresher::ScheduleAccessTokenRetry(const std::string& jwt) {
  backoff_.InformOfRequest(false);
  task_runner_->PostDelayedTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnAssertionReady"),
                                base::BindOnce(&AccessTokenRefresher::OnAssertionReady,
                                               weak_factory_.GetWeakPtr(), 0, jwt),
                                backoff_.GetTimeUntilRelease());
}

void AccessTokenRefresher::PostRequestAssertionJwt(base::TimeDelta delay) {
  task_runner_->PostDelayedTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("RequestAssertionJwt"),
      base::BindOnce(&AccessTokenRefresher::RequestAssertionJwt, weak_factory_.GetWeakPtr()),
      delay);
}

void AccessTokenRefresher::PostReport(bool valid, const std::string& access_token,
                                      const std::string& refresh_token) {
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("AccessTokenRefresherReport"),
                         base::BindOnce(&AccessTokenRefresher::Report,
                                        weak_factory_.GetWeakPtr(), valid, access_token,
                                        refresh_token));
}

void AccessTokenRefresher::Report(bool valid, const std::string& access_token,
                                  const std::string& refresh_token) {
  // The receiver may destroy this refresher from inside the call.
  ReportCallback report = report_;
  // No member may be used after this call. The local copy also keeps the callback's bound state
  // alive while it runs.
  report.Run(valid, access_token, refresh_token);
}

}  // namespace vocari
