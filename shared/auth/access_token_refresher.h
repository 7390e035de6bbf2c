// Keeps one signed-in user's access token fresh. After a first delay it has the
// platform's AuthProvider sign an assertion JWT with the user's credential key,
// carrying the latest server challenge; sends the refresh-token grant with it
// through an AccessTokenFetcher; reports the new access token (and a rotated
// refresh token, if the server sent one); and schedules the next refresh at half
// the token's lifetime. A reply that only brings a new challenge, a failed
// request and a failed assertion are retried after a growing back-off. The
// error "invalid_grant" is reported once, as (false, "", ""), and ends the work.
//
// Owned by the auth manager, one per user. Lives on the manager's sequenced task
// runner: construct, use and destroy it there. Only the AuthProvider's answer may
// arrive on another thread; it is re-posted first. Every delayed or relayed task
// and every report is bound to the refresher's weak pointer, so a destroyed
// refresher schedules and reports nothing. Reports are always posted, never run
// inside a call. Tokens and JWTs are never logged.
#ifndef SHARED_AUTH_ACCESS_TOKEN_REFRESHER_H_
#define SHARED_AUTH_ACCESS_TOKEN_REFRESHER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/time.h"
#include "contrib/platform/auth_provider.h"
#include "internal/net/base/backoff_entry.h"
#include "shared/auth/access_token_fetcher.h"
#include "shared/auth/auth_types.h"
#include "shared/auth/identity_client.h"

namespace base {
class TickClock;
}

namespace vocari {

class AccessTokenRefresher {
 public:
  // (valid, access token, refresh token from the reply: empty when the server
  // kept the old one). Run once per report.
  using ReportCallback =
      base::RepeatingCallback<void(bool valid, const std::string& access_token,
                                   const std::string& refresh_token)>;

  // The back-off after failures and new challenges.
  static const vocari_client::net::BackoffEntry::Policy kBackoffPolicy;

  // Reads the client id and posts the first assertion request after
  // |first_delay_seconds| times the refresh jitter. |delegate|, |factory| and
  // |auth_provider| are borrowed and must outlive the refresher. |challenge| is
  // the last one known (empty when none). |clock| (tests) drives the back-offs;
  // null is the real clock.
  AccessTokenRefresher(AuthDelegate* delegate,
                       base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                       vocari_client::net::HttpConnectionFactory* factory,
                       AuthProvider* auth_provider, std::string credential_key_id,
                       std::string refresh_token, std::string challenge,
                       int64_t first_delay_seconds, ReportCallback report,
                       const base::TickClock* clock = nullptr);
  AccessTokenRefresher(const AccessTokenRefresher&) = delete;
  AccessTokenRefresher& operator=(const AccessTokenRefresher&) = delete;
  ~AccessTokenRefresher();

  // The steps of one refresh; each posts the next.
  void RequestAssertionJwt();
  void OnAssertionReady(int status, const std::string& jwt);
  void FetchAccessToken(const std::string& jwt);
  void OnNewAccessToken(const std::string& jwt, IdentityError error,
                        const std::string& access_token, int32_t validity_seconds,
                        const std::string& refresh_token, const std::string& challenge);
  void ScheduleAccessTokenRetry(const std::string& jwt);

 private:
  void PostRequestAssertionJwt(base::TimeDelta delay);
  void PostReport(bool valid, const std::string& access_token, const std::string& refresh_token);
  void Report(bool valid, const std::string& access_token, const std::string& refresh_token);

  AuthDelegate* const delegate_;
  vocari_client::net::HttpConnectionFactory* const factory_;
  AuthProvider* const auth_provider_;
  const base::TickClock* const clock_;
  base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  const std::string client_id_;
  const std::string credential_key_id_;
  std::string refresh_token_;
  std::string challenge_;
  ReportCallback report_;
  vocari_client::net::BackoffEntry backoff_;
  std::unique_ptr<AccessTokenFetcher> fetcher_;
  base::WeakPtrFactory<AccessTokenRefresher> weak_factory_{this};  // Last member.
};

}  // namespace vocari

#endif  // SHARED_AUTH_ACCESS_TOKEN_REFRESHER_H_
