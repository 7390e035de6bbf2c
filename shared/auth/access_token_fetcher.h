// One refresh-token grant at the token endpoint: sends the user's refresh token
// with an assertion JWT through an IdentityClient and reports one result.
//
// Owned by an AccessTokenRefresher, one per request. Lives on the auth manager's
// sequenced task runner: construct, use and destroy it there. The result is
// posted to that runner and runs at most once; nothing is reported after
// destruction. Token values, JWTs and raw replies are never logged.
#ifndef SHARED_AUTH_ACCESS_TOKEN_FETCHER_H_
#define SHARED_AUTH_ACCESS_TOKEN_FETCHER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "shared/auth/auth_types.h"
#include "shared/auth/identity_client.h"

namespace base {
class TickClock;
}

namespace vocari {

class AccessTokenFetcher {
 public:
  // (error, access token, validity in seconds, refresh token, challenge).
  // Failures carry the error, empty strings and validity -1. A reply that only
  // brings a new challenge is NO_ERROR with an empty access token, validity 0,
  // an empty refresh token and the challenge.
  using ResultCallback =
      base::OnceCallback<void(IdentityError error, const std::string& access_token,
                              int32_t validity_seconds, const std::string& refresh_token,
                              const std::string& challenge)>;

  // Sends the request at once. |delegate| and |factory| are borrowed and must
  // outlive the fetcher. |clock| (tests) drives the identity client's back-off.
  AccessTokenFetcher(AuthDelegate* delegate,
                     base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                     vocari_client::net::HttpConnectionFactory* factory,
                     const std::string& assertion_jwt, const std::string& refresh_token,
                     ResultCallback callback, const base::TickClock* clock = nullptr);
  AccessTokenFetcher(const AccessTokenFetcher&) = delete;
  AccessTokenFetcher& operator=(const AccessTokenFetcher&) = delete;
  ~AccessTokenFetcher();

  // Reply handling, on the task runner.
  void ProcessAuthResponse(IdentityError error, const std::string& body);
  // The body of a 4xx reply other than 449.
  void ProcessClientError(const std::string& body);

 private:
  void PostFailure(IdentityError error);
  void PostChallenge(const std::string& challenge);
  void PostResult(IdentityError error, const std::string& access_token, int32_t validity_seconds,
                  const std::string& refresh_token, const std::string& challenge);

  ResultCallback callback_;
  base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  std::unique_ptr<IdentityClient> identity_client_;
  base::WeakPtrFactory<AccessTokenFetcher> weak_factory_{this};  // Last member.
};

}  // namespace vocari

#endif  // SHARED_AUTH_ACCESS_TOKEN_FETCHER_H_
