// The reference `AuthProvider`: the client id, certificate chain and attestation
// key named by its platform configuration, and the credential keys it creates,
// kept in a secure file of the bundle's file provider.
//
// Owned by the platform bundle; the bundle (and its file provider) outlives it.
// The two credential JWT operations and both removals hold the provider's mutex
// for their whole run, done callback included; the getters and the device
// attestation take no lock and only read what construction fixed. Failures are
// ERROR lines and done callbacks with kJwtFailed; nothing stops the process.
#ifndef CONTRIB_PLATFORM_AUTH_AUTH_PROVIDER_IMPL_H_
#define CONTRIB_PLATFORM_AUTH_AUTH_PROVIDER_IMPL_H_

#include <memory>
#include <string>
#include <vector>

#include "contrib/core/mutex.h"
#include "contrib/platform/auth/credential_key.h"
#include "contrib/platform/auth_provider.h"

namespace vocari {

class PlatformApi;

// Values of the JWTs that the account service fixes.
struct AuthProviderSettings {
  // Name of the schema member of every JWT header.
  std::string jwt_schema_urn = "urn:orvane:accounts:jwt:schema";
  // "alg" of JWTs signed with a P-224 attestation key.
  std::string p224_algorithm = "https://accounts.orvane.example/jwt/alg/ES224";
};

class AuthProviderImpl : public AuthProvider {
 public:
  using Settings = AuthProviderSettings;

  // |config_text|: a platform configuration text; its "platform_config" section
  // names "client_id", "certificate_chain" (files, leaf first, at least two) and
  // "attestation_key_path". Without the section all stay empty and nothing is
  // checked; with it, each failed check is logged at ERROR and construction goes on
  // with what was read. |platform| must outlive the provider.
  AuthProviderImpl(const std::string& config_text, PlatformApi* platform,
                   Settings settings = Settings());
  AuthProviderImpl(const AuthProviderImpl&) = delete;
  AuthProviderImpl& operator=(const AuthProviderImpl&) = delete;
  ~AuthProviderImpl() override;

  std::string GetClientId() override;
  std::vector<std::string> GetClientCertificateChain() override;
  std::string GetLeafCertificateThumbprint() override;
  void CreateCredentialAttestationJwt(const std::string& content,
                                      const std::vector<Claim>& claims,
                                      AttestationJwtCallback done) override;
  void CreateCredentialAssertionJwt(const std::string& key_identifier,
                                    const std::vector<Claim>& claims,
                                    JwtCallback done) override;
  void CreateDeviceAttestationJwt(const std::vector<Claim>& claims, JwtCallback done) override;
  void RemoveCredentialKey(const std::string& key_identifier) override;
  void RemoveAllCredentialKeys() override;

 private:
  // The attestation key, or null after "Failed to load device_attestation_key.pem: ".
  std::unique_ptr<CredentialKey> ReadAttestationKey() const;
  // "ES256", or the P-224 identifier.
  std::string AlgorithmOf(const CredentialKey& key) const;
  FileProvider* files() const;

  const Settings settings_;
  PlatformApi* const platform_;
  std::string client_id_;
  std::vector<std::string> certificate_chain_;
  std::string attestation_key_;

  core::Mutex mutex_;
  CredentialKeyStore store_;  // Guarded by |mutex_|.
};

}  // namespace vocari

#endif  // CONTRIB_PLATFORM_AUTH_AUTH_PROVIDER_IMPL_H_
