/*
 * Builds and signs the JSON Web Tokens by which a device proves its identity. The constructor
 * reads the client id, the certificate chain and the attestation key text; what is missing is
 * logged there and makes a later call fail or return empty. An attestation token is signed with
 * the configured attestation key, an assertion token with a credential key that an earlier
 * attestation call created and stored. Methods that use the key store hold mutex_, and those that
 * look up or add keys load the store first. Token results arrive through a callback that runs once
 * on each path.
 */
#include "contrib/platform/auth/auth_provider_impl.h"

#include <utility>

#include "base/base64url.h"
#include "base/hash/sha256.h"
#include "base/json/json_writer.h"
#include "base/values.h"
#include "contrib/core/file_utils.h"
#include "contrib/core/logging.h"
#include "contrib/platform/file_provider.h"
#include "contrib/platform/platform_api.h"
#include "contrib/platform/utils/config_accessor.h"

namespace vocari {
namespace {

constexpr char kSectionName[] = "platform_config";
constexpr char kAttestationSchema[] = "CONNECTED_DEVICE_ATTESTATION";
constexpr char kAssertionSchema[] = "CONNECTED_DEVICE_ASSERTION";

// The value of the first claim named |name|, or null.
const std::string* FindClaim(const std::vector<Claim>& claims, const char* name) {
  // The result points into the caller's vector, so it is valid only while that vector is
  // unchanged.
  for (const Claim& claim : claims) {
    if (claim.name == name) return &claim.value;
  }
  return nullptr;
}

// base64url without padding of the spaced JSON text of |value|.
std::string EncodePart(const base::Value& value) {
  std::string encoded;
  base::Base64UrlEncode(base::JSONWriter::WriteWithOptions(value, base::JSONWriter::OPTIONS_SPACED),
                        base::Base64UrlEncodePolicy::OMIT_PADDING, &encoded);
  return encoded;
}

// The signed token of |header| and |payload|, or empty when signing failed.
std::string SignJwt(const base::Value& header, const base::Value& payload,
                    const CredentialKey& key) {
  // The signature covers the encoded text, not the JSON, so the same string must be signed and
  // sent. The token is header.payload.signature.
  const std::string signing_input = EncodePart(header) + "." + EncodePart(payload);
  std::string signature;
  // Callers test for the empty string; a signed token contains at least its two dots.
  if (!SignEcdsaSha256(key.key.get(), signing_input, &signature)) return std::string();
  std::string encoded;
  base::Base64UrlEncode(signature, base::Base64UrlEncodePolicy::OMIT_PADDING, &encoded);
  return signing_input + "." + encoded;
}

// The same content gives the same id. The 32 hash bytes become 43 characters without padding.
std::string TokenId(const std::string& content) {
  std::string id;
  base::Base64UrlEncode(base::SHA256HashString(content), base::Base64UrlEncodePolicy::OMIT_PADDING,
                        &id);
  return id;
}

}  // namespace

// Keeps the platform pointer without owning it; files() uses it on later calls, so the platform
// must outlive this object.
AuthProviderImpl::AuthProviderImpl(const std::string& config_text, PlatformApi* platform,
                                   Settings settings)
    : settings_(std::move(settings)), platform_(platform) {
  const ConfigAccessor config(config_text, kSectionName);
  // Without the section the client id, chain and key text stay empty, so both attestation methods
  // will fail.
  if (!config.HasSection()) return;

  client_id_ = config.GetString("client_id", std::string());
  if (client_id_.empty()) CORE_LOG(ERROR) << "Failed: !client_id_.empty() ";

  const std::vector<std::string> certificate_chain =
      config.GetStringList("certificate_chain", std::vector<std::string>());
  // Only logged: a shorter chain is still loaded and used.
  if (!(certificate_chain.size() >= 2)) {
    CORE_LOG(ERROR) << "Failed: certificate_chain.size() >= 2 ";
  }
  for (const std::string& path : certificate_chain) {
    const std::string certificate_data = core::ReadFileToString(path, /*trim=*/false);
    if (certificate_data.empty()) {
      CORE_LOG(ERROR) << "Failed: !certificate_data.empty() ";
      // An unreadable file is skipped and the others keep their configured order, which matters
      // because the front entry is treated as the leaf.
      continue;
    }
    certificate_chain_.push_back(certificate_data);
  }

  // Only the text is kept here. It is parsed in ReadAttestationKey, so a malformed key shows up
  // when a token is requested, not at construction.
  attestation_key_ =
      core::ReadFileToString(config.GetString("attestation_key_path", std::string()),
                             /*trim=*/false);
  if (attestation_key_.empty()) CORE_LOG(ERROR) << "Failed: !attestation_key_.empty() ";
}

AuthProviderImpl::~AuthProviderImpl() = default;

FileProvider* AuthProviderImpl::files() const { return platform_->GetFileProvider(); }

std::string AuthProviderImpl::GetClientId() { return client_id_; }

std::vector<std::string> AuthProviderImpl::GetClientCertificateChain() {
  return certificate_chain_;
}

// Hashes the decoded DER, so line breaks and other PEM formatting do not affect the value. An
// empty chain or a failed decoding step gives an empty string.
std::string AuthProviderImpl::GetLeafCertificateThumbprint() {
  const std::vector<std::string> chain = GetClientCertificateChain();
  if (chain.empty()) {
    CORE_LOG(ERROR) << "GetClientCertificateChain() does not contain any certificate";
    return std::string();
  }
  std::string der;
  if (!PemCertificateToDer(chain.front(), &der)) return std::string();
  std::string thumbprint;
  if (!UrlSafeBase64Encode(base::SHA256HashString(der), &thumbprint)) return std::string();
  return thumbprint;
}

// Parses the key text afresh on each call and gives the caller ownership. Null covers both an
// empty text and one that does not parse.
std::unique_ptr<CredentialKey> AuthProviderImpl::ReadAttestationKey() const {
  std::unique_ptr<CredentialKey> key =
      attestation_key_.empty() ? nullptr : ReadCredentialKey(attestation_key_);
  // The key text never goes to the log.
  if (!key) CORE_LOG(ERROR) << "Failed to load device_attestation_key.pem: ";
  return key;
}

// The algorithm name must match the curve of the signing key. The name for P-224 comes from the
// settings; any other curve is reported as ES256.
std::string AuthProviderImpl::AlgorithmOf(const CredentialKey& key) const {
  return key.curve == kCurveP224 ? settings_.p224_algorithm : std::string("ES256");
}

// Creates a credential key, stores it and returns a token in which the attestation key vouches for
// its public half. Claims, attestation key and certificates are checked before the key is created,
// so those failures leave no new key in the store. The callback runs with mutex_ still held, so it
// must not wait for another thread that needs the key store.
void AuthProviderImpl::CreateCredentialAttestationJwt(const std::string& content,
                                                      const std::vector<Claim>& claims,
                                                      AttestationJwtCallback done) {
  core::MutexLock lock(&mutex_);
  store_.Load(files());
  // Captures done by reference, so it is usable only within this call; each use returns at once,
  // which keeps the callback to a single run.
  auto fail = [&done] { done.RunOnce(kJwtFailed, std::string(), std::string()); };

  const std::string* sub = FindClaim(claims, "sub");
  const std::string* aud = FindClaim(claims, "aud");
  if (!sub || !aud) {
    CORE_LOG(ERROR) << "Invalid claims, no 'sub' or 'aud'\n";
    return fail();
  }
  const std::unique_ptr<CredentialKey> attestation_key = ReadAttestationKey();
  if (!attestation_key) return fail();

  base::Value x5c(base::Value::Type::LIST);
  for (const std::string& certificate : GetClientCertificateChain()) {
    std::string der;
    std::string encoded;
    // x5c entries are standard base64 of the DER, unlike the base64url parts of the token. One
    // certificate that cannot be converted fails the whole request, so a partial chain is never
    // sent.
    if (!PemCertificateToDer(certificate, &der) || !Base64Encode(der, &encoded)) return fail();
    x5c.GetList().emplace_back(encoded);
  }
  base::Value header(base::Value::Type::DICTIONARY);
  header.SetKey("alg", base::Value(AlgorithmOf(*attestation_key)));
  header.SetKey("typ", base::Value("JWT"));
  header.SetKey(settings_.jwt_schema_urn, base::Value(kAttestationSchema));
  header.SetKey("x5c", std::move(x5c));

  std::unique_ptr<CredentialKey> new_key = CreateCredentialKey();
  if (!new_key) return fail();
  // Copied now, as are x and y below, because new_key is moved into the store before the payload
  // is built.
  const std::string key_identifier = new_key->key_identifier;
  base::Value key_member(base::Value::Type::DICTIONARY);
  key_member.SetKey("crv", base::Value("P-256"));
  key_member.SetKey("kty", base::Value("EC"));
  key_member.SetKey("x", base::Value(new_key->x));
  key_member.SetKey("y", base::Value(new_key->y));
  CORE_LOG(INFO) << "Created new key with id: " << key_identifier;
  // Added and saved before the callback hands out the identifier, so that
  // CreateCredentialAssertionJwt can find the key by it.
  store_.Add(std::move(new_key));
  store_.Save(files());

  base::Value payload(base::Value::Type::DICTIONARY);
  payload.SetKey("aud", base::Value(*aud));
  // The issuer is the leaf certificate's thumbprint, which ties the payload to the first entry of
  // x5c.
  payload.SetKey("iss", base::Value(GetLeafCertificateThumbprint()));
  payload.SetKey("jti", base::Value(TokenId(content)));
  payload.SetKey("key", std::move(key_member));
  payload.SetKey("sub", base::Value(*sub));

  // Signed with the attestation key, not the new one: the new key appears only as the public
  // coordinates in the payload.
  const std::string jwt = SignJwt(header, payload, *attestation_key);
  if (jwt.empty()) return fail();
  done.RunOnce(kJwtOk, jwt, key_identifier);
}

// Signs with a key stored earlier and names that key as the issuer. Unlike the attestation, the
// token id comes from the caller's jti claim, so it is required along with sub and aud. The
// callback runs under mutex_ here too.
void AuthProviderImpl::CreateCredentialAssertionJwt(const std::string& key_identifier,
                                                    const std::vector<Claim>& claims,
                                                    JwtCallback done) {
  core::MutexLock lock(&mutex_);
  store_.Load(files());
  auto fail = [&done] { done.RunOnce(kJwtFailed, std::string()); };

  const std::string* sub = FindClaim(claims, "sub");
  const std::string* aud = FindClaim(claims, "aud");
  const std::string* jti = FindClaim(claims, "jti");
  if (!sub || !aud || !jti) {
    CORE_LOG(ERROR) << "Invalid claims, no 'sub' or 'aud' or 'jti'\n";
    return fail();
  }
  // Borrowed from the store, which keeps ownership. Holding mutex_ until the end stops
  // RemoveCredentialKey from dropping the key while it signs.
  const CredentialKey* key = store_.Find(key_identifier);
  if (!key) {
    CORE_LOG(ERROR) << "key_identifier not found: " << key_identifier;
    return fail();
  }
  base::Value header(base::Value::Type::DICTIONARY);
  // Fixed, because the keys created above are published as P-256; AlgorithmOf is needed only for
  // the configured attestation key.
  header.SetKey("alg", base::Value("ES256"));
  header.SetKey("typ", base::Value("JWT"));
  header.SetKey(settings_.jwt_schema_urn, base::Value(kAssertionSchema));
  base::Value payload(base::Value::Type::DICTIONARY);
  payload.SetKey("aud", base::Value(*aud));
  payload.SetKey("iss", base::Value(key_identifier));
  payload.SetKey("jti", base::Value(*jti));
  payload.SetKey("sub", base::Value(*sub));

  const std::string jwt = SignJwt(header, payload, *key);
  if (jwt.empty()) return fail();
  done.RunOnce(kJwtOk, jwt);
}

// Signs the caller's claims as they are, with no required names and no x5c header. It takes no
// lock because it uses the settings and the attestation key text but not the key store.
void AuthProviderImpl::CreateDeviceAttestationJwt(const std::vector<Claim>& claims,
                                                  JwtCallback done) {
  const std::unique_ptr<CredentialKey> attestation_key = ReadAttestationKey();
  if (!attestation_key) return done.RunOnce(kJwtFailed, std::string());

  base::Value header(base::Value::Type::DICTIONARY);
  header.SetKey("alg", base::Value(AlgorithmOf(*attestation_key)));
  header.SetKey("typ", base::Value("JWT"));
  header.SetKey(settings_.jwt_schema_urn, base::Value(kAttestationSchema));
  base::Value payload(base::Value::Type::DICTIONARY);
  // A repeated name: the last value counts.
  for (const Claim& claim : claims) payload.SetKey(claim.name, base::Value(claim.value));

  const std::string jwt = SignJwt(header, payload, *attestation_key);
  if (jwt.empty()) return done.RunOnce(kJwtFailed, std::string());
  done.RunOnce(kJwtOk, jwt);
}

void AuthProviderImpl::RemoveCredentialKey(const std::string& key_identifier) {
  core::MutexLock lock(&mutex_);
  store_.Load(files());
  // The keys file is rewritten only when a key was really removed; an unknown identifier just logs
  // a warning.
  if (store_.Find(key_identifier)) {
    CORE_LOG(INFO) << "Removing key with id: " << key_identifier;
    store_.Remove(key_identifier);
    store_.Save(files());
  } else {
    CORE_LOG(WARNING) << "Tried to delete non-existent key: " << key_identifier;
  }
}

void AuthProviderImpl::RemoveAllCredentialKeys() {
  core::MutexLock lock(&mutex_);
  // No Load is needed first, since whatever it brought in would be discarded here.
  store_.Clear();
  // An empty store writes empty data, which removes the keys file.
  store_.Save(files());
}

}  // namespace vocari
