// Turns a user's one-time auth code into long-lived credentials: has the
// platform's AuthProvider create a fresh credential key with an attestation JWT
// for it, exchanges the code at the token endpoint with that JWT as the client
// assertion, and reports one result: the new key's id, the refresh token, the
// server challenge, a first access token and its lifetime.
//
// Owned by the auth manager, one per exchange. Lives on the manager's sequenced
// task runner: construct, use and destroy it there. Only the AuthProvider's
// answer may arrive on another thread; it is re-posted before it touches the
// fetcher. The result is always posted to the runner, never run inside a call.
//
// The fetcher owns the credential key the platform made for it until a result is
// posted: a failure removes it, a success hands it to the receiver of the result,
// and a fetcher destroyed before either removes it. A platform answer that
// arrives after the fetcher is gone removes the key it carries.
//
// Failures are the result's IdentityError (with four empty strings and validity
// -1) and a log line; token values, auth codes and JWTs are never logged.
#ifndef SHARED_AUTH_REFRESH_TOKEN_FETCHER_H_
#define SHARED_AUTH_REFRESH_TOKEN_FETCHER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "contrib/platform/auth_provider.h"
#include "shared/auth/auth_types.h"
#include "shared/auth/identity_client.h"

namespace base {
class TickClock;
}

namespace vocari {

class RefreshTokenFetcher {
 public:
  // (error, credential key id, refresh token, challenge, access token, validity
  // in seconds).
  using ResultCallback =
      base::OnceCallback<void(IdentityError error, const std::string& credential_key_id,
                              const std::string& refresh_token, const std::string& challenge,
                              const std::string& access_token, int32_t validity_seconds)>;

  // Asks for the attestation JWT at once. |delegate|, |factory| and
  // |auth_provider| are borrowed and must outlive the fetcher; the auth provider
  // must also outlive any answer it still owes. |clock| (tests) drives the
  // identity client's back-off; null is the real clock.
  RefreshTokenFetcher(AuthDelegate* delegate,
                      base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                      vocari_client::net::HttpConnectionFactory* factory,
                      AuthProvider* auth_provider, std::string auth_code,
                      ResultCallback callback, const base::TickClock* clock = nullptr);
  RefreshTokenFetcher(const RefreshTokenFetcher&) = delete;
  RefreshTokenFetcher& operator=(const RefreshTokenFetcher&) = delete;
  // Drops every pending step; removes a key it still owns.
  ~RefreshTokenFetcher();

  // The AuthProvider's answer, on the task runner.
  void OnAttestationJwt(int status, const std::string& jwt, const std::string& credential_key_id);
  // The identity client's reply.
  void ProcessAuthResponse(const std::string& credential_key_id, IdentityError error,
                           const std::string& body);

 private:
  // Relays the platform's answer to the runner; see the .cc.
  static void DeliverAttestation(base::WeakPtr<RefreshTokenFetcher> fetcher,
                                 AuthProvider* auth_provider, int status, const std::string& jwt,
                                 const std::string& credential_key_id);

  // Removes the owned key (if any) and posts the failure.
  void Fail(IdentityError error);
  void PostResult(IdentityError error, const std::string& credential_key_id,
                  const std::string& refresh_token, const std::string& challenge,
                  const std::string& access_token, int32_t validity_seconds);

  AuthDelegate* const delegate_;
  vocari_client::net::HttpConnectionFactory* const factory_;
  AuthProvider* const auth_provider_;
  const std::string auth_code_;
  const base::TickClock* const clock_;
  ResultCallback callback_;
  base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  // The key the platform made for this exchange, until a result is posted.
  std::string owned_key_id_;
  std::unique_ptr<IdentityClient> identity_client_;
  base::WeakPtrFactory<RefreshTokenFetcher> weak_factory_{this};  // Last member.
};

}  // namespace vocari

#endif  // SHARED_AUTH_REFRESH_TOKEN_FETCHER_H_
