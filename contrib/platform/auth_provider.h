// The device's identity towards the account service: its OAuth client id, its
// client certificate chain, the attestation JWTs signed with its attestation key,
// and the credential keys it creates for itself and signs assertions with.
//
// Owned by the `PlatformApi` that hands it out; callers borrow it. Calls come from
// the accounts thread; the getters may be called from any thread.
//
// Every done callback is single-shot and runs exactly once, on the caller's thread,
// before the operation returns: with kJwtOk, the JWT and (for the attestation) the
// new key's identifier, or with kJwtFailed and empty texts. A done callback must not
// call the credential operations or the removals of the same provider.
#ifndef CONTRIB_PLATFORM_AUTH_PROVIDER_H_
#define CONTRIB_PLATFORM_AUTH_PROVIDER_H_

#include <string>
#include <vector>

#include "contrib/platform/portable_callback.h"

namespace vocari {

// One claim handed to the JWT operations. Where an operation looks a claim up by
// name, the first claim of that name counts.
struct Claim {
  std::string name;
  std::string value;
};

class AuthProvider {
 public:
  // Statuses of the done callbacks.
  static constexpr int kJwtOk = 0;
  static constexpr int kJwtFailed = 3;

  // (status, JWT): the assertion and the device attestation.
  using JwtCallback = PortableCallback<int, const std::string&>;
  // (status, JWT, identifier of the new credential key): the credential attestation.
  using AttestationJwtCallback =
      PortableCallback<int, const std::string&, const std::string&>;

  virtual ~AuthProvider() = default;

  virtual std::string GetClientId() = 0;
  // The PEM texts of the client certificate chain, leaf first.
  virtual std::vector<std::string> GetClientCertificateChain() = 0;
  // base64url without padding of the SHA-256 digest of the leaf certificate's DER
  // form; empty on failure.
  virtual std::string GetLeafCertificateThumbprint() = 0;
  // Creates a new credential key and a JWT, signed with the attestation key, that
  // presents it; |content| is what the token id is the digest of.
  virtual void CreateCredentialAttestationJwt(const std::string& content,
                                              const std::vector<Claim>& claims,
                                              AttestationJwtCallback done) = 0;
  // A JWT signed with the credential key |key_identifier|.
  virtual void CreateCredentialAssertionJwt(const std::string& key_identifier,
                                            const std::vector<Claim>& claims,
                                            JwtCallback done) = 0;
  // A JWT of the claims, signed with the attestation key.
  virtual void CreateDeviceAttestationJwt(const std::vector<Claim>& claims,
                                          JwtCallback done) = 0;
  virtual void RemoveCredentialKey(const std::string& key_identifier) = 0;
  virtual void RemoveAllCredentialKeys() = 0;
};

}  // namespace vocari

#endif  // CONTRIB_PLATFORM_AUTH_PROVIDER_H_
